// simulated-instrument: a corvalent's server on this computer, for trying the
// updater and the SDK without an instrument.

#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "simulated_instrument.h"

namespace {

// Printed as is by --help; the exit statuses it lists are the ones main returns below.
const char kUsage[] = R"(Usage: simulated-instrument [options]

Runs a simulated corvalent: the instrument's server with its client, object,
parameter-descriptor, file-system, product, event, undo and sound-library
services on the RPC port, and its notifications (a ping every second, and the
sound library's changes) on the port above it. Its sound library is a small
database of sounds in two sample collections, kept in memory.

  --port N              RPC port (default 50000); notifications on N+1;
                        0 picks a free pair
  --bind ADDRESS        address to listen on (default 127.0.0.1, or every
                        interface with --announce); "*" for every interface
  --root FOLDER         folder that stands for the instrument's storage
                        (default ./simulated-instrument-storage); updates are
                        written to FOLDER/Updater/CurrentUpdater
  --product-version V   installed system version (default 1.0.5)
  --serial S            serial number (default SIM-0001)
  --product-name NAME   product name (default corvalent)
  --product-code CODE   product code (default x63500)
  --api-name NAME       API name (default "Orrery Development")
  --api-version N       API version (default 1)
  --restart-ms MS       how long a restart keeps it away (default 5000)
  --announce            announce "_vesk-synth._tcp" in "local." by DNS-SD
  --name NAME           DNS-SD instance name (default "Vesk corvalent SERIAL")
  --fault METHOD=KIND   misbehave on METHOD ("WriteFile" or
                        "FileSystemService.WriteFile"); KIND is delay:MS,
                        hold:MS (delayed, with no heartbeat meanwhile),
                        drop, garbage, garbled (carried out, answered
                        with garbage), error[:CODE[:TEXT]], die or
                        pad:BYTES (answer grown to BYTES); repeatable
  --fail-write-after N  every WriteFile after N good chunks fails
  --refuse-update TEXT  StartSystemUpdate refuses with TEXT; the instrument
                        stays up
  --restart-after-refusal
                        with --refuse-update: restart anyway (coming back
                        with the version it had)
  --verbose             log every call
  --heap-report FILE    on SIGUSR1, write the bytes of heap in use (glibc's
                        count over every arena) to FILE, for benchmarks
  --help                show this text

SIGHUP restarts it as an update does (away for the restart time, its
announcement withdrawn meanwhile); SIGUSR1 writes the heap report.

Exit status: 0 after SIGINT or SIGTERM, 3 after a "die" fault, 1 on errors.
)";

// Reads a whole decimal number within [min, max], both ends included. std::stol throws on text
// with no number or one beyond long, which is caught as a refusal; `used` rejects trailing text,
// so "50000x" stops after 5 of 6 characters and fails. Leading blanks are skipped by std::stol and
// so accepted.
bool ParseInt(const std::string& text, long min, long max, long* value) {
  try {
    std::size_t used = 0;
    const long parsed = std::stol(text, &used);
    if (used != text.size() || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Written to a neighbour first and renamed, so that a reader never sees half
// a figure.
void ReportHeap(const std::string& path) {
  // glibc's count: uordblks is the bytes in allocated arena chunks, hblkhd the bytes in mmapped
  // blocks, which with the threshold set in main hold every allocation of 1 MiB or more.
  const struct mallinfo2 info = mallinfo2();
  const std::string part = path + ".part";
  {
    std::ofstream file(part, std::ios::trunc);
    file << info.uordblks + info.hblkhd << "\n";
    // On a failed write the old report stays in place and the .part file is left behind.
    if (!file.flush()) {
      std::cerr << "simulated-instrument: cannot write the heap report " << part << "\n";
      return;
    }
  }
  // rename replaces an existing report in one step, so a reader sees either the old figure or the
  // new one.
  if (std::rename(part.c_str(), path.c_str()) != 0)
    std::cerr << "simulated-instrument: cannot rename the heap report to " << path << "\n";
}

// Returns the exit status 1, so that main can end with `return Fail(...)` at any refusal.
int Fail(const std::string& message) {
  std::cerr << "simulated-instrument: " << message << "\n(--help shows the options)\n";
  return 1;
}

}  // namespace

// Parses the options into Settings, starts the instrument, then waits on signals on this thread
// until a signal ends it or the instrument stops by itself.
int main(int argc, char** argv) {
  using Orrery::Simulator::Fault;
  // Buffers of large requests (up to 16 MiB) go back to the system once
  // answered, instead of staying with the allocator at the size of the largest
  // request seen.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // A relative path, so the storage folder is made under the current directory.
  Orrery::Simulator::Settings settings;
  settings.root = "simulated-instrument-storage";
  bool bind_given = false;
  std::string heap_report;

  // Options without a value are handled first; every other option takes the next argument, and `i`
  // is moved past it.
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (option == "--announce") {
      settings.announce = true;
      continue;
    }
    if (option == "--restart-after-refusal") {
      settings.restart_after_refusal = true;
      continue;
    }
    if (option == "--verbose") {
      settings.log_calls = true;
      continue;
    }
    // For example, "--port" as the last argument ends here rather than reading past argv.
    if (i + 1 >= argc) return Fail("missing value after " + option);
    const std::string value = argv[++i];
    long number = 0;
    if (option == "--port") {
      // At most 65534, because notifications use the port above: 65534 puts them on 65535.
      if (!ParseInt(value, 0, 65534, &number)) return Fail("bad port " + value);
      settings.port = static_cast<int>(number);
    } else if (option == "--bind") {
      settings.bind_address = value;
      bind_given = true;
    } else if (option == "--root") {
      settings.root = value;
    } else if (option == "--product-version") {
      settings.identity.product_version = value;
    } else if (option == "--serial") {
      settings.identity.serial = value;
    } else if (option == "--product-name") {
      settings.identity.product_name = value;
    } else if (option == "--product-code") {
      settings.identity.product_code = value;
    } else if (option == "--api-name") {
      settings.identity.api_name = value;
    } else if (option == "--api-version") {
      // Any value an int holds is accepted, negative ones included.
      if (!ParseInt(value, -2147483647L - 1, 2147483647L, &number)) return Fail("bad API version " + value);
      settings.identity.api_version = static_cast<int>(number);
    } else if (option == "--restart-ms") {
      // At most an hour, given in milliseconds.
      if (!ParseInt(value, 0, 3600000, &number)) return Fail("bad restart time " + value);
      settings.restart_time = std::chrono::milliseconds(number);
    } else if (option == "--name") {
      settings.instance_name = value;
    } else if (option == "--fault") {
      // The method is the text before the first '='; "=drop" is refused for naming no method. The
      // rest goes to ParseFault, which sets `error` when it refuses. A second --fault for the same
      // method replaces the first.
      const auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0) return Fail("bad fault " + value + " (METHOD=KIND)");
      Fault fault;
      std::string error;
      if (!Orrery::Simulator::ParseFault(value.substr(equals + 1), &fault, &error)) return Fail(error);
      settings.faults[value.substr(0, equals)] = fault;
    } else if (option == "--fail-write-after") {
      // Only non-negative counts; 0 makes every WriteFile fail.
      if (!ParseInt(value, 0, 2147483647L, &number)) return Fail("bad chunk count " + value);
      settings.fail_write_after = static_cast<int>(number);
    } else if (option == "--refuse-update") {
      settings.refuse_update = value;
    } else if (option == "--heap-report") {
      heap_report = value;
    } else {
      return Fail("unknown option " + option);
    }
  }
  // An announcement names this host; a client that finds it connects to the
  // host's network address, not to the loopback.
  if (settings.announce && !bind_given) settings.bind_address = "*";

  // Serialises log lines coming from the instrument's threads. The lambda holds it by reference,
  // which holds because the instrument is destroyed at the end of the try block, before log_mutex.
  std::mutex log_mutex;
  settings.log = [&log_mutex](const std::string& line) {
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    // "%H:%M:%S" gives 8 characters, well inside the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    std::lock_guard<std::mutex> lock(log_mutex);
    std::cout << stamp << " " << line << std::endl;
  };

  // The signals are taken here by sigtimedwait; every thread started after
  // this inherits the mask, so no blocking call elsewhere is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  // Done before the instrument is constructed, so that each of its threads inherits the blocked
  // mask and these signals reach only sigtimedwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    Orrery::Simulator::SimulatedInstrument instrument(settings);
    // 200 ms: Stopped() is checked at least five times a second, even with no signal.
    const timespec slice{0, 200 * 1000 * 1000};
    bool signalled = false;
    while (!instrument.Stopped()) {
      // Returns -1 when the slice passes with no signal, which falls through every branch and
      // loops again.
      const int signal = sigtimedwait(&signals, nullptr, &slice);
      if (signal == SIGHUP) {
        instrument.Restart();
      } else if (signal == SIGUSR1) {
        if (!heap_report.empty()) ReportHeap(heap_report);
      } else if (signal > 0) {
        signalled = true;
        break;
      }
    }
    // Called on both ways out of the loop, whether a signal ended it or the instrument had already
    // stopped.
    instrument.Stop();
    if (signalled) return 0;
    // The loop ended without a signal, so the instrument stopped by itself, which by the usage
    // text is a "die" fault: status 3.
    return 3;
  } catch (const std::exception& error) {
    // An exception from constructing or running the instrument ends with status 1 and its message.
    return Fail(error.what());
  }
}
