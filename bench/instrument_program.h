// The simulated instrument program as a process of its own on a free port,
// for benchmarks that measure it, or the client beside it, alone.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

extern char** environ;

namespace Orrery::Bench {

// The program on a free port; its port from the first line it prints.
// `options` go on its command line after the port and the root. Signals go
// through Signal, not to `pid`, which another process may have once this one
// has ended and been reaped.
struct InstrumentProgram {
  pid_t pid = 0;
  int port = 0;

  InstrumentProgram(std::string program, const std::string& root,
                    const std::vector<std::string>& options = {}) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // A caller that blocks signals to take them on a thread of its own would
    // hand the program its blocked set: it starts with none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> args = {program, "--port", "0", "--root", root};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid = 0;
      ::close(out[0]);
      return;
    }
    std::string output;
    std::smatch match;
    try {
      const std::regex serving("serving .* on 127\\.0\\.0\\.1:([0-9]+)");
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!std::regex_search(output, match, serving) && std::chrono::steady_clock::now() < until) {
        std::vector<zmq::pollitem_t> items = {{nullptr, out[0], ZMQ_POLLIN, 0}};
        if (zmq::poll(items, std::chrono::milliseconds(200)) == 0) continue;
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
      }
    } catch (...) {
      // No destructor runs for a constructor that throws: the program goes here.
      ::close(out[0]);
      End();
      throw;
    }
    // Its later lines go nowhere; the program ignores a closed pipe's error.
    ::close(out[0]);
    if (!match.empty()) port = std::stoi(match[1].str());
  }

  InstrumentProgram(const InstrumentProgram&) = delete;
  InstrumentProgram& operator=(const InstrumentProgram&) = delete;

  ~InstrumentProgram() { End(); }

  // Sends `signal` to the program; false once it has ended.
  bool Signal(int signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    return pid != 0 && !ReapedLocked() && ::kill(pid, signal) == 0;
  }

  // How the program ended ("exited with status 3", "killed by signal 9
  // (Killed)") once it has, reaping it; nothing while it runs or is stopped.
  // Safe from several threads.
  std::optional<std::string> Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid == 0 || !ReapedLocked()) return std::nullopt;
    return how_;
  }

private:
  // Reaps the program if it has ended, without waiting.
  bool ReapedLocked() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    reaped_ = true;
    if (WIFEXITED(status))
      how_ = "exited with status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      how_ =
          "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    else
      how_ = "ended";
    return true;
  }

  // Ends the program and reaps it, whatever state it is in: one that does
  // not end within a bound on SIGTERM is killed, so that no wait is endless.
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid == 0 || ReapedLocked()) return;
    // A program left stopped (SIGSTOP) would never see the end signal.
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
  }

  // Guards the reaping (reaped_, how_), so that no signal goes to a pid
  // reaped meanwhile; a leaf.
  std::mutex mutex_;
  bool reaped_ = false;
  std::string how_;
};

}  // namespace Orrery::Bench
