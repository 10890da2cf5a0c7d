#include "BootVolumeWriter.h"

#include "RpiBoot/LinkFreePath.h"
#include "RpiBoot/VolumeSync.h"

#include <cstring>
#include <memory>

namespace RpiBoot {

namespace {
// Fills the buffer unless the stream ends first (a decompressing stream may
// hand out less than asked for at a time); the count read.
int ReadFully(juce::InputStream& stream, char* buffer, int wanted) {
  int total = 0;
  while (total < wanted) {
    const int got = stream.read(buffer + total, wanted - total);
    if (got <= 0) break;
    total += got;
  }
  return total;
}

// Whether the file holds exactly the bytes of expected (read to its end).
bool SameContents(juce::InputStream& expected, const juce::File& file) {
  juce::FileInputStream actual(file);
  if (actual.failedToOpen()) return false;
  constexpr int kChunk = 1 << 16;
  juce::HeapBlock<char> a(kChunk), b(kChunk);
  for (;;) {
    const int gotExpected = ReadFully(expected, a, kChunk);
    const int gotActual = ReadFully(actual, b, kChunk);
    if (gotExpected != gotActual || std::memcmp(a, b, static_cast<size_t>(gotExpected)) != 0) return false;
    if (gotExpected < kChunk) return true;
  }
}

// An entry's path below the volume, with the separators the unpacker uses.
juce::String EntryPath(const juce::ZipFile::ZipEntry& entry) {
  return entry.filename.replaceCharacter('\\', '/');
}

// The Unix file type that an archive made on Unix keeps in the high 16 bits
// of an entry's external attributes.
bool IsSymbolicLinkEntry(const juce::ZipFile::ZipEntry& entry) {
  constexpr uint32_t kFileTypeMask = 0170000, kSymbolicLink = 0120000;
  return ((entry.externalFileAttributes >> 16) & kFileTypeMask) == kSymbolicLink;
}

juce::Result Sync(const juce::File& volume) {
  std::string error;
  if (SyncVolume(volume.getFullPathName().toStdString(), error)) return juce::Result::ok();
  return juce::Result::fail("Internal Error. The files could not be written to the disk: " +
                            juce::String(error));
}
}  // namespace

juce::Result WriteUpdaterBootFiles(const juce::File& volume, EmbeddedData scriptExecuteImage,
                                   EmbeddedData bootConfig) {
  const struct {
    const char* name;
    EmbeddedData contents;
  } files[] = {{"/scriptexecute.img", scriptExecuteImage}, {"/config.txt", bootConfig}};

  for (const auto& file : files) {
    const juce::File target(volume.getFullPathName() + file.name);
    // replaceWithData does not report a short write (a full disk), so the
    // file is read back and compared as well.
    juce::MemoryInputStream expected(file.contents.data, file.contents.size, false);
    if (!target.replaceWithData(file.contents.data, file.contents.size) || !SameContents(expected, target))
      return juce::Result::fail("Internal Error. Unable to write " + target.getFullPathName() + ".");
  }
  return Sync(volume);
}

juce::Result RestoreBootPartition(const juce::File& volume, EmbeddedData archive) {
  juce::MemoryInputStream stream(archive.data, archive.size, false);
  juce::ZipFile zip(stream);
  if (zip.getNumEntries() == 0)
    return juce::Result::fail("Internal Error. The boot-partition archive is damaged.");
  // A link entry would let the entries after it write wherever it points.
  for (int i = 0; i < zip.getNumEntries(); ++i)
    if (IsSymbolicLinkEntry(*zip.getEntry(i)))
      return juce::Result::fail("Internal Error. The boot-partition archive holds a symbolic link, " +
                                zip.getEntry(i)->filename + ". Nothing was written.");

  for (int i = 0; i < zip.getNumEntries(); ++i) {
    // The unpacker deletes an existing target before it looks for links on
    // the way to it, so a link already on the volume is refused first.
    const juce::File target = volume.getChildFile(EntryPath(*zip.getEntry(i)));
    std::string problem;
    // The unpacker itself refuses entries that would land outside the volume.
    if (target.isAChildOf(volume) &&
        !IsLinkFreePath(volume.getFullPathName().toStdString(),
                        target.getRelativePathFrom(volume).toStdString(), problem))
      return juce::Result::fail("Internal Error. Refused to write to the boot volume: " +
                                juce::String(problem) + ". Nothing was written through it.");
    const juce::Result unpacked =
        zip.uncompressEntry(i, volume, juce::ZipFile::OverwriteFiles::yes, juce::ZipFile::FollowSymlinks::no);
    if (unpacked.failed()) return unpacked;
  }

  // The unpacker does not see a short write either: compare every file.
  for (int i = 0; i < zip.getNumEntries(); ++i) {
    const juce::ZipFile::ZipEntry* entry = zip.getEntry(i);
    const juce::String name = EntryPath(*entry);
    if (name.isEmpty() || name.endsWithChar('/')) continue;
    std::unique_ptr<juce::InputStream> expected(zip.createStreamForEntry(i));
    const juce::File target = volume.getChildFile(name);
    if (expected == nullptr || !SameContents(*expected, target))
      return juce::Result::fail("Internal Error. Unable to write " + target.getFullPathName() + ".");
  }
  return Sync(volume);
}

}  // namespace RpiBoot
