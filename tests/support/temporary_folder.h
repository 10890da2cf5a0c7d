#pragma once

#include <filesystem>
#include <string>

namespace Orrery::Test {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes.
class TemporaryFolder {
public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes a file below the folder (creating parent folders) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& contents) const;
  // Reads a whole file below the folder; empty when it does not exist.
  std::string read(const std::string& relative) const;

private:
  std::filesystem::path path_;
};

}  // namespace Orrery::Test
