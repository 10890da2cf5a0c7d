#include "support/dnssd_warning.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace Orrery::Test {
namespace {

constexpr const char* kVariable = "AVAHI_COMPAT_NOWARN";

// What the child wrote to standard error, then a line with the variable's
// value after the call; empty when the child could not be run.
std::string RunInChild(const char* value, const std::function<void()>& firstCall) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::dup2(pipeEnds[1], STDERR_FILENO);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    // No daemon is reached: nothing is announced on this machine's network.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/dbus-socket", 1);
    if (value != nullptr) {
      ::setenv(kVariable, value, 1);
    } else {
      ::unsetenv(kVariable);
    }
    try {
      firstCall();
    } catch (...) {
      ::_exit(2);
    }
    const char* after = ::getenv(kVariable);
    std::fprintf(stderr, "\n%s=%s\n", kVariable, after != nullptr ? after : "(unset)");
    std::fflush(stderr);
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(n));
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  return output;
}

}  // namespace

void ExpectFirstDnsSdCallQuiet(const std::function<void()>& firstCall) {
  struct Case {
    const char* value;  // null: unset
    const char* after;
  };
  for (const Case& c : {Case{nullptr, "1"}, Case{"", ""}, Case{"0", "0"}}) {
    SCOPED_TRACE(c.value != nullptr ? std::string("set to \"") + c.value + "\"" : std::string("unset"));
    const std::string output = RunInChild(c.value, firstCall);
    EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("WARNING")));
    EXPECT_THAT(output, ::testing::EndsWith("\n" + std::string(kVariable) + "=" + c.after + "\n"));
  }
}

}  // namespace Orrery::Test
