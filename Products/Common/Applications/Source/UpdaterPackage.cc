/*
 * Reads an updater package held in memory as a zip archive. ReadDescription must run first. It
 * finds install.info, parses the version, the install time estimate and a list of names with MD5
 * digests, and matches each listed name to an archive entry. It also fills the total listed size
 * and the flat target paths. CheckDigests and WriteFiles then walk those lists in StepBytes
 * pieces. They report cumulative bytes through the hooks and poll shouldStop between pieces.
 */
#include "UpdaterPackage.h"

#include <set>

#include "md5/md5.h"

namespace Orrery {
namespace Common {

namespace {

// A description file is a few hundred bytes; anything much larger is not one.
constexpr size_t MaxDescriptionBytes = 1 << 20;
// Matched with endsWith on entry names, and the first entry that matches is used.
const char* const DescriptionFileName = "install.info";
// Hex characters of a 16-byte MD5 digest.
constexpr int DigestLength = 32;

// Splits at LF, CR, CR LF and NUL; a last line without an ending counts too.
std::vector<std::pair<const char*, size_t>> SplitLines(const juce::MemoryBlock& text) {
  std::vector<std::pair<const char*, size_t>> lines;
  const char* const data = static_cast<const char*>(text.getData());
  const size_t size = text.getSize();
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (c == '\n' || c == '\r' || c == '\0') {
      lines.emplace_back(data + start, i - start);
      // CR LF counts as one ending, so "a\r\nb" gives the two lines "a" and "b", not an empty one
      // between them.
      if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // A last line without an ending is kept; an ending at the very end adds no empty line.
  if (start < size) lines.emplace_back(data + start, size - start);
  return lines;
}

// The decimal number at the start of `text` (white space skipped, optional
// sign); `valid` is false when it is out of any sensible range.
juce::int64 LeadingInteger(const juce::String& text, bool& valid) {
  valid = true;
  auto p = text.getCharPointer();
  while (p.isWhitespace()) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (p.getAndAdvance() == '-');
  juce::int64 value = 0;
  while (p.isDigit()) {
    value = value * 10 + (p.getAndAdvance() - '0');
    // Checked after each digit, so the int64 can never overflow: at most it reaches ten times the
    // int maximum plus nine.
    if (value > std::numeric_limits<int>::max()) {
      valid = false;
      return 0;
    }
  }
  // Text without digits gives 0 with `valid` still true.
  return negative ? -value : value;
}

}  // namespace

const char* const UpdaterPackage::TargetFolderPath = "/Updater/CurrentUpdater";

//==============================================================================
juce::String UpdaterPackage::ResourceName(const juce::String& productName, const juce::String& version) {
  // For example ("Box", "1.2.3") gives "Box_1_2_3_zip".
  return productName + "_" + version.replaceCharacter('.', '_') + "_zip";
}

bool UpdaterPackage::ParseDescription(const juce::MemoryBlock& text, Description& result,
                                      juce::String& reason) {
  // Reset first, so nothing from an earlier call carries over.
  result = Description();
  bool timeInRange = true;
  for (const auto& [data, length] : SplitLines(text)) {
    if (!juce::CharPointer_UTF8::isValidString(data, static_cast<int>(length))) {
      reason = "a line is not text";
      return false;
    }
    const juce::String line = juce::String::fromUTF8(data, static_cast<int>(length));
    // A line that contains VERSION anywhere keeps everything after its first eight characters.
    if (line.contains("VERSION")) {
      result.versionText = line.substring(8);
    } else if (line.contains("TIME_EST")) {
      // "TIME_EST 5 Minutes" gives the text "5 Minutes" and the amount 5. Because "Minute"
      // appears, that becomes 300 seconds.
      result.timeText = line.substring(9);
      const juce::int64 amount = LeadingInteger(result.timeText, timeInRange);
      const juce::int64 seconds = line.contains("Minute") ? amount * 60 : amount;
      // An amount that is out of range, or longer than MaxInstallSeconds, leaves the estimate at
      // 0, which the final check refuses.
      timeInRange = timeInRange && seconds <= MaxInstallSeconds;
      result.timeEstimateSeconds = timeInRange ? static_cast<int>(seconds) : 0;
    } else {
      juce::StringArray tokens;
      // Quotes keep a name with spaces as one token; a line must be exactly a name and a digest.
      tokens.addTokens(line, " \n\r\t", "\"");
      if (tokens.size() != 2 || tokens[1].length() != DigestLength || tokens[0].isEmpty()) {
        reason = "bad line \"" + line + "\"";
        return false;
      }
      // A name listed twice keeps its last digest.
      result.files[tokens[0]] = tokens[1];
    }
  }
  // Only the first failing check gives its reason.
  if (result.versionText.isEmpty()) {
    reason = "no version";
  } else if (result.timeText.isEmpty() || result.timeEstimateSeconds <= 0) {
    // An estimate must be above zero: it sets the install timer and the
    // progress bar's step.
    reason = "no usable time estimate";
  } else if (result.files.empty()) {
    reason = "no files listed";
  } else {
    return true;
  }
  return false;
}

// The two seconds are spread over the whole steps, and pauses under 10 ms are dropped. With 100
// steps each pause is 20 ms; with 400 steps it would be 5 ms, so 0 is returned.
int UpdaterPackage::ValidationPauseMs(juce::uint64 totalBytes) {
  const juce::uint64 steps = totalBytes / StepBytes;
  if (steps == 0) return 0;
  const juce::uint64 pause = 2000 / steps;
  return pause < 10 ? 0 : static_cast<int>(pause);
}

juce::String UpdaterPackage::DestinationPath(const juce::String& entryName) {
  // The part after the last slash: "pkg/app.bin" goes to "/Updater/CurrentUpdater/app.bin", and a
  // folder entry ending in "/" gives an empty name.
  const juce::String baseName = entryName.fromLastOccurrenceOf("/", false, false);
  if (baseName.isEmpty() || baseName == "." || baseName == ".." || baseName.containsChar('\\')) return {};
  return juce::String(TargetFolderPath) + "/" + baseName;
}

bool UpdaterPackage::NameMatches(const juce::String& entryName, const juce::String& listedName) {
  if (listedName.isEmpty()) return false;
  // An exact match or a match on whole trailing components: "x/a.bin" matches "a.bin", but
  // "xa.bin" does not.
  return entryName == listedName || entryName.endsWith("/" + listedName);
}

//==============================================================================
UpdaterPackage::UpdaterPackage(const void* data, size_t size)
    : archive(std::make_unique<juce::ZipFile>(
          new juce::MemoryInputStream(data != nullptr ? data : "", data != nullptr ? size : 0, false),
          true)) {}

juce::Result UpdaterPackage::ReadDescription() {
  // Cleared so that a repeated call starts afresh.
  listedFiles.clear();
  targetFiles.clear();
  totalBytes = 0;

  int descriptionIndex = -1;
  for (int i = 0; i < archive->getNumEntries() && descriptionIndex < 0; ++i) {
    if (archive->getEntry(i)->filename.endsWith(DescriptionFileName)) descriptionIndex = i;
  }
  if (descriptionIndex < 0) return juce::Result::fail("no install.info");
  const juce::ZipFile::ZipEntry* entry = archive->getEntry(descriptionIndex);
  // The size comes from the archive's entry header and is checked before any memory is set aside.
  if (entry->uncompressedSize < 0 || static_cast<juce::uint64>(entry->uncompressedSize) > MaxDescriptionBytes)
    return juce::Result::fail("install.info is too large");
  std::unique_ptr<juce::InputStream> stream(archive->createStreamForEntry(descriptionIndex));
  if (stream == nullptr) return juce::Result::fail("cannot open install.info");
  juce::MemoryBlock text;
  const size_t expected = static_cast<size_t>(entry->uncompressedSize);
  if (expected > 0) {
    // Read in one call; a short read fails.
    text.setSize(expected);
    if (stream->read(text.getData(), static_cast<int>(expected)) != static_cast<int>(expected))
      return juce::Result::fail("cannot read install.info");
  }

  juce::String reason;
  if (!ParseDescription(text, description, reason)) return juce::Result::fail("install.info: " + reason);

  // Each listed name takes the first entry that matches it.
  for (const auto& [name, digest] : description.files) {
    ListedFile listed{name, digest, -1, 0};
    for (int i = 0; i < archive->getNumEntries(); ++i) {
      if (NameMatches(archive->getEntry(i)->filename, name)) {
        listed.entryIndex = i;
        listed.size = archive->getEntry(i)->uncompressedSize;
        break;
      }
    }
    if (listed.entryIndex < 0) return juce::Result::fail("missing listed file " + name);
    if (listed.size < 0) return juce::Result::fail("bad size of " + name);
    totalBytes += static_cast<juce::uint64>(listed.size);
    listedFiles.push_back(listed);
  }
  if (totalBytes == 0) return juce::Result::fail("the listed files are empty");
  // Target files come from every archive entry, not just the listed ones, so install.info and
  // unlisted files are written too.
  return CollectTargetFiles();
}

juce::Result UpdaterPackage::CollectTargetFiles() {
  std::set<juce::String> destinations;
  for (int i = 0; i < archive->getNumEntries(); ++i) {
    const juce::String destination = DestinationPath(archive->getEntry(i)->filename);
    if (destination.isEmpty()) continue;  // a folder entry, or no plain file name
    // Two entries with one name would overwrite each other on the instrument.
    if (!destinations.insert(destination).second)
      return juce::Result::fail("two entries named " + destination.fromLastOccurrenceOf("/", false, false));
    targetFiles.push_back({i, destination});
  }
  return juce::Result::ok();
}

//==============================================================================
UpdaterPackage::Outcome UpdaterPackage::CheckDigests(const Hooks& hooks, juce::String& reason) {
  // One buffer is reused for every step of every file.
  juce::HeapBlock<char> buffer(StepBytes);
  juce::uint64 done = 0;
  for (const ListedFile& listed : listedFiles) {
    if (hooks.shouldStop()) return Outcome::Stopped;
    std::unique_ptr<juce::InputStream> stream(archive->createStreamForEntry(listed.entryIndex));
    if (stream == nullptr) {
      reason = "cannot open " + listed.name;
      return Outcome::Failed;
    }
    md5::MD5_CTX md5;
    md5::MD5_Init(&md5);
    for (juce::int64 remaining = listed.size; remaining > 0;) {
      if (hooks.shouldStop()) return Outcome::Stopped;
      const int step = static_cast<int>(juce::jmin<juce::int64>(remaining, StepBytes));
      if (stream->read(buffer.get(), step) != step) {
        reason = "short read of " + listed.name;
        return Outcome::Failed;
      }
      md5::MD5_Update(&md5, buffer.get(), static_cast<unsigned long>(step));
      remaining -= step;
      done += static_cast<juce::uint64>(step);
      // Cumulative over all listed files, so after the last step it equals totalBytes.
      hooks.progress(done);
      hooks.afterStep();
    }
    unsigned char digest[16];
    md5::MD5_Final(digest, &md5);
    // Listed digests are lowercase; any other text never matches.
    if (juce::String::toHexString(digest, 16, 0) != listed.digest) {
      reason = "digest mismatch of " + listed.name;
      return Outcome::Failed;
    }
  }
  return Outcome::Done;
}

UpdaterPackage::Outcome UpdaterPackage::WriteFiles(const Writer& write, const Hooks& hooks) {
  juce::HeapBlock<char> buffer(StepBytes);
  juce::uint64 done = 0;
  for (const TargetFile& target : targetFiles) {
    std::unique_ptr<juce::InputStream> stream(archive->createStreamForEntry(target.entryIndex));
    if (stream == nullptr) return Outcome::Failed;
    // The size is taken from the entry. Because targets include unlisted entries, progress here
    // can pass totalBytes.
    juce::int64 remaining = archive->getEntry(target.entryIndex)->uncompressedSize;
    std::uint64_t offset = 0;
    // Checked before each step. The check after the loop tells a stop from a finished file, and a
    // stop seen just after a file's last chunk still reports Stopped.
    while (remaining > 0 && !hooks.shouldStop()) {
      const int step = static_cast<int>(juce::jmin<juce::int64>(remaining, StepBytes));
      // A short read or a refused write ends with Failed and gives no reason text.
      if (stream->read(buffer.get(), step) != step) return Outcome::Failed;
      if (!write(target.destination, offset, buffer.get(), static_cast<size_t>(step))) return Outcome::Failed;
      remaining -= step;
      offset += static_cast<std::uint64_t>(step);
      done += static_cast<juce::uint64>(step);
      hooks.progress(done);
    }
    if (hooks.shouldStop()) return Outcome::Stopped;
  }
  return Outcome::Done;
}

}  // namespace Common
}  // namespace Orrery
