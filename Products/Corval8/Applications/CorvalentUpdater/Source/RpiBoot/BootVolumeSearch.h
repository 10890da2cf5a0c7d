#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace RpiBoot {

// Where the system tells about block devices and mounts; tests point these at
// a fake mount table and a fake sysfs.
struct SystemTables {
  std::string mountTable = "/proc/self/mounts";
  std::string blockDevices = "/sys/block";
};

// The names of the block devices (disks) attached now, such as "sda".
std::set<std::string> ListBlockDevices(const SystemTables& tables = {});

struct BootVolume {
  std::string mountPath;
  std::string device;  // the mounted-from name, such as "/dev/sdb1"

  bool operator==(const BootVolume& other) const {
    return mountPath == other.mountPath && device == other.device;
  }
};

// The mounted volumes that can be the boot volume of the booted module: a
// mounted file system whose mount path contains "raspberrypi" and whose
// device is one of the disks that were not attached before the boot
// (disksBefore) or a partition of one. Mounts of other disks are never
// offered, whatever their path. Prints "mount disk is %s\n" for each, in the
// order of the mount table. A missing table yields none.
std::vector<BootVolume> FindMountPoint(const std::set<std::string>& disksBefore,
                                       const SystemTables& tables = {}, FILE* trace = stdout);

}  // namespace RpiBoot
