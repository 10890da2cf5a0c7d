#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace RpiBoot {

// Bytes held in the application.
struct EmbeddedData {
  const void* data = nullptr;
  size_t size = 0;
};

// Writes "scriptexecute.img" and "config.txt" at the root of the volume,
// each replaced whole, reads both back and compares them, and syncs the
// volume. The failure text says which file could not be written.
juce::Result WriteUpdaterBootFiles(const juce::File& volume, EmbeddedData scriptExecuteImage,
                                   EmbeddedData bootConfig);

// Unpacks the boot-partition archive over the volume (existing files are
// replaced; no entry may land outside the volume, and neither an archive that
// holds a symbolic link nor a link on the way to an entry is followed),
// reads every unpacked file back and compares it with its entry, and syncs
// the volume. The failure text is the unpacker's, or says which link was
// refused or which file differs.
juce::Result RestoreBootPartition(const juce::File& volume, EmbeddedData archive);

}  // namespace RpiBoot
