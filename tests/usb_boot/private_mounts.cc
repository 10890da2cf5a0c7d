#include "private_mounts.h"

#include <sched.h>
#include <sys/mount.h>

namespace Orrery::Test {

bool EnterPrivateMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Without this, mounts below would still propagate to the machine's namespace.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool MountSmallTmpfs(const std::string& folder, unsigned long bytes) {
  const std::string options = "size=" + std::to_string(bytes);
  return mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace Orrery::Test
