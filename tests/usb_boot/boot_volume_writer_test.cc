// The two tasks on a boot volume (a folder here: this machine has no FAT).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BootVolumeWriter.h"
#include "private_mounts.h"
#include "support/temporary_folder.h"

namespace Orrery::Test {
namespace {

namespace fs = std::filesystem;
using RpiBoot::EmbeddedData;

EmbeddedData Data(const std::string& bytes) { return {bytes.data(), bytes.size()}; }

std::string Filler(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 13);
  return bytes;
}

// A ZIP archive of these entries (name, contents), deflated; a symbolic
// link, when given, goes first as an entry of its own name.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries,
                    const juce::File& link = {}) {
  juce::ZipFile::Builder builder;
  if (link != juce::File()) builder.addFile(link, 0, link.getFileName());
  for (const auto& [name, contents] : entries)
    builder.addEntry(new juce::MemoryInputStream(contents.data(), contents.size(), true), 6, name,
                     juce::Time(2020, 0, 1, 0, 0));
  juce::MemoryOutputStream out;
  EXPECT_TRUE(builder.writeToStream(out, nullptr));
  return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

juce::File Folder(const fs::path& path) { return juce::File(juce::String(path.string())); }

TEST(UpdaterBootFiles, WrittenWholeAtTheRootOverEarlierOnes) {
  TemporaryFolder volume;
  volume.write("config.txt", std::string(100000, 'x'));  // longer than the new one
  volume.write("kernel8.img", "kept");
  const std::string image = Filler(300000, 1);
  const std::string config = "initramfs scriptexecute.img\n";

  const juce::Result result =
      RpiBoot::WriteUpdaterBootFiles(Folder(volume.path()), Data(image), Data(config));

  ASSERT_TRUE(result.wasOk()) << result.getErrorMessage();
  EXPECT_EQ(volume.read("scriptexecute.img"), image);
  EXPECT_EQ(volume.read("config.txt"), config);
  EXPECT_EQ(volume.read("kernel8.img"), "kept");
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(volume.path())) ++files;
  EXPECT_EQ(files, 3u);  // no temporary file left behind
}

TEST(UpdaterBootFiles, MissingVolumeSaysWhichFile) {
  TemporaryFolder folder;
  const fs::path gone = folder.path() / "raspberrypi";
  const juce::Result result = RpiBoot::WriteUpdaterBootFiles(Folder(gone), Data("image"), Data("config"));
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.getErrorMessage().toStdString(),
            "Internal Error. Unable to write " + gone.string() + "/scriptexecute.img.");
}

TEST(BootPartition, UnpackedOverTheVolume) {
  TemporaryFolder volume;
  volume.write("config.txt", "old");
  volume.write("extra.txt", "kept");
  const std::string kernel = Filler(200000, 7);
  const std::string archive = Archive(
      {{"config.txt", "new"}, {"overlays/", ""}, {"overlays/a.dtbo", "dtbo"}, {"kernel8.img", kernel}});

  const juce::Result result = RpiBoot::RestoreBootPartition(Folder(volume.path()), Data(archive));

  ASSERT_TRUE(result.wasOk()) << result.getErrorMessage();
  EXPECT_EQ(volume.read("config.txt"), "new");
  EXPECT_EQ(volume.read("overlays/a.dtbo"), "dtbo");
  EXPECT_EQ(volume.read("kernel8.img"), kernel);
  EXPECT_EQ(volume.read("extra.txt"), "kept");
}

TEST(BootPartition, EntriesCannotLeaveTheVolume) {
  for (const std::string name : {"../evil.txt", "overlays/../../evil.txt"}) {
    TemporaryFolder folder;
    const fs::path volume = folder.path() / "raspberrypi";
    fs::create_directories(volume);
    const juce::Result result =
        RpiBoot::RestoreBootPartition(Folder(volume), Data(Archive({{"good.txt", "ok"}, {name, "evil"}})));
    ASSERT_TRUE(result.failed()) << name;
    EXPECT_EQ(result.getErrorMessage().toStdString(), "Entry " + name + " is outside the target directory");
    EXPECT_FALSE(fs::exists(folder.path() / "evil.txt")) << name;
  }
}

// A symbolic link, planted on the volume or carried by the archive, must not
// let the restore delete or write anything outside the volume: the run fails
// and a file beside the volume survives.
struct LinkCase {
  const char* name;
  // Arranges the volume and returns the archive; `outside` is the folder the link points to.
  std::function<std::string(const fs::path& volume, const fs::path& outside)> arrange;
  std::string message;  // with VOLUME standing for the volume's path
  bool refusedUpFront;  // the volume is left as it was
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class PlantedLink : public testing::TestWithParam<LinkCase> {};

TEST_P(PlantedLink, FailsAndTouchesNothingOutsideTheVolume) {
  const LinkCase& c = GetParam();
  TemporaryFolder folder;
  const fs::path volume = folder.path() / "raspberrypi";
  const fs::path outside = folder.path() / "elsewhere";
  fs::create_directories(volume);
  folder.write("elsewhere/README", "precious");
  const std::string archive = c.arrange(volume, outside);
  std::vector<fs::path> before;
  for (const auto& entry : fs::directory_iterator(volume)) before.push_back(entry.path());

  const juce::Result result = RpiBoot::RestoreBootPartition(Folder(volume), Data(archive));

  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.getErrorMessage().toStdString(),
            juce::String(c.message).replace("VOLUME", volume.string()).toStdString());
  EXPECT_EQ(folder.read("elsewhere/README"), "precious");
  size_t outsideFiles = 0;
  for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(outside)) ++outsideFiles;
  EXPECT_EQ(outsideFiles, 1u);
  if (c.refusedUpFront) {
    std::vector<fs::path> after;
    for (const auto& entry : fs::directory_iterator(volume)) after.push_back(entry.path());
    EXPECT_EQ(after, before);
  }
}

// An archive whose entry "overlays" is a link to `target`, then the given entries.
std::string ArchiveWithLink(const fs::path& scratch, const fs::path& target,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(scratch);
  const fs::path link = scratch / "overlays";
  fs::create_directory_symlink(target, link);
  return Archive(entries, Folder(link));
}

INSTANTIATE_TEST_SUITE_P(
    Restore, PlantedLink,
    testing::Values(
        LinkCase{"FolderLinkOnTheVolume",
                 [](const fs::path& volume, const fs::path& outside) {
                   fs::create_directory_symlink(outside, volume / "overlays");
                   return Archive({{"config.txt", "new"}, {"overlays/README", "replaced"}});
                 },
                 "Internal Error. Refused to write to the boot volume: VOLUME/overlays is a symbolic "
                 "link. Nothing was written through it.",
                 false},
        // A dangling link in place of a file: writing the file would create its target.
        LinkCase{"FileLinkOnTheVolume",
                 [](const fs::path& volume, const fs::path& outside) {
                   fs::create_symlink(outside / "planted", volume / "config.txt");
                   return Archive({{"config.txt", "new"}});
                 },
                 "Internal Error. Refused to write to the boot volume: VOLUME/config.txt is a symbolic "
                 "link. Nothing was written through it.",
                 false},
        LinkCase{"LinkEntryInTheArchive",
                 [](const fs::path& volume, const fs::path& outside) {
                   return ArchiveWithLink(volume.parent_path() / "scratch", outside,
                                          {{"overlays/README", "replaced"}});
                 },
                 "Internal Error. The boot-partition archive holds a symbolic link, overlays. Nothing "
                 "was written.",
                 true}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// The unpacker reads no entries from a damaged archive and calls that success.
TEST(BootPartition, DamagedArchiveFails) {
  TemporaryFolder volume;
  const juce::Result result =
      RpiBoot::RestoreBootPartition(Folder(volume.path()), Data("this is not a zip file"));
  ASSERT_TRUE(result.failed());
  EXPECT_EQ(result.getErrorMessage(), "Internal Error. The boot-partition archive is damaged.");
}

// A volume too small for what is written: both tasks say so, instead of
// reporting success over a truncated file.
TEST(FullVolume, BothTasksReportTheFailure) {
  if (geteuid() != 0 || !EnterPrivateMountNamespace()) GTEST_SKIP() << "needs root and mount namespaces";
  TemporaryFolder folder;
  const fs::path volume = folder.path() / "raspberrypi";
  fs::create_directories(volume);
  ASSERT_TRUE(MountSmallTmpfs(volume.string(), 64 * 1024));
  const std::string large = Filler(256 * 1024, 3);

  const juce::Result files = RpiBoot::WriteUpdaterBootFiles(Folder(volume), Data(large), Data("config"));
  ASSERT_TRUE(files.failed());
  EXPECT_EQ(files.getErrorMessage().toStdString(),
            "Internal Error. Unable to write " + volume.string() + "/scriptexecute.img.");

  const juce::Result partition =
      RpiBoot::RestoreBootPartition(Folder(volume), Data(Archive({{"kernel8.img", large}})));
  ASSERT_TRUE(partition.failed());
  EXPECT_EQ(partition.getErrorMessage().toStdString(),
            "Internal Error. Unable to write " + volume.string() + "/kernel8.img.");
}

}  // namespace
}  // namespace Orrery::Test
