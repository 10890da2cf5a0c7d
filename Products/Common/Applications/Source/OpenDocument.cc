#include "OpenDocument.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Orrery {
namespace Common {

bool OpenDocument(const juce::File& document) {
  std::string opener = "xdg-open";
  std::string path = document.getFullPathName().toStdString();
  char* const argv[] = {opener.data(), path.data(), nullptr};

  // The opener runs in a grandchild, so that it is never left a zombie of
  // ours and the application does not wait for the viewer.
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      execvp(argv[0], argv);
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace Common
}  // namespace Orrery
