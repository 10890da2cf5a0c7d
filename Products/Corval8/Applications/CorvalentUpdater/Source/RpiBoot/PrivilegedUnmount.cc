/*
 * Unmounts a volume with rights the process may lack. As root it calls umount directly; otherwise
 * it runs udisksctl or pkexec, found on PATH, through RunProgram. PlanUnmount only chooses the
 * method, so it can be tested apart from carrying it out.
 */
#include "RpiBoot/PrivilegedUnmount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "RpiBoot/ProcessRunner.h"

namespace RpiBoot {

UnmountPlan PlanUnmount(const std::string& device, const std::string& mountPath, bool runningAsRoot,
                        const std::string& searchPath) {
  UnmountPlan plan;
  if (runningAsRoot) {
    plan.systemCall = true;
    return plan;
  }
  // udisks mounted the volume for the desktop and unmounts it for its user.
  const std::string udisksctl = FindProgram("udisksctl", searchPath);
  if (!udisksctl.empty()) {
    // udisksctl is preferred and is given the block device, not the mount path.
    plan.argv = {udisksctl, "unmount", "-b", device};
    return plan;
  }
  const std::string pkexec = FindProgram("pkexec", searchPath);
  // When neither program is found, argv stays empty.
  if (!pkexec.empty()) plan.argv = {pkexec, "umount", mountPath};
  return plan;
}

bool UnmountWithAdministratorRights(const std::string& device, const std::string& mountPath,
                                    std::string& error, std::chrono::milliseconds timeout) {
  const char* path = std::getenv("PATH");
  // An effective user id of 0 counts as root. An unset PATH is searched as empty, which finds
  // nothing and ends in the "neither" error.
  const UnmountPlan plan = PlanUnmount(device, mountPath, geteuid() == 0, path != nullptr ? path : "");
  if (plan.systemCall) {
    if (umount(mountPath.c_str()) == 0) return true;
    error = "umount " + mountPath + ": " + std::strerror(errno);
    return false;
  }
  if (plan.argv.empty()) {
    error = "neither udisksctl nor pkexec is installed";
    return false;
  }
  // RunProgram waits up to timeout and kills a program still running after it.
  return RunProgram(plan.argv, timeout, error);
}

}  // namespace RpiBoot
