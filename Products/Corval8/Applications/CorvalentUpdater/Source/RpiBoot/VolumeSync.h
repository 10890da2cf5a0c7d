#pragma once

#include <string>

namespace RpiBoot {

// Writes everything cached for the file system that holds path to its
// device; false with a description in error when that fails.
bool SyncVolume(const std::string& path, std::string& error);

}  // namespace RpiBoot
