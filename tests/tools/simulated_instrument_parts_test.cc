// The simulated instrument's parts on their own: its confined storage folder,
// its reading of install.info and of fault texts, its DNS-SD announcement's
// first call.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dns_sd_announcement.h"
#include "instrument_folder.h"
#include "simulated_instrument.h"
#include "support/dnssd_warning.h"
#include "support/temporary_folder.h"
#include "update_check.h"

namespace Orrery::Simulator {
namespace {

namespace fs = std::filesystem;
using VeskProtocolMessage::QueryResult;

//==============================================================================
TEST(InstrumentFolderTest, SplitsPathsAndRefusesDotComponents) {
  // `valid` is what SplitPath must return; `components` are compared only for valid cases.
  struct Case {
    std::string path;
    bool valid;
    std::vector<std::string> components;
  };
  // Repeated and trailing slashes collapse, and "/" and "" both give no components. Any "." or
  // ".." component, or an embedded NUL, is refused. Names that merely contain dots next to other
  // characters are kept.
  const std::vector<Case> cases = {
      {"/Updater/CurrentUpdater/rootfs.tgz", true, {"Updater", "CurrentUpdater", "rootfs.tgz"}},
      {"Updater//a/", true, {"Updater", "a"}},
      {"/", true, {}},
      {"", true, {}},
      {"/a/../b", false, {}},
      {"..", false, {}},
      {"/a/./b", false, {}},
      {std::string("/a\0b", 4), false, {}},
      {"/a/..b/c..", true, {"a", "..b", "c.."}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> components;
    EXPECT_EQ(InstrumentFolder::SplitPath(c.path, &components), c.valid) << c.path;
    if (c.valid) {
      EXPECT_EQ(components, c.components) << c.path;
    }
  }
}

// Each test gets a fresh temporary folder whose "root" subfolder is the InstrumentFolder's root.
// `temp` is declared before `folder`, so it is built first and its path is ready when `folder` is
// constructed.
class InstrumentFolderFixture : public ::testing::Test {
protected:
  InstrumentFolderFixture() : folder((temp.path() / "root").string()) {}

  Orrery::Test::TemporaryFolder temp;
  InstrumentFolder folder;
};

TEST_F(InstrumentFolderFixture, WritesChunksInOrderAndCreatesFolders) {
  // The second write starts at offset 3, the current end, so the chunks join into "abcdef".
  ASSERT_TRUE(folder.Write("/Updater/CurrentUpdater/f.bin", 0, "abc").ok());
  ASSERT_TRUE(folder.Write("/Updater/CurrentUpdater/f.bin", 3, "def").ok());
  EXPECT_EQ(temp.read("root/Updater/CurrentUpdater/f.bin"), "abcdef");

  // A gap would leave a hole the client never filled.
  EXPECT_EQ(folder.Write("/Updater/CurrentUpdater/f.bin", 10, "x").result,
            VeskProtocolMessage::RESULT_WRONG_PARAMETER);
  // The file holds 6 bytes at this point, so offset 10 leaves a gap. Offset kMaxFileSize gets the
  // same RESULT_WRONG_PARAMETER.
  EXPECT_EQ(folder.Write("/Updater/CurrentUpdater/f.bin", InstrumentFolder::kMaxFileSize, "x").result,
            VeskProtocolMessage::RESULT_WRONG_PARAMETER);
  // Offset 0 starts the file anew.
  ASSERT_TRUE(folder.Write("/Updater/CurrentUpdater/f.bin", 0, "Z").ok());
  EXPECT_EQ(temp.read("root/Updater/CurrentUpdater/f.bin"), "Z");
}

TEST_F(InstrumentFolderFixture, DeletesRecursivelyWithoutFollowingLinks) {
  // A file outside the root, plus a symlink to its folder inside the tree being deleted. The later
  // read shows the link was removed, not followed.
  temp.write("outside/keep.txt", "keep");
  temp.write("root/Updater/CurrentUpdater/a/b.txt", "b");
  fs::create_symlink(temp.path() / "outside", temp.path() / "root/Updater/CurrentUpdater/a/link");

  // Without the recursive flag, a folder that has contents is refused with RESULT_FILE_IO_ERROR.
  EXPECT_EQ(folder.Delete("/Updater/CurrentUpdater", false).result,
            VeskProtocolMessage::RESULT_FILE_IO_ERROR);
  ASSERT_TRUE(folder.Delete("/Updater/CurrentUpdater", true).ok());
  EXPECT_FALSE(fs::exists(temp.path() / "root/Updater/CurrentUpdater"));
  EXPECT_EQ(temp.read("outside/keep.txt"), "keep");

  // A second delete finds nothing (RESULT_NO_OBJECT). The root itself is refused as a wrong
  // parameter and stays.
  EXPECT_EQ(folder.Delete("/Updater/CurrentUpdater", true).result, VeskProtocolMessage::RESULT_NO_OBJECT);
  EXPECT_EQ(folder.Delete("/", true).result, VeskProtocolMessage::RESULT_WRONG_PARAMETER);
  EXPECT_TRUE(fs::exists(temp.path() / "root"));
}

TEST_F(InstrumentFolderFixture, RefusesEveryWayOut) {
  temp.write("outside/keep.txt", "keep");
  fs::create_directories(temp.path() / "root/dir");
  fs::create_symlink(temp.path() / "outside", temp.path() / "root/dir/out");
  fs::create_symlink(temp.path() / "outside/keep.txt", temp.path() / "root/file-link");
  ASSERT_EQ(::mkfifo((temp.path() / "root/fifo").c_str(), 0644), 0);

  // Each path leaves the root through ".." components, goes through a symlinked folder or file, or
  // names a fifo or a folder. Every one of them must give RESULT_FILE_IO_ERROR, with `detail`
  // printed on failure.
  for (const std::string path : {"/../outside/keep.txt", "/dir/../../outside/keep.txt", "/dir/out/keep.txt",
                                 "/dir/out/new.txt", "/file-link", "/fifo", "/dir"}) {
    const FolderResult written = folder.Write(path, 0, "bad");
    EXPECT_EQ(written.result, VeskProtocolMessage::RESULT_FILE_IO_ERROR) << path << ": " << written.detail;
  }
  for (const std::string path : {"/../outside", "/dir/out", "/dir/out/keep.txt", "/file-link"}) {
    EXPECT_EQ(folder.Delete(path, true).result, VeskProtocolMessage::RESULT_FILE_IO_ERROR) << path;
  }
  ReadableFile file;
  EXPECT_EQ(folder.Open("/dir/out/keep.txt", &file).result, VeskProtocolMessage::RESULT_FILE_IO_ERROR);
  // The outside file is unchanged and no new file appeared beside it, so no refused call reached
  // outside.
  EXPECT_EQ(temp.read("outside/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(temp.path() / "outside/new.txt"));

  // An absolute path names a place inside the folder, never the host's own.
  ASSERT_TRUE(folder.Write("/tmp/inside.txt", 0, "in").ok());
  EXPECT_EQ(temp.read("root/tmp/inside.txt"), "in");
}

TEST_F(InstrumentFolderFixture, RefusesTreesTooDeepToDeleteAndFilesWithSeveralLinks) {
  std::string deepest;
  // `deepest` has kMaxDepth - 1 components, so deepest + "/f" has exactly kMaxDepth and is
  // accepted, while deepest + "/d/f" has one more. For a kMaxDepth of 4 that is "/d/d/d/f" against
  // "/d/d/d/d/f".
  for (int i = 0; i < InstrumentFolder::kMaxDepth - 1; ++i) deepest += "/d";
  ASSERT_TRUE(folder.Write(deepest + "/f", 0, "x").ok());
  EXPECT_EQ(folder.Write(deepest + "/d/f", 0, "x").result, VeskProtocolMessage::RESULT_WRONG_PARAMETER);
  // The refused write creates none of the folders on its path.
  EXPECT_FALSE(fs::exists(temp.path() / ("root" + deepest + "/d")));
  // Everything that could be written can be deleted again.
  ASSERT_TRUE(folder.Delete("/d", true).ok());

  // A hard link made inside the folder to a file outside it.
  temp.write("outside/keep.txt", "keep");
  std::error_code error;
  // The error_code overload lets a file system without hard links skip the rest instead of
  // throwing.
  fs::create_hard_link(temp.path() / "outside/keep.txt", temp.path() / "root/linked.txt", error);
  if (error) GTEST_SKIP() << "no hard links here: " << error.message();
  // The file inside the root has two links, and Write refuses it, so the shared data outside keeps
  // "keep".
  EXPECT_EQ(folder.Write("/linked.txt", 0, "bad").result, VeskProtocolMessage::RESULT_FILE_IO_ERROR);
  EXPECT_EQ(temp.read("outside/keep.txt"), "keep");
}

//==============================================================================
TEST(InstallInfoTest, ReadsTheUpdatersDescription) {
  // 32 characters, the length a listed digest must have. No file is read here, so the value need
  // not match anything.
  const std::string digest(32, 'a');
  struct Case {
    std::string text;
    bool valid;
    std::string version;
    int seconds;
    std::size_t files;
  };
  // CR LF, a lone CR and NUL all end lines, "2 Minutes" gives 120 seconds and a bare number is
  // taken as seconds. The NUL case is built with length 27 so its NULs are kept. In "VERSION_x",
  // the character after VERSION is skipped whatever it is, so the version is the rest of that
  // line.
  const std::vector<Case> cases = {
      {"VERSION 1.0.6\nTIME_EST 90 Seconds\nrootfs.tgz " + digest + "\n", true, "1.0.6", 90, 1},
      {"VERSION 1.0.6\r\nTIME_EST 2 Minutes\r\na " + digest + "\rb " + digest, true, "1.0.6", 120, 2},
      {std::string("VERSION 2.0.0\0TIME_EST 5\0a ", 27) + digest, true, "2.0.0", 5, 1},
      // The last version line wins; a name holding VERSION makes a version line.
      {"VERSION 1.0.6\nTIME_EST 9\nVERSION_x " + digest + "\na " + digest, true, "x " + digest, 9, 1},
      {"VERSION 1.0.6\nTIME_EST 90\nrootfs.tgz  " + digest, false, "", 0, 0},  // two blanks: three tokens
      {"VERSION 1.0.6\nTIME_EST 90\n\na " + digest, false, "", 0, 0},          // empty line
      {"VERSION 1.0.6\nTIME_EST 90\na " + digest.substr(1), false, "", 0, 0},  // 31 digits
      {"VERSION 1.0.6\nTIME_EST 90\n", false, "", 0, 0},                       // no files
      {"VERSION \nTIME_EST 90\na " + digest, false, "", 0, 0},                 // empty version
      {"VERSION 1.0.6\nTIME_EST none\na " + digest, false, "", 0, 0},          // zero estimate
      {"TIME_EST 90\na " + digest, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    InstallInfo info;
    std::string error;
    // Every failure must fill `error`; the parsed fields are checked only on success.
    EXPECT_EQ(ParseInstallInfo(c.text, &info, &error), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(info.version, c.version) << c.text;
    EXPECT_EQ(info.time_estimate_seconds, c.seconds) << c.text;
    EXPECT_EQ(info.files.size(), c.files) << c.text;
  }
}

TEST_F(InstrumentFolderFixture, ChecksEveryListedDigest) {
  // RFC 1321's own examples.
  temp.write("root/U/abc", "abc");
  temp.write("root/U/empty", "");
  std::string digest;
  // FileMd5 gives the digest as lowercase hex.
  ASSERT_TRUE(FileMd5(folder, "/U/abc", &digest).ok());
  EXPECT_EQ(digest, "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_TRUE(FileMd5(folder, "/U/empty", &digest).ok());
  EXPECT_EQ(digest, "d41d8cd98f00b204e9800998ecf8427e");

  // `good` lists abc with its lowercase digest.
  const std::string good = "VERSION 1.0.6\nTIME_EST 90 Seconds\nabc 900150983cd24fb0d6963f7d28e17f72\n";
  temp.write("root/U/install.info", good);
  UpdateCheck check = CheckUpdaterFolder(folder, "/U");
  EXPECT_TRUE(check.passed) << check.reason;
  EXPECT_EQ(check.info.version, "1.0.6");

  struct Case {
    std::string info;
    std::string reason;
  };
  // An uppercase digest counts as a mismatch, so digests are compared as exact text. "../abc" is
  // reported missing, not invalid. "abc" and "/abc" name the same file, and the duplicate is
  // reported even though its digest is wrong, so duplicates are found before any digest is
  // compared.
  const std::vector<Case> cases = {
      {"VERSION 1.0.6\nTIME_EST 90\nabc 900150983CD24FB0D6963F7D28E17F72\n", "Checksum mismatch for abc"},
      {"VERSION 1.0.6\nTIME_EST 90\nmissing 900150983cd24fb0d6963f7d28e17f72\n",
       "Missing updater file missing"},
      {"VERSION 1.0.6\nTIME_EST 90\n../abc 900150983cd24fb0d6963f7d28e17f72\n",
       "Missing updater file ../abc"},
      {"TIME_EST 90\nabc 900150983cd24fb0d6963f7d28e17f72\n", "Invalid install.info"},
      // Each file is read once: naming one twice, however written, is refused.
      {"VERSION 1.0.6\nTIME_EST 90\nabc 900150983cd24fb0d6963f7d28e17f72\nabc "
       "900150983cd24fb0d6963f7d28e17f72\n",
       "Invalid install.info: it lists abc twice"},
      {"VERSION 1.0.6\nTIME_EST 90\nabc 900150983cd24fb0d6963f7d28e17f72\n/abc "
       "00000000000000000000000000000000\n",
       "Invalid install.info: it lists /abc twice"},
  };
  for (const Case& c : cases) {
    temp.write("root/U/install.info", c.info);
    check = CheckUpdaterFolder(folder, "/U");
    EXPECT_FALSE(check.passed) << c.info;
    // `rfind` at position 0 is a prefix test: the reason must start with the expected text and may
    // go on with detail.
    EXPECT_EQ(check.reason.rfind(c.reason, 0), 0u) << check.reason;
  }
  // A folder that does not exist fails the check.
  EXPECT_FALSE(CheckUpdaterFolder(folder, "/nowhere").passed);
  // A check the instrument gives up (it is going away) fails.
  temp.write("root/U/install.info", good);
  // The flag is already set, so the check fails even with a folder that would pass.
  const std::atomic<bool> cancelled{true};
  EXPECT_FALSE(CheckUpdaterFolder(folder, "/U", &cancelled).passed);
  temp.write("root/U/install.info", good);

  // The updater writes nothing for an empty file: missing with the digest of
  // no bytes is present and empty; missing with any other digest is not.
  temp.write("root/U/install.info", good + "nothing d41d8cd98f00b204e9800998ecf8427e\n");
  // "nothing" does not exist in the folder, yet with the empty-input digest from above the check
  // passes.
  check = CheckUpdaterFolder(folder, "/U");
  EXPECT_TRUE(check.passed) << check.reason;
  temp.write("root/U/install.info", good + "nothing 900150983cd24fb0d6963f7d28e17f72\n");
  EXPECT_EQ(CheckUpdaterFolder(folder, "/U").reason.rfind("Missing updater file nothing", 0), 0u);
}

//==============================================================================
TEST(FaultTest, ReadsFaultTexts) {
  Fault fault;
  std::string error;
  // "delay" and "hold" take a count of milliseconds after the colon.
  ASSERT_TRUE(ParseFault("delay:2500", &fault, &error));
  EXPECT_EQ(fault.kind, Fault::Kind::kDelay);
  EXPECT_EQ(fault.delay, std::chrono::milliseconds(2500));
  ASSERT_TRUE(ParseFault("hold:6000", &fault, &error));
  EXPECT_EQ(fault.kind, Fault::Kind::kHold);
  EXPECT_EQ(fault.delay, std::chrono::milliseconds(6000));
  // "error" takes an application error, which may be negative, and then a text. Given bare, it
  // defaults to METHOD_NOT_IMPLEMENTED as the application error.
  ASSERT_TRUE(ParseFault("error:-3:gone", &fault, &error));
  EXPECT_EQ(fault.kind, Fault::Kind::kErrorHeader);
  EXPECT_EQ(fault.application_error, -3);
  EXPECT_EQ(fault.error_text, "gone");
  ASSERT_TRUE(ParseFault("error", &fault, &error));
  EXPECT_EQ(fault.application_error, vrpc::rpc_response_header::METHOD_NOT_IMPLEMENTED);
  // "pad" takes a plain byte count, here 1048576.
  ASSERT_TRUE(ParseFault("pad:1048576", &fault, &error));
  EXPECT_EQ(fault.kind, Fault::Kind::kPad);
  EXPECT_EQ(fault.padded_size, 1048576u);
  // These kinds take no argument and are accepted bare.
  for (const std::string text : {"drop", "garbage", "garbled", "die"})
    EXPECT_TRUE(ParseFault(text, &fault, &error)) << text;
  // Refused: empty text, a kind missing its number, negative or suffixed numbers, an argument on a
  // kind that takes none, a non-numeric error code, and an unknown kind.
  for (const std::string text : {"", "delay", "delay:-1", "delay:5x", "hold", "drop:1", "error:x", "explode",
                                 "pad", "pad:-1", "pad:1k"}) {
    EXPECT_FALSE(ParseFault(text, &fault, &error)) << text;
  }
}

//==============================================================================
TEST(DnsSdAnnouncementTest, AnnouncingShowsTheUserNoCompatibilityWarning) {
  // Register runs inside ExpectFirstDnsSdCallQuiet. Its result and `error` are not checked here,
  // so only what that helper observes decides the test.
  Orrery::Test::ExpectFirstDnsSdCallQuiet([] {
    DnsSdAnnouncement announcement;
    std::string error;
    announcement.Register("Vesk corvalent SIM-0001", 50000, "corvalent", &error);
  });
}

}  // namespace
}  // namespace Orrery::Simulator
