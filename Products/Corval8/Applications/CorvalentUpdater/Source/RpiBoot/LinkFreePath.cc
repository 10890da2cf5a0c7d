#include "RpiBoot/LinkFreePath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace RpiBoot {

bool IsLinkFreePath(const std::string& root, const std::string& relativePath, std::string& problem) {
  std::istringstream components(relativePath);
  std::string component;
  std::string path = root;
  while (std::getline(components, component, '/')) {
    if (component.empty() || component == ".") continue;
    path += "/" + component;
    if (component == "..") {
      problem = path + " leaves the folder";
      return false;
    }
    // The components above were checked already, so only this one could be a link.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) {
      // Missing, or below a file: nothing there to follow.
      if (errno == ENOENT || errno == ENOTDIR) return true;
      problem = path + " cannot be looked at: " + std::strerror(errno);
      return false;
    }
    if (S_ISLNK(status.st_mode)) {
      problem = path + " is a symbolic link";
      return false;
    }
  }
  return true;
}

}  // namespace RpiBoot
