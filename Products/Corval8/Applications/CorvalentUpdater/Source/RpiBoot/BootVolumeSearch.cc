/*
 * Finds the boot volume of a newly attached module by comparing block devices with an earlier
 * snapshot. The caller records ListBlockDevices before the boot. FindMountPoint then gathers the
 * new disks and their sysfs partitions. It keeps only the mount-table entries whose device
 * resolves to one of those disks or partitions and whose path contains "raspberrypi". Both tables
 * are read from SystemTables paths.
 */
#include "RpiBoot/BootVolumeSearch.h"

#include <mntent.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace RpiBoot {

namespace fs = std::filesystem;

std::set<std::string> ListBlockDevices(const SystemTables& tables) {
  std::set<std::string> names;
  std::error_code error;
  // An unreadable folder quietly ends the listing, giving whatever names were gathered, possibly
  // none.
  for (fs::directory_iterator it(tables.blockDevices, error), end; !error && it != end; it.increment(error))
    names.insert(it->path().filename().string());
  return names;
}

namespace {
// The new disks and their partitions (sysfs lists a disk's partitions as
// sub-folders holding a "partition" file).
std::set<std::string> NewDevices(const std::set<std::string>& disksBefore, const SystemTables& tables) {
  std::set<std::string> names;
  for (const std::string& disk : ListBlockDevices(tables)) {
    if (disksBefore.count(disk) != 0) continue;
    names.insert(disk);
    std::error_code error;
    const fs::path folder = fs::path(tables.blockDevices) / disk;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      std::error_code ignored;
      if (fs::exists(it->path() / "partition", ignored)) names.insert(it->path().filename().string());
    }
  }
  return names;
}

// The kernel's name of a mounted-from device: "/dev/sdb1" and a link to it
// under /dev/disk both give "sdb1"; anything not under /dev gives "".
std::string KernelName(const char* device) {
  std::string path = device;
  // realpath follows links such as those under /dev/disk; when it fails, the name is used as
  // given.
  if (char* resolved = realpath(device, nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  const std::string prefix = "/dev/";
  if (path.compare(0, prefix.size(), prefix) != 0) return {};
  return path.substr(prefix.size());
}

struct MountTableCloser {
  void operator()(FILE* table) const { endmntent(table); }
};
}  // namespace

std::vector<BootVolume> FindMountPoint(const std::set<std::string>& disksBefore, const SystemTables& tables,
                                       FILE* trace) {
  std::vector<BootVolume> volumes;
  const std::set<std::string> candidates = NewDevices(disksBefore, tables);
  if (candidates.empty()) return volumes;

  // The deleter calls endmntent on every return after a successful open.
  std::unique_ptr<FILE, MountTableCloser> table(setmntent(tables.mountTable.c_str(), "r"));
  if (table == nullptr) return volumes;
  mntent entry;
  // getmntent_r places each line's strings in this buffer, and entry's fields point into it only
  // until the next call.
  char buffer[4096];
  while (getmntent_r(table.get(), &entry, buffer, sizeof buffer) != nullptr) {
    if (std::strstr(entry.mnt_dir, "raspberrypi") == nullptr) continue;
    if (candidates.count(KernelName(entry.mnt_fsname)) == 0) continue;
    std::fprintf(trace, "mount disk is %s\n", entry.mnt_fsname);
    volumes.push_back({entry.mnt_dir, entry.mnt_fsname});
  }
  return volumes;
}

}  // namespace RpiBoot
