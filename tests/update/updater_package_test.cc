// The updater package: its description file, the entries it names and where
// each entry goes on the instrument, and the validation pause.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "UpdaterPackage.h"
#include "package_builder.h"
#include "updater_resources.h"

namespace Orrery::Common {
namespace {

// Copies exactly the string's bytes into a juce::MemoryBlock, with no terminating NUL added, so
// ParseDescription sees embedded NUL characters and a missing last line ending just as written.
juce::MemoryBlock Text(const std::string& text) { return juce::MemoryBlock(text.data(), text.size()); }

// A 32-character hex digest placed on every file line; the "short digest" case below shows that a
// shorter one makes the description invalid.
const std::string kDigest = "0123456789abcdef0123456789abcdef";

TEST(UpdaterPackageTest, ReadsTheDescriptionLineByLine) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
    juce::String version;
    int seconds;
  };
  // Every valid case must yield just this one entry: the name "rootfs.tgz" mapped to kDigest.
  const std::string file = "rootfs.tgz " + kDigest;
  // Worked examples: "2 Minutes" gives 2 * 60 = 120 seconds, a bare "TIME_EST 90" is read as
  // seconds, blanks and a "+" before the number are accepted, and exactly one blank must separate
  // a file name from its digest.
  const std::vector<Case> cases = {
      {"as shipped", "VERSION 1.0.6\nTIME_EST 90 Seconds\n" + file + "\n", true, "1.0.6", 90},
      {"minutes", "VERSION 1.0.6\nTIME_EST 2 Minutes\n" + file + "\n", true, "1.0.6", 120},
      {"CR, CR LF, NUL and no last ending",
       "VERSION 1.0.6\rTIME_EST 90\r\n" + file + std::string(1, '\0') + file, true, "1.0.6", 90},
      {"the last version and time lines win", "VERSION 1.0.5\nVERSION 1.0.6\nTIME_EST 5\nTIME_EST 7\n" + file,
       true, "1.0.6", 7},
      {"leading blanks and a sign", "VERSION 1.0.6\nTIME_EST   +30\n" + file, true, "1.0.6", 30},
      {"two blanks between name and digest", "VERSION 1.0.6\nTIME_EST 90\nrootfs.tgz  " + kDigest, false, "",
       0},
      {"blank at the end", "VERSION 1.0.6\nTIME_EST 90\n" + file + " ", false, "", 0},
      {"blank at the start", "VERSION 1.0.6\nTIME_EST 90\n " + file, false, "", 0},
      {"empty line", "VERSION 1.0.6\n\nTIME_EST 90\n" + file, false, "", 0},
      {"short digest", "VERSION 1.0.6\nTIME_EST 90\nrootfs.tgz 0123", false, "", 0},
      {"no version text", "VERSION\nTIME_EST 90\n" + file, false, "", 0},
      {"no version line", "TIME_EST 90\n" + file, false, "", 0},
      {"zero estimate", "VERSION 1.0.6\nTIME_EST 0 Seconds\n" + file, false, "", 0},
      {"negative estimate", "VERSION 1.0.6\nTIME_EST -5 Seconds\n" + file, false, "", 0},
      {"absurd estimate", "VERSION 1.0.6\nTIME_EST 99999999999 Minutes\n" + file, false, "", 0},
      {"estimate without text", "VERSION 1.0.6\nTIME_EST\n" + file, false, "", 0},
      {"no files", "VERSION 1.0.6\nTIME_EST 90\n", false, "", 0},
      {"not text", "VERSION 1.0.6\nTIME_EST 90\n\xff\xfe " + kDigest, false, "", 0},
  };
  // SCOPED_TRACE tags each failure with the case's label, so one loop can report many cases
  // separately.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterPackage::Description description;
    juce::String reason;
    // The reason is printed only when validity differs from what the case expects.
    EXPECT_EQ(UpdaterPackage::ParseDescription(Text(c.text), description, reason), c.valid) << reason;
    // For refused text only a non-empty reason is required; the description's fields after a
    // failure are not examined.
    if (!c.valid) {
      EXPECT_TRUE(reason.isNotEmpty());
      continue;
    }
    EXPECT_EQ(description.versionText, c.version);
    EXPECT_EQ(description.timeEstimateSeconds, c.seconds);
    // The NUL case lists the identical file line twice, yet one entry is expected, so a repeated
    // name with the same digest collapses into a single entry.
    ASSERT_EQ(description.files.size(), 1u);
    EXPECT_EQ(description.files.begin()->first, "rootfs.tgz");
    EXPECT_EQ(description.files.begin()->second, juce::String(kDigest));
  }

  // A file line whose name holds a key word is taken as that line.
  UpdaterPackage::Description description;
  juce::String reason;
  // "MY_VERSION.bin" holds "VERSION", so that line becomes the version line and not a file line.
  // The value is cut 8 characters ("VERSION ") from the start of the line, not from where the word
  // sits. Tracing "MY_VERSION.bin ..." gives "ON.bin " plus the digest, and only rootfs.tgz is
  // left in files.
  ASSERT_TRUE(UpdaterPackage::ParseDescription(
      Text("VERSION 1.0.6\nTIME_EST 90\nMY_VERSION.bin " + kDigest + "\n" + file), description, reason));
  EXPECT_EQ(description.versionText, juce::String("ON.bin " + kDigest));
  EXPECT_EQ(description.files.size(), 1u);
}

// The pause is 2000 ms divided by the number of whole StepBytes steps, in integer division, and
// becomes 0 when the result is under 10.
TEST(UpdaterPackageTest, PausesTwoSecondsOverTheWholeStepsUnlessUnderTenMs) {
  const juce::uint64 step = UpdaterPackage::StepBytes;
  // For example, 3 steps plus 5 bytes gives 2000 / 3 = 666. 23932466 bytes holds 182 whole steps,
  // and 2000 / 182 = 10. 201 steps give 9, which falls below 10 and yields 0.
  const std::vector<std::pair<juce::uint64, int>> cases = {
      {0, 0},         // no whole step: no divisor, no pause
      {step - 1, 0},  //
      {step, 2000},   //
      {3 * step + 5, 666},
      {23932466, 10},    // 182 steps, the shipped package
      {200 * step, 10},  //
      {201 * step, 0},   // 9 ms is dropped
      {juce::uint64(1) << 40, 0},
  };
  for (const auto& [total, pause] : cases)
    EXPECT_EQ(UpdaterPackage::ValidationPauseMs(total), pause) << total;
}

// DestinationPath keeps only the part after the last "/" and puts it under
// /Updater/CurrentUpdater/, so "a/b/c.bin" lands as c.bin. An empty string means the entry gets no
// destination: this covers an empty last part, ".", "..", and, in the final case, a last part
// built from backslashes and "..".
TEST(UpdaterPackageTest, EntryNamesStayInsideTheTargetFolder) {
  const std::vector<std::pair<juce::String, juce::String>> cases = {
      {"1.0.6/rootfs.tgz", "/Updater/CurrentUpdater/rootfs.tgz"},
      {"install.info", "/Updater/CurrentUpdater/install.info"},
      {"a/b/c.bin", "/Updater/CurrentUpdater/c.bin"},
      {"1.0.6/", ""},
      {"", ""},
      {"1.0.6/..", ""},
      {"..", ""},
      {"1.0.6/.", ""},
      {"/", ""},
      {"1.0.6/..\\..\\etc", ""},
  };
  for (const auto& [entry, destination] : cases)
    EXPECT_EQ(UpdaterPackage::DestinationPath(entry), destination) << entry;

  // A name matches an entry when the two are equal or the entry ends with "/" followed by the
  // name. "oldrootfs.tgz" therefore fails, and an empty name never matches a folder entry.
  EXPECT_TRUE(UpdaterPackage::NameMatches("rootfs.tgz", "rootfs.tgz"));
  EXPECT_TRUE(UpdaterPackage::NameMatches("1.0.6/rootfs.tgz", "rootfs.tgz"));
  EXPECT_FALSE(UpdaterPackage::NameMatches("1.0.6/oldrootfs.tgz", "rootfs.tgz"));
  EXPECT_FALSE(UpdaterPackage::NameMatches("1.0.6/", ""));
  // The base and the version are joined by "_", the dots of the version become "_", and "_zip" is
  // appended. This gives the resource name that the embedded-package test looks up.
  EXPECT_EQ(UpdaterPackage::ResourceName("corvalent", "1.0.6"), "corvalent_1_0_6_zip");
}

TEST(UpdaterPackageTest, MatchesListedNamesWithEntriesAndListsWhatToSend) {
  // The third argument false adds the entry to the archive without listing it in the description;
  // entries added without it are listed with their digest.
  UpdateTest::PackageBuilder builder("1.0.6");
  builder.Add("1.0.6/old-rootfs.tgz", std::string(10, 'x'),
              false);  // ends like a listed name, no "/" before it
  builder.Add("1.0.6/rootfs.tgz", std::string(300000, 'r'));
  builder.Add("1.0.6/extra/rootfs.tgz", "later match is ignored", false);
  builder.Add("1.0.6/fw.bin", "firmware");
  builder.Add("1.0.6/notes.txt", "not listed, still sent", false);
  builder.AddFolder("1.0.6/");
  const juce::MemoryBlock zip = builder.Build();
  UpdaterPackage package(zip.getData(), zip.getSize());

  // rootfs.tgz appears twice by base name: sending both would overwrite one.
  EXPECT_TRUE(package.ReadDescription().failed());

  // The same package without the two competing rootfs.tgz entries, which ReadDescription accepts.
  UpdateTest::PackageBuilder clean("1.0.6");
  clean.Add("1.0.6/rootfs.tgz", std::string(300000, 'r'));
  clean.Add("1.0.6/fw.bin", "firmware");
  clean.Add("1.0.6/notes.txt", "not listed, still sent", false);
  clean.AddFolder("1.0.6/");
  const juce::MemoryBlock cleanZip = clean.Build();
  UpdaterPackage good(cleanZip.getData(), cleanZip.getSize());
  // ReadDescription fills the description, the listed files and the targets that the getters below
  // return, so it runs first.
  const juce::Result read = good.ReadDescription();
  ASSERT_TRUE(read.wasOk()) << read.getErrorMessage();
  EXPECT_EQ(good.GetDescription().versionText, "1.0.6");
  // Only listed files count toward the total: 300000 bytes of rootfs.tgz plus the 8 bytes of
  // "firmware". notes.txt and the description are left out.
  EXPECT_EQ(good.GetTotalBytes(), 300000u + 8u);
  ASSERT_EQ(good.GetListedFiles().size(), 2u);
  EXPECT_EQ(good.GetListedFiles()[0].name, "fw.bin");  // ascending by name
  // entryIndex links a listed name to its archive entry, here the versioned path of rootfs.tgz.
  EXPECT_EQ(good.GetArchive().getEntry(good.GetListedFiles()[1].entryIndex)->filename, "1.0.6/rootfs.tgz");
  std::vector<juce::String> destinations;
  // The targets begin with install.info, followed by the other entries in the order they were
  // added. The folder entry "1.0.6/" gets no target, and the unlisted notes.txt still does.
  for (const auto& target : good.GetTargetFiles()) destinations.push_back(target.destination);
  EXPECT_EQ(destinations, (std::vector<juce::String>{
                              "/Updater/CurrentUpdater/install.info", "/Updater/CurrentUpdater/rootfs.tgz",
                              "/Updater/CurrentUpdater/fw.bin", "/Updater/CurrentUpdater/notes.txt"}));
}

TEST(UpdaterPackageTest, RefusesPackagesItCannotUse) {
  struct Case {
    const char* what;
    std::function<void(UpdateTest::PackageBuilder&)> build;
  };
  // Each case builds an otherwise normal package and must make ReadDescription fail: a listed name
  // with no entry, listed files whose sizes are all zero, a missing description, or a time line
  // without a number.
  const std::vector<Case> cases = {
      {"listed file missing", [](auto& b) { b.List("gone.bin", std::string(32, '0')); }},
      {"listed files all empty", [](auto& b) { b.Add("1.0.6/empty.bin", ""); }},
      {"no install.info",
       [](auto& b) {
         b.Add("1.0.6/a.bin", "a");
         b.OmitDescription();
       }},
      {"bad description",
       [](auto& b) {
         b.Add("1.0.6/a.bin", "a");
         b.SetTimeLine("TIME_EST soon");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateTest::PackageBuilder builder("1.0.6");
    c.build(builder);
    const juce::MemoryBlock zip = builder.Build();
    UpdaterPackage package(zip.getData(), zip.getSize());
    EXPECT_TRUE(package.ReadDescription().failed());
  }
  // A null buffer of size 0 must give an empty archive and a failed read, not a crash.
  UpdaterPackage nothing(nullptr, 0);
  EXPECT_EQ(nothing.GetNumEntries(), 0);
  EXPECT_TRUE(nothing.ReadDescription().failed());
}

//==============================================================================
// A writer that keeps what it was sent, one call per step.
struct Sent {
  // One record per writer call, in call order.
  std::vector<std::pair<juce::String, std::uint64_t>> calls;  // destination, offset
  std::map<juce::String, std::string> files;
  // -1 accepts every call. A value n of 0 or more refuses every call once n calls have been
  // recorded.
  int failAfter = -1;

  UpdaterPackage::Writer Writer() {
    return [this](const juce::String& destination, std::uint64_t offset, const char* data, size_t size) {
      if (failAfter >= 0 && static_cast<int>(calls.size()) >= failAfter) return false;
      calls.emplace_back(destination, offset);
      std::string& file = files[destination];
      // The offset must equal the bytes already received for that destination, so each file
      // arrives in order, from offset 0, with no gap or overlap.
      EXPECT_EQ(file.size(), offset);
      file.append(data, size);
      return true;
    };
  }
};

struct Watch {
  // -1 never asks to stop. Otherwise the stop query returns true once the step count reaches this
  // value.
  int stopAfterSteps = -1;
  int steps = 0;
  std::vector<juce::uint64> progress;

  UpdaterPackage::Hooks Hooks() {
    // In order: the stop query, the progress callback that receives the running byte count, and
    // the per-step counter.
    return {[this] { return stopAfterSteps >= 0 && steps >= stopAfterSteps; },
            [this](juce::uint64 done) { progress.push_back(done); }, [this] { ++steps; }};
  }
};

TEST(UpdaterPackageTest, ChecksDigestsAndSendsEveryEntryInSteps) {
  const std::string big(300000, 'b');
  UpdateTest::PackageBuilder builder("1.0.6");
  builder.Add("1.0.6/big.bin", big).Add("1.0.6/empty.bin", "").Add("1.0.6/a.bin", "aaaa");
  builder.Add("1.0.6/notes.txt", "not listed", false);
  const juce::MemoryBlock zip = builder.Build();
  UpdaterPackage package(zip.getData(), zip.getSize());
  ASSERT_TRUE(package.ReadDescription().wasOk());

  Watch validation;
  juce::String reason;
  // Checking goes in ascending name order: a.bin (4 bytes) first, then big.bin. big.bin's 300000
  // bytes are read as 131072 + 131072 + 37856. Each step reports the running sum, so the last
  // value is 4 + 300000.
  EXPECT_EQ(package.CheckDigests(validation.Hooks(), reason), UpdaterPackage::Outcome::Done) << reason;
  // a.bin, big.bin in three steps; the empty file takes none.
  EXPECT_EQ(validation.progress, (std::vector<juce::uint64>{4, 4 + 131072, 4 + 262144, 4 + 300000}));

  Sent sent;
  Watch transfer;
  // Writing follows archive order, so big.bin is written before a.bin, with install.info sent
  // first.
  EXPECT_EQ(package.WriteFiles(sent.Writer(), transfer.Hooks()), UpdaterPackage::Outcome::Done);
  const juce::String folder = "/Updater/CurrentUpdater/";
  EXPECT_EQ(sent.files[folder + "install.info"], builder.Description());
  EXPECT_EQ(sent.files[folder + "big.bin"], big);
  EXPECT_EQ(sent.files.count(folder + "empty.bin"), 0u);  // nothing written for it
  EXPECT_EQ(sent.files[folder + "notes.txt"], "not listed");
  // The six calls are: install.info, three steps of big.bin, a.bin and notes.txt. empty.bin makes
  // no call.
  ASSERT_EQ(sent.calls.size(), 1u + 3u + 1u + 1u);
  EXPECT_EQ(sent.calls[0].first, folder + "install.info");
  // The fourth call is big.bin's last step, at offset 2 * 131072.
  EXPECT_EQ(sent.calls[3], std::make_pair(folder + "big.bin", std::uint64_t{262144}));
  // Progress counts every byte sent, the description's too: above the total.
  EXPECT_GT(transfer.progress.back(), package.GetTotalBytes());

  // A writer that fails half-way, and a stop, end the pass.
  Sent failing;
  // The third call is refused, so the pass ends as Failed with exactly two calls recorded.
  failing.failAfter = 2;
  EXPECT_EQ(package.WriteFiles(failing.Writer(), Watch().Hooks()), UpdaterPackage::Outcome::Failed);
  EXPECT_EQ(failing.calls.size(), 2u);
  Watch stopping;
  // The stop query turns true after the first step, so CheckDigests returns Stopped having taken
  // exactly one step.
  stopping.stopAfterSteps = 1;
  EXPECT_EQ(package.CheckDigests(stopping.Hooks(), reason), UpdaterPackage::Outcome::Stopped);
  EXPECT_EQ(stopping.steps, 1);
}

TEST(UpdaterPackageTest, RefusesADigestThatDiffers) {
  const std::string contents = "abc";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"other contents", UpdateTest::Md5Hex("abd", 3)},
      {"uppercase", "900150983CD24FB0D6963F7D28E17F72"},
  };
  // Both digests pass ReadDescription, so the difference is found only when CheckDigests reads the
  // contents.
  for (const auto& [what, digest] : cases) {
    SCOPED_TRACE(what);
    UpdateTest::PackageBuilder builder("1.0.6");
    builder.Add("1.0.6/abc", contents, false).List("abc", digest);
    const juce::MemoryBlock zip = builder.Build();
    UpdaterPackage package(zip.getData(), zip.getSize());
    ASSERT_TRUE(package.ReadDescription().wasOk());
    juce::String reason;
    EXPECT_EQ(package.CheckDigests(Watch().Hooks(), reason), UpdaterPackage::Outcome::Failed);
    // The reason names the file by its listed name, without the version folder.
    EXPECT_EQ(reason, "digest mismatch of abc");
  }
}

// The package the build embeds: five entries, the description first, every
// listed file present with its digest's length.
TEST(UpdaterPackageTest, TheEmbeddedPackageIsValid) {
  int size = 0;
  // Looks up the name that ResourceName gives for "corvalent" and "1.0.6"; size receives the
  // resource's length.
  const char* data = BinaryData::getNamedResource("corvalent_1_0_6_zip", size);
  ASSERT_NE(data, nullptr);
  UpdaterPackage package(data, static_cast<size_t>(size));
  const juce::Result read = package.ReadDescription();
  ASSERT_TRUE(read.wasOk()) << read.getErrorMessage();
  EXPECT_GE(package.GetNumEntries(), 2);
  // The description is the archive's first entry.
  EXPECT_TRUE(package.GetArchive().getEntry(0)->filename.endsWith("install.info"));
  EXPECT_EQ(package.GetDescription().versionText, "1.0.6");
  EXPECT_GT(package.GetDescription().timeEstimateSeconds, 0);
  // Every entry receiving a target means the shipped package holds no entry that DestinationPath
  // refuses, such as a bare folder.
  EXPECT_EQ(package.GetTargetFiles().size(), static_cast<size_t>(package.GetNumEntries()));
}

}  // namespace
}  // namespace Orrery::Common
