/*
 * Flushes a whole mounted file system by opening the given path as a directory and calling syncfs
 * on that descriptor.
 */
#include "RpiBoot/VolumeSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace RpiBoot {

bool SyncVolume(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  const bool synced = syncfs(fd) == 0;
  if (!synced) error = "cannot sync " + path + ": " + std::strerror(errno);
  // errno is already copied into error, so close cannot disturb it.
  close(fd);
  return synced;
}

}  // namespace RpiBoot
