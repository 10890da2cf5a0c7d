// The instrument's file system as the SDK offers it.
#pragma once

#include <Poco/Path.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Orrery {

// One entry of a file listing; children in the server's order.
struct FileNode {
  std::string name;
  bool isFolder = false;
  std::vector<FileNode> children;
};

class FileSystemBase {
public:
  virtual ~FileSystemBase() = default;

  virtual Poco::Path GetExternalRootPath() const = 0;
  virtual bool GetFileList(const Poco::Path& folder, std::vector<FileNode>& out, bool recurse) = 0;
  virtual bool Synchronize() = 0;
  virtual bool WriteFile(const Poco::Path& path, std::uint64_t offset, const std::string& bytes) = 0;
  virtual bool DeleteFile(const Poco::Path& path, bool recursive) = 0;
  virtual bool StartSystemUpdate(const Poco::Path& updaterPath, std::string* resultText) = 0;
  virtual bool GetCalibrationData(std::string* out) = 0;
  virtual bool SetCalibrationData(const std::string& data) = 0;
  virtual bool GetAvailableUserStorageSpace(int deviceIndex, std::int64_t* out) = 0;
};

}  // namespace Orrery
