#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Orrery {
namespace Common {

// The updater package that the application carries: a ZIP archive of a
// description file "install.info" ("VERSION", "TIME_EST" and one line of name
// and MD5 digest per file) and the files it lists. This class reads the
// archive from memory, reads and checks the description, checks the digests
// and sends every entry through a writer, in steps of 128 KiB with one buffer,
// so that a package of any size needs little memory. The transfer thread
// drives it and reports to the page.
class UpdaterPackage {
public:
  // Reading, hashing and writing go in steps of this size.
  static constexpr int StepBytes = 131072;
  // Where the package is written on the instrument.
  static const char* const TargetFolderPath;
  // The longest install-time estimate taken seriously (the install timer, in
  // milliseconds, must stay within an int).
  static constexpr int MaxInstallSeconds = 2000000;

  struct Description {
    juce::String versionText;
    juce::String timeText;
    int timeEstimateSeconds = 0;
    // Listed name to digest text, ascending by name; a later line with the
    // same name replaces the digest.
    std::map<juce::String, juce::String> files;
  };

  // One listed file and the archive entry that holds it.
  struct ListedFile {
    juce::String name;
    juce::String digest;
    int entryIndex = -1;
    juce::int64 size = 0;
  };

  // One archive entry to write and its destination path.
  struct TargetFile {
    int entryIndex = -1;
    juce::String destination;
  };

  // How a long pass is watched: `shouldStop` is asked before every file and
  // step, `progress` told the bytes done in this pass after every step, and
  // `afterStep` (the validation pause) called after every step.
  struct Hooks {
    std::function<bool()> shouldStop;
    std::function<void(juce::uint64 bytesDone)> progress;
    std::function<void()> afterStep;
  };

  enum class Outcome { Done, Failed, Stopped };

  // Writes `size` bytes at `offset` of the file at `destination`; false when
  // the instrument did not take them.
  using Writer = std::function<bool(const juce::String& destination, std::uint64_t offset, const char* data,
                                    size_t size)>;

  //==============================================================================
  // "corvalent_1_0_6_zip": product name, "_", version with "_" for ".", "_zip".
  static juce::String ResourceName(const juce::String& productName, const juce::String& version);

  // Reads the text of a description file; false (with the reason) when a line
  // fits no rule or the version, time estimate or file lines are missing.
  static bool ParseDescription(const juce::MemoryBlock& text, Description& description, juce::String& reason);

  // The pause after each validation step: 2000 ms over the number of whole
  // steps in the listed files, none when that is under 10 ms or there is no
  // whole step.
  static int ValidationPauseMs(juce::uint64 totalBytes);

  // The destination of an entry: the target folder and the part of the name
  // after its last "/". Empty when that part is not a plain file name (empty,
  // "." or "..", or holding "\\"), so nothing can land outside the folder.
  static juce::String DestinationPath(const juce::String& entryName);

  // Whether an entry holds a listed name: the whole name, or its end after a "/".
  static bool NameMatches(const juce::String& entryName, const juce::String& listedName);

  //==============================================================================
  // Opens the archive held in memory; the bytes are not copied and must
  // outlive the package. A null pointer gives an empty archive.
  UpdaterPackage(const void* data, size_t size);

  juce::ZipFile& GetArchive() { return *archive; }
  int GetNumEntries() const { return archive->getNumEntries(); }

  // Reads the description file and matches every listed name with an entry.
  // On success the description, the listed files (ascending by name), their
  // total size and the files to write are filled in.
  juce::Result ReadDescription();

  const Description& GetDescription() const { return description; }
  const std::vector<ListedFile>& GetListedFiles() const { return listedFiles; }
  juce::uint64 GetTotalBytes() const { return totalBytes; }
  // Every entry with a plain file name, in archive order.
  const std::vector<TargetFile>& GetTargetFiles() const { return targetFiles; }

  // Checks the MD5 digest of every listed file, in ascending name order.
  // Failed on a short read or a digest that differs (`reason` says which).
  Outcome CheckDigests(const Hooks& hooks, juce::String& reason);

  // Sends every target file in archive order, in steps; an empty entry sends
  // nothing. Stopped is only seen between steps and after each file.
  Outcome WriteFiles(const Writer& write, const Hooks& hooks);

private:
  juce::Result CollectTargetFiles();

  std::unique_ptr<juce::ZipFile> archive;
  Description description;
  std::vector<ListedFile> listedFiles;
  std::vector<TargetFile> targetFiles;
  juce::uint64 totalBytes = 0;

  JUCE_DECLARE_NON_COPYABLE(UpdaterPackage)
};

}  // namespace Common
}  // namespace Orrery
