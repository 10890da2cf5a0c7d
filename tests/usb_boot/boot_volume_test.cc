/*
 * Tests finding and releasing a Raspberry Pi boot volume. FindMountPoint takes a snapshot of block
 * devices, reads a fake sysfs tree and mount table through SystemTables, and keeps only mounts of
 * disks that appeared after the snapshot. It writes one trace line for each volume it offers.
 * PlanUnmount chooses between a system call and an external program found on a search path, and
 * RunProgram runs that program directly, bounded in time. FakeTools supplies shell scripts that
 * record their arguments. The last test needs root, and unmounts a real tmpfs inside a private
 * mount namespace.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RpiBoot/BootVolumeSearch.h"
#include "RpiBoot/PrivilegedUnmount.h"
#include "RpiBoot/ProcessRunner.h"
#include "private_mounts.h"
#include "protocol_harness.h"
#include "support/temporary_folder.h"

namespace Orrery::Test {
namespace {

namespace fs = std::filesystem;
using RpiBoot::BootVolume;

//==============================================================================
// A fake sysfs (disks with their partitions) and mount table.
struct FakeSystem {
  TemporaryFolder folder;
  RpiBoot::SystemTables tables;
  // FindMountPoint writes its "mount disk is <device>" lines here; the destructor closes it.
  FILE* trace = std::tmpfile();

  FakeSystem() {
    tables.mountTable = (folder.path() / "mounts").string();
    tables.blockDevices = (folder.path() / "block").string();
    fs::create_directories(tables.blockDevices);
  }
  ~FakeSystem() { std::fclose(trace); }

  // A disk is a folder with a "queue" subfolder, and each partition is a subfolder holding a
  // "partition" file.
  void AddDisk(const std::string& disk, std::vector<std::string> partitions = {}) {
    fs::create_directories(fs::path(tables.blockDevices) / disk / "queue");
    for (const std::string& partition : partitions)
      folder.write("block/" + disk + "/" + partition + "/partition", "1\n");
  }
  void Mounts(const std::string& lines) { folder.write("mounts", lines); }
  std::string Trace() { return ReadAll(trace); }
};

// Builds one line in the layout of /proc/mounts: device, path, type, options and two zero fields.
std::string Mount(const std::string& device, const std::string& path) {
  return device + " " + path + " vfat rw,nosuid,nodev,relatime 0 0\n";
}

struct SearchCase {
  const char* name;
  std::string mounts;
  std::vector<BootVolume> expected;
};

void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class BootVolumeSearch : public testing::TestWithParam<SearchCase> {};

// sda is attached before the boot; sdb (two partitions) and sdc appear with it.
TEST_P(BootVolumeSearch, OffersOnlyVolumesOfTheDisksThatAppearedWithTheBoot) {
  const SearchCase& c = GetParam();
  FakeSystem system;
  system.AddDisk("sda", {"sda1", "sda2"});
  // The snapshot is taken before sdb and sdc exist, so only those two disks count as new.
  const std::set<std::string> before = RpiBoot::ListBlockDevices(system.tables);
  EXPECT_EQ(before, (std::set<std::string>{"sda"}));
  system.AddDisk("sdb", {"sdb1", "sdb2"});
  system.AddDisk("sdc");
  // The proc line and sda1's line appear in every case and must never be offered.
  system.Mounts(Mount("proc", "/proc") + Mount("/dev/sda1", "/boot/efi") + c.mounts);

  const std::vector<BootVolume> found = RpiBoot::FindMountPoint(before, system.tables, system.trace);

  EXPECT_EQ(found, c.expected);
  std::string trace;
  for (const BootVolume& volume : c.expected) trace += "mount disk is " + volume.device + "\n";
  // The trace must hold exactly one line per expected volume, in the same order.
  EXPECT_EQ(system.Trace(), trace);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, BootVolumeSearch,
    testing::Values(
        SearchCase{"PartitionOfNewDisk",
                   Mount("/dev/sdb1", "/media/user/raspberrypi"),
                   {{"/media/user/raspberrypi", "/dev/sdb1"}}},
        SearchCase{"WholeNewDisk",
                   Mount("/dev/sdc", "/mnt/raspberrypi-boot"),
                   {{"/mnt/raspberrypi-boot", "/dev/sdc"}}},
        SearchCase{"OldDiskIgnoredWhateverItsPath", Mount("/dev/sda2", "/media/user/raspberrypi"), {}},
        SearchCase{"NameMustBeInThePath", Mount("/dev/sdb1", "/media/user/RASPBERRYPI"), {}},
        SearchCase{"NetworkShareIgnored", Mount("server:/raspberrypi", "/mnt/raspberrypi"), {}},
        SearchCase{
            "EveryCandidateListed",
            Mount("/dev/sdb1", "/media/user/raspberrypi") + Mount("/dev/sdb2", "/media/user/raspberrypi1"),
            {{"/media/user/raspberrypi", "/dev/sdb1"}, {"/media/user/raspberrypi1", "/dev/sdb2"}}}),
    [](const testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

// No mounts file is written here, so nothing is found even though sdb is new.
TEST(BootVolumeSearch, NoMountTableFindsNothing) {
  FakeSystem system;
  system.AddDisk("sdb", {"sdb1"});
  EXPECT_TRUE(RpiBoot::FindMountPoint({}, system.tables, system.trace).empty());
}

//==============================================================================
// Fake tools that record their arguments, one per line, and exit with a status.
struct FakeTools {
  TemporaryFolder folder;
  std::string bin = (folder.path() / "bin").string();

  // The script writes each argument on its own line to <name>.args beside itself, runs extra, then
  // exits with status. owner_all makes it executable.
  void Add(const std::string& name, int status, const std::string& extra = "") {
    const fs::path tool = folder.write(
        "bin/" + name, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$(dirname \"$0\")/" + name +
                           ".args\"\n" + extra + "exit " + std::to_string(status) + "\n");
    fs::permissions(tool, fs::perms::owner_all);
  }
  std::string Arguments(const std::string& name) { return folder.read("bin/" + name + ".args"); }
};

TEST(Unmount, PlanByArgumentList) {
  FakeTools tools;
  const std::string device = "/dev/sdb1";
  const std::string path = "/media/user/raspberrypi";
  // With the flag set the plan is a system call. Without it, and with no tool on the path, argv is
  // empty.
  EXPECT_TRUE(RpiBoot::PlanUnmount(device, path, true, tools.bin).systemCall);
  EXPECT_TRUE(RpiBoot::PlanUnmount(device, path, false, tools.bin).argv.empty());
  tools.Add("pkexec", 0);
  EXPECT_EQ(RpiBoot::PlanUnmount(device, path, false, "relative:" + tools.bin).argv,
            (std::vector<std::string>{tools.bin + "/pkexec", "umount", path}));
  // Once udisksctl sits beside pkexec, the plan uses udisksctl with the device rather than pkexec
  // with the mount path.
  tools.Add("udisksctl", 0);
  const RpiBoot::UnmountPlan plan = RpiBoot::PlanUnmount(device, path, false, "/nonexistent:" + tools.bin);
  EXPECT_FALSE(plan.systemCall);
  EXPECT_EQ(plan.argv, (std::vector<std::string>{tools.bin + "/udisksctl", "unmount", "-b", device}));
}

TEST(Unmount, ProgramRunsWithoutAShellAndIsAwaited) {
  FakeTools tools;
  tools.Add("udisksctl", 0);
  tools.Add("failing", 3);
  std::string error;
  // A name that a shell would split and run is passed on as one argument.
  EXPECT_TRUE(RpiBoot::RunProgram({tools.bin + "/udisksctl", "unmount", "-b", "/dev/sdb1; touch pwned"},
                                  std::chrono::seconds(30), error))
      << error;
  EXPECT_EQ(tools.Arguments("udisksctl"), "unmount\n-b\n/dev/sdb1; touch pwned\n");
  // The ";" text in the argument must not have run as a command, so no file of that name appears
  // in the working directory.
  EXPECT_FALSE(fs::exists("pwned"));

  EXPECT_FALSE(RpiBoot::RunProgram({tools.bin + "/failing"}, std::chrono::seconds(30), error));
  EXPECT_EQ(error, tools.bin + "/failing exited with status 3");
  EXPECT_FALSE(RpiBoot::RunProgram({tools.bin + "/missing"}, std::chrono::seconds(30), error));
  EXPECT_NE(error.find("could not be started"), std::string::npos) << error;
}

TEST(Unmount, ProgramThatHangsIsEndedAfterTheBound) {
  FakeTools tools;
  // exec makes sleep replace the shell, so the sleeping process itself must be ended once the 200
  // ms bound passes.
  tools.Add("hanging", 0, "exec sleep 60\n");
  std::string error;
  EXPECT_FALSE(RpiBoot::RunProgram({tools.bin + "/hanging"}, std::chrono::milliseconds(200), error));
  EXPECT_EQ(error, tools.bin + "/hanging did not finish in time");
}

bool IsMounted(const std::string& path) {
  std::ifstream mounts("/proc/self/mounts");
  // Reads the device and mount path, then discards the rest of the line.
  for (std::string device, mountPath, rest; mounts >> device >> mountPath && std::getline(mounts, rest);)
    if (mountPath == path) return true;
  return false;
}

TEST(Unmount, AsRootBySystemCall) {
  // Mounting is done in a private namespace so that the machine's own mount table is left
  // untouched.
  if (geteuid() != 0 || !EnterPrivateMountNamespace()) GTEST_SKIP() << "needs root and mount namespaces";
  TemporaryFolder folder;
  const std::string volume = (folder.path() / "raspberrypi").string();
  fs::create_directories(volume);
  ASSERT_TRUE(MountSmallTmpfs(volume, 1 << 20));
  ASSERT_TRUE(IsMounted(volume));
  std::string error;
  EXPECT_TRUE(RpiBoot::UnmountWithAdministratorRights("tmpfs", volume, error)) << error;
  EXPECT_FALSE(IsMounted(volume));
  // A second unmount fails and says why.
  EXPECT_FALSE(RpiBoot::UnmountWithAdministratorRights("tmpfs", volume, error));
  // The check rfind(..., 0) == 0 is a prefix test: the error must start with "umount <path>: ".
  EXPECT_EQ(error.rfind("umount " + volume + ": ", 0), 0u) << error;
}

}  // namespace
}  // namespace Orrery::Test
