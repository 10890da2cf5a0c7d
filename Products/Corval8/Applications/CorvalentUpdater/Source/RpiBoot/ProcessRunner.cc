/*
 * Finds executables on a PATH-style search list and runs them with no shell, polling until they
 * end or a deadline passes. FindProgram returns only absolute paths, which is what RunProgram
 * requires of argv[0].
 */
#include "RpiBoot/ProcessRunner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

// Passed to posix_spawn, so the child inherits this process's environment.
extern char** environ;

namespace RpiBoot {

std::string FindProgram(const std::string& name, const std::string& searchPath) {
  if (name.empty()) return {};
  // An absolute name is returned only when it is executable.
  if (name.front() == '/') return access(name.c_str(), X_OK) == 0 ? name : std::string();
  std::istringstream folders(searchPath);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry would mean the current folder, which is never searched here.
    if (folder.empty() || folder.front() != '/') continue;
    // For "/usr/bin:bin" and name "pkexec", only /usr/bin/pkexec is tried; "bin" is relative and
    // skipped.
    const std::string candidate = folder + "/" + name;
    // The first executable candidate wins, in the order of searchPath.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

bool RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string& error) {
  // posix_spawn does no PATH search, so the program must be given by absolute path.
  if (argv.empty() || argv.front().empty() || argv.front().front() != '/') {
    error = "no program to run";
    return false;
  }
  std::vector<char*> arguments;
  // posix_spawn takes non-const char pointers; they point into argv's strings, which outlive the
  // call.
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself rather than setting errno, hence
  // strerror(spawned).
  const int spawned = posix_spawn(&pid, argv.front().c_str(), nullptr, nullptr, arguments.data(), environ);
  if (spawned != 0) {
    error = argv.front() + " could not be started: " + std::strerror(spawned);
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, so the loop polls every 20 ms and can check
    // the deadline; EINTR just retries.
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) {
      error = std::string("waiting for ") + argv.front() + " failed: " + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      // The killed child is reaped so that no zombie is left behind.
      waitpid(pid, &status, 0);
      error = argv.front() + " did not finish in time";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Only a normal exit with status 0 counts as success; a nonzero status or a signal becomes the
  // error text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (WIFEXITED(status))
    error = argv.front() + " exited with status " + std::to_string(WEXITSTATUS(status));
  else
    error = argv.front() + " ended by signal " + std::to_string(WTERMSIG(status));
  return false;
}

}  // namespace RpiBoot
