#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace RpiBoot {

// How an unmount is carried out on this computer.
struct UnmountPlan {
  bool systemCall = false;        // umount(2) on the mount path, when running as root
  std::vector<std::string> argv;  // otherwise this program and its arguments
};

// As root the system call; otherwise "udisksctl unmount -b DEVICE" when
// udisksctl is in searchPath, else "pkexec umount PATH" when pkexec is; an
// empty plan when there is no way.
UnmountPlan PlanUnmount(const std::string& device, const std::string& mountPath, bool runningAsRoot,
                        const std::string& searchPath);

// Unmounts the boot volume with administrator rights and waits for it (the
// user may be asked for a password, so the wait is long). False with a
// description in error when it did not happen.
bool UnmountWithAdministratorRights(const std::string& device, const std::string& mountPath,
                                    std::string& error,
                                    std::chrono::milliseconds timeout = std::chrono::minutes(5));

}  // namespace RpiBoot
