#include "support/dnssd_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace Orrery::Test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kInsideVariable = "ORRERY_DNSSD_DESKTOP";
constexpr const char* kInstrumentPidVariable = "ORRERY_INSTRUMENT_PID";
constexpr const char* kInstrumentLogVariable = "ORRERY_INSTRUMENT_LOG";
constexpr const char* kDaemonReady = "Server startup complete";

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The environment of this process with `removed` names taken out and
// `added` NAME=VALUE entries put in.
std::vector<std::string> Environment(const std::vector<std::string>& removed,
                                     const std::vector<std::string>& added) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool drop = false;
    for (const std::string& other : removed) drop = drop || other == name;
    for (const std::string& other : added) drop = drop || other.substr(0, other.find('=')) == name;
    if (!drop) result.push_back(text);
  }
  result.insert(result.end(), added.begin(), added.end());
  return result;
}

struct SpawnOptions {
  // Standard output and error go to `output_fd` when it is not -1, else to
  // `log_path` when it is not empty, else stay this process's.
  int output_fd = -1;
  std::string log_path;
  std::vector<std::string> environment = Environment({}, {});
};

// Starts a program (no shell). It receives SIGTERM when the thread that
// started it ends, so that a test killed on its time-out leaves nothing
// behind. -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
  const std::string program = FindProgram(args.at(0));
  if (program.empty()) return -1;
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  int output = options.output_fd;
  if (output == -1 && !options.log_path.empty()) {
    output = ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0) return -1;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    if (output != -1) {
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (output != options.output_fd) ::close(output);
  return pid;
}

// Exit status as a shell gives it; -1 when it could not be waited for.
int Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int Run(const std::vector<std::string>& args, const std::string& log,
        const std::vector<std::string>& environment = Environment({}, {})) {
  SpawnOptions options;
  options.log_path = log;
  options.environment = environment;
  const pid_t pid = Spawn(args, options);
  return pid < 0 ? -1 : Wait(pid);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Made { kYes, kNotPermitted, kFailed };

// Makes a network namespace. Namespaces made at the same moment by other
// test programs can make `ip netns add` fail now and then (it sets up the
// shared /run/netns as it goes), so a failure is tried again for a short
// while; only then does it count, with each try's output in the log. A
// refusal ("Operation not permitted", EPERM) is not tried again: it is the
// machine's answer, not a passing clash, given to root without the right to
// make namespaces (CAP_SYS_ADMIN, which unprivileged containers lack). Its
// output goes to `refusal`.
Made MakeNamespace(const std::string& name, const std::string& log, std::string* refusal) {
  constexpr int kTries = 5;
  // The C locale's error texts, whatever the caller's.
  const std::vector<std::string> environment = Environment({"LANGUAGE"}, {"LC_ALL=C"});
  for (int tried = 1;; ++tried) {
    const std::size_t before = ReadFile(log).size();
    if (Run({"ip", "netns", "add", name}, log, environment) == 0) return Made::kYes;
    const std::string output = ReadFile(log).substr(before);
    if (output.find(": Operation not permitted") != std::string::npos) {
      *refusal = output.substr(0, output.find_last_not_of('\n') + 1);
      return Made::kNotPermitted;
    }
    if (tried == kTries) return Made::kFailed;
    std::this_thread::sleep_for(milliseconds(100 * tried));
  }
}

bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Sends SIGTERM, then SIGKILL if it has not ended within two seconds, and
// reaps it.
void End(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + milliseconds(2000);
  while (Clock::now() < until) {
    if (Exited(pid)) return;
    std::this_thread::sleep_for(milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  Wait(pid);
}

// The first line of a time-stamped log, from line `from` on, that contains
// `text`.
std::optional<Clock::time_point> FindLine(const std::string& path, const std::string& text, std::size_t from,
                                          std::size_t* next) {
  std::ifstream in(path);
  std::string line;
  for (std::size_t index = 0; std::getline(in, line); ++index) {
    if (index < from || in.eof()) continue;  // a line still being written has no newline yet
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.find(text, space + 1) == std::string::npos) continue;
    if (next != nullptr) *next = index + 1;
    return Clock::time_point(std::chrono::nanoseconds(std::stoll(line.substr(0, space))));
  }
  return std::nullopt;
}

std::optional<Clock::time_point> WaitForLine(const std::string& path, const std::string& text,
                                             std::size_t from, milliseconds timeout, std::size_t* next) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (auto found = FindLine(path, text, from, next)) return found;
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Copies the instrument's output to its log, each line stamped with the time
// it was read, until the instrument closes it.
void CopyStamped(int fd, const std::string& path) {
  std::FILE* log = std::fopen(path.c_str(), "a");
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      if (log != nullptr)
        std::fprintf(log, "%lld %s\n", static_cast<long long>(now.count()), pending.substr(0, end).c_str());
    }
    if (log != nullptr) std::fflush(log);
  }
  if (log != nullptr) std::fclose(log);
  ::close(fd);
}

}  // namespace

//==============================================================================
DnsSdNetwork::~DnsSdNetwork() { Stop(); }

std::optional<std::string> DnsSdNetwork::Start(const DnsSdNetworkOptions& options, bool* skip) {
  *skip = true;
  patience_ = options.patience;
  if (::geteuid() != 0) return "network namespaces need root";
  for (const char* tool : {"ip", "nsenter", "unshare", "setpriv", "mount", "dbus-daemon", "avahi-daemon"}) {
    if (FindProgram(tool).empty()) return std::string(tool) + " is not installed";
  }
  // From here on the network can be had on this machine, unless making a
  // namespace is refused for want of the privilege: whatever else fails is a
  // failure, never a reason to skip.
  *skip = false;
  char pattern[] = "/tmp/orrery-dnssd-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::string("no temporary folder");
  dir_ = pattern;
  // The buses run as their own user and look up their sockets here.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  static std::atomic<int> counter{0};
  const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  desktop_ = {"orrery-desk-" + suffix, "desk0", "10.231.7.1", "orrery-desktop"};
  instrument_host_ = {"orrery-inst-" + suffix, "inst0", "10.231.7.2", options.instrument_host_name};
  const std::string log = dir_ + "/network.log";
  for (const Host* host : {&desktop_, &instrument_host_}) {
    std::string refusal;
    const Made made = MakeNamespace(host->ns, log, &refusal);
    if (made == Made::kNotPermitted) {
      *skip = true;
      return "making a network namespace is not permitted here (root needs CAP_SYS_ADMIN): " + refusal;
    }
    if (made == Made::kFailed) return "cannot make the network namespace " + host->ns + ":\n" + ReadFile(log);
    made_ = true;  // Stop deletes both; one not made is no harm
  }
  if (Run({"ip", "-n", desktop_.ns, "link", "add", desktop_.interface, "type", "veth", "peer", "name",
           instrument_host_.interface, "netns", instrument_host_.ns},
          log) != 0)
    return "cannot make the hosts' network:\n" + ReadFile(log);
  for (const Host* host : {&desktop_, &instrument_host_}) {
    const std::vector<std::vector<std::string>> link = {
        {"ip", "-n", host->ns, "link", "set", "lo", "up"},
        {"ip", "-n", host->ns, "addr", "add", host->address + "/24", "dev", host->interface},
        {"ip", "-n", host->ns, "link", "set", host->interface, "up", "multicast", "on"},
    };
    for (const auto& command : link) {
      if (Run(command, log) != 0) return "cannot set up the hosts' interfaces:\n" + ReadFile(log);
    }
  }
  for (Host* host : {&desktop_, &instrument_host_}) {
    if (auto why = StartHost(*host)) return why;
  }
  for (Host* host : {&desktop_, &instrument_host_}) {
    const std::string host_log = HostFile(*host, ".log");
    const auto until = Clock::now() + patience_;
    while (ReadFile(host_log).find(kDaemonReady) == std::string::npos) {
      const bool ended = Exited(host->daemons);
      if (ended) host->daemons = 0;
      if (ended || Clock::now() >= until) {
        return "the avahi daemon of " + host->ns + " did not come up:\n" + ReadFile(host_log);
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  if (options.instrument_program.empty()) return std::nullopt;
  return StartInstrument(options);
}

std::optional<std::string> DnsSdNetwork::StartHost(Host& host) {
  std::ofstream config(HostFile(host, ".conf"));
  config << "[server]\nhost-name=" << host.host_name
         << "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << host.interface
         << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\n"
            "publish-workstation=no\n";
  config.close();
  // Inside: a private /run, the host's system bus on a socket in our folder
  // (linked where clients look for it), then avahi itself. The shell stays
  // to end and reap both when it is told to end (or its parent dies).
  const std::string script =
      "set -e\n"
      "mount -t tmpfs tmpfs /run\n"
      "mkdir -p /run/dbus /run/avahi-daemon\n"
      "setpriv --pdeathsig TERM dbus-daemon --system --nofork --nopidfile --address=\"unix:path=$1\" &\n"
      "bus=$!\n"
      "trap 'kill $bus $avahi 2>/dev/null; wait; exit 0' TERM INT\n"
      "i=0; while [ ! -S \"$1\" ]; do i=$((i+1)); [ $i -gt 400 ] && exit 1; sleep 0.025; done\n"
      "ln -s \"$1\" /run/dbus/system_bus_socket\n"
      "setpriv --pdeathsig TERM avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$2\" &\n"
      "avahi=$!\n"
      "wait $avahi || true\n"
      "kill $bus 2>/dev/null; wait\n";
  SpawnOptions spawn;
  spawn.log_path = HostFile(host, ".log");
  host.daemons = Spawn({"ip", "netns", "exec", host.ns, "unshare", "--mount", "--propagation", "private",
                        "sh", "-c", script, "sh", HostFile(host, ".bus"), HostFile(host, ".conf")},
                       spawn);
  if (host.daemons < 0) {
    host.daemons = 0;
    return "cannot start the daemons of " + host.ns;
  }
  return std::nullopt;
}

std::optional<std::string> DnsSdNetwork::StartInstrument(const DnsSdNetworkOptions& options) {
  std::vector<std::string> command = {fs::absolute(options.instrument_program).string(), "--announce"};
  bool root_given = false;
  for (const std::string& arg : options.instrument_args) root_given = root_given || arg == "--root";
  if (!root_given) {
    command.push_back("--root");
    command.push_back(dir_ + "/instrument-storage");
  }
  command.insert(command.end(), options.instrument_args.begin(), options.instrument_args.end());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("no pipe for the instrument's output");
  SpawnOptions spawn;
  spawn.output_fd = pipe_fds[1];
  spawn.environment = Environment({"DBUS_SYSTEM_BUS_ADDRESS"}, {"AVAHI_COMPAT_NOWARN=1"});
  const pid_t pid = Spawn(Enter(instrument_host_, command), spawn);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return "cannot start " + options.instrument_program;
  }
  instrument_ = pid;
  log_reader_ = std::thread(CopyStamped, pipe_fds[0], InstrumentLogPath());
  const auto until = Clock::now() + patience_;
  while (!FindLine(InstrumentLogPath(), kAnnouncementConfirmed, 0, nullptr)) {
    const bool ended = Exited(instrument_);
    if (ended) instrument_ = 0;
    if (ended || Clock::now() >= until) {
      return std::string("the instrument's announcement was not confirmed");
    }
    std::this_thread::sleep_for(milliseconds(2));
  }
  return std::nullopt;
}

std::vector<std::string> DnsSdNetwork::Enter(const Host& host,
                                             const std::vector<std::string>& command) const {
  // In this process's folder, so that relative paths mean the same there.
  std::vector<std::string> result = {
      "nsenter", "-t", std::to_string(host.daemons), "-m", "-n", "--wd=" + fs::current_path().string(), "--"};
  result.insert(result.end(), command.begin(), command.end());
  return result;
}

int DnsSdNetwork::RunOnDesktop(const std::vector<std::string>& command) const {
  if (desktop_.daemons <= 0) return -1;
  SpawnOptions spawn;
  spawn.environment = Environment({"DBUS_SYSTEM_BUS_ADDRESS"},
                                  {std::string(kInsideVariable) + "=1", "AVAHI_COMPAT_NOWARN=1",
                                   std::string(kInstrumentPidVariable) + "=" + std::to_string(instrument_),
                                   std::string(kInstrumentLogVariable) + "=" + InstrumentLogPath()});
  const pid_t pid = Spawn(Enter(desktop_, command), spawn);
  return pid < 0 ? -1 : Wait(pid);
}

void DnsSdNetwork::Stop() {
  if (instrument_ > 0) {
    End(instrument_);
    instrument_ = 0;
  }
  if (log_reader_.joinable()) log_reader_.join();
  for (Host* host : {&desktop_, &instrument_host_}) {
    if (host->daemons > 0) {
      End(host->daemons);
      host->daemons = 0;
    }
  }
  if (made_) {
    for (const Host* host : {&desktop_, &instrument_host_})
      Run({"ip", "netns", "del", host->ns}, "/dev/null");
    made_ = false;
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    dir_.clear();
  }
}

std::string DnsSdNetwork::Logs() const {
  std::string text;
  for (const Host* host : {&desktop_, &instrument_host_}) {
    text += "--- " + host->ns + "\n" + ReadFile(HostFile(*host, ".log"));
  }
  return text + "--- instrument\n" + ReadFile(InstrumentLogPath());
}

//==============================================================================
int RunOnDesktopSide(int argc, char** argv, const DnsSdNetworkOptions& options,
                     const std::function<int()>& body) {
  if (DesktopSide::Inside()) return body();
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 1;
  std::vector<std::string> command = {std::string(self, static_cast<std::size_t>(length))};
  command.insert(command.end(), argv + 1, argv + argc);

  DnsSdNetwork network;
  bool skip = false;
  if (const auto why = network.Start(options, &skip)) {
    const std::string logs = network.Logs();
    network.Stop();
    if (skip) {
      std::cout << "[  SKIPPED ] " << *why << std::endl;
      return kSkippedStatus;
    }
    std::cerr << "Cannot make the DNS-SD network: " << *why << "\n" << logs << std::endl;
    return 1;
  }
  const int status = network.RunOnDesktop(command);
  if (status != 0) std::cerr << "Logs of the DNS-SD network:\n" << network.Logs() << std::endl;
  network.Stop();
  return status;
}

//==============================================================================
namespace DesktopSide {

bool Inside() { return std::getenv(kInsideVariable) != nullptr; }

pid_t InstrumentPid() {
  const char* text = std::getenv(kInstrumentPidVariable);
  return text == nullptr ? 0 : static_cast<pid_t>(std::atol(text));
}

bool RestartInstrument() { return InstrumentPid() > 0 && ::kill(InstrumentPid(), SIGHUP) == 0; }

std::string AddressOf(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* addresses = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &addresses) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(addresses->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(addresses);
  return text;
}

std::optional<Clock::time_point> WaitForInstrumentLine(const std::string& text, std::size_t from,
                                                       milliseconds timeout, std::size_t* next) {
  const char* path = std::getenv(kInstrumentLogVariable);
  if (path == nullptr) return std::nullopt;
  return WaitForLine(path, text, from, timeout, next);
}

}  // namespace DesktopSide
}  // namespace Orrery::Test
