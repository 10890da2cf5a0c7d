// A soak of the simulated instrument program: its resident memory before and
// after clients send it large requests (8 MiB each: sound-library calls the
// library records when asked to, undo transactions with long names), and the
// time and memory it takes to fill "|Programs" 64 children at a time at the
// front until it refuses. The reference is the program's own memory at start.
// Run by hand:
//   instrument_memory_bench [REQUESTS (default 1000)] [PROGRAM CALLS (default 20000)] [PROGRAM]
// PROGRAM is another build of simulated-instrument, to compare with.
// It stops sending early once the program holds more than 2 GiB, so that an
// instrument that keeps every request cannot take the machine's memory.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <zmq.hpp>

#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/SoundLibraryMessages.vrpc.h"
#include "API/Message/UndoMessages.vrpc.h"
#include "bench_report.h"
#include "instrument_program.h"
#include "support/temporary_folder.h"
#include "vrpc/vrpc.h"

namespace {

namespace VPM = VeskProtocolMessage;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRequestBytes = 8u << 20;
constexpr double kStopAboveMiB = 2048;
constexpr long kDeadline = 60000;

double ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int program_calls = argc > 2 ? std::stoi(argv[2]) : 20000;
  ::signal(SIGPIPE, SIG_IGN);

  Orrery::Test::TemporaryFolder storage;
  Orrery::Bench::InstrumentProgram program(argc > 3 ? argv[3] : SIMULATED_INSTRUMENT_PROGRAM,
                                           (storage.path() / "instrument").string());
  if (program.port == 0) {
    std::fprintf(stderr, "the simulated instrument did not start\n");
    return 1;
  }
  vrpc::application::options options;
  vrpc::application transport(options);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(program.port);
  VPM::SoundLibraryService_Stub sounds(transport.create_rpc_channel(endpoint), true);
  VPM::UndoService_Stub undo(transport.create_rpc_channel(endpoint), true);
  VPM::ObjectService_Stub objects(transport.create_rpc_channel(endpoint), true);

  // One small call of each kind first, so that the start figure holds what
  // answering costs anyway.
  auto send = [&](std::size_t bytes, int i) {
    const std::string big(bytes, static_cast<char>('a' + i % 26));
    switch (i % 3) {
      case 0: {
        VPM::GetRowIdsForUuidsRequest request;
        request.add_uuid(big);
        VPM::GetRowIdsForUuidsResponse response;
        sounds.GetRowIdsForUuids(request, &response, kDeadline);
        return response.result();
      }
      case 1: {
        VPM::AddTagRequest request;  // no sounds named: only the request itself
        request.add_tag(big);
        VPM::AddTagResponse response;
        sounds.AddTag(request, &response, kDeadline);
        return response.result();
      }
      default: {
        VPM::BeginNewTransactionRequest request;
        request.set_undo_manager_id(7);
        request.set_action_name(big);
        VPM::BeginNewTransactionResponse response;
        undo.BeginNewTransaction(request, &response, kDeadline);
        return response.result();
      }
    }
  };
  for (int i = 0; i < 3; ++i) send(16, i);
  const double start = ResidentMiB(program.pid);
  std::printf("load average %s\n", Orrery::Bench::LoadAverage().c_str());
  std::printf("%-34s %10.1f MiB (reference)\n", "instrument at start", start);

  int refused = 0;
  int sent = 0;
  try {
    for (; sent < requests; ++sent) {
      if (send(kRequestBytes, sent) != VPM::RESULT_OK) ++refused;
      const int done = sent + 1;
      if (done == 100 || done == requests || done % 250 == 0) {
        const double now = ResidentMiB(program.pid);
        std::printf("after %5d requests of 8 MiB       %10.1f MiB (%+.1f MiB, %d refused)\n", done, now,
                    now - start, refused);
        std::fflush(stdout);
        if (now > kStopAboveMiB) {
          std::printf("stopped: the instrument holds more than %.0f MiB\n", kStopAboveMiB);
          break;
        }
      }
    }
  } catch (const vrpc::rpc_error& error) {
    std::printf("request %d failed: %s\n", sent, error.what());
  }

  // Children at the front of |Programs, 64 at a time, until refused.
  const double before_programs = ResidentMiB(program.pid);
  VPM::CreateChildRequest create;
  create.mutable_object_path()->set_path("|Programs");
  create.set_start_index(0);
  create.set_num_objects(64);
  long children = 0;
  const auto began = Clock::now();
  std::string ended = "the call count was reached";
  try {
    for (int call = 0; call < program_calls; ++call) {
      VPM::CreateChildResponse created;
      objects.CreateChildObject(create, &created, kDeadline);
      if (created.result() != VPM::RESULT_OK) {
        ended = "refused (result " + std::to_string(created.result()) + ")";
        break;
      }
      children += created.child_object_id_size();
    }
  } catch (const vrpc::rpc_error& error) {
    ended = std::string("a call failed: ") + error.what();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double after_programs = ResidentMiB(program.pid);
  std::printf("|Programs: %ld children in %.1f s, %+.1f MiB; %s\n", children, seconds,
              after_programs - before_programs, ended.c_str());
  std::printf("load average %s\n", Orrery::Bench::LoadAverage().c_str());
  return 0;
}
