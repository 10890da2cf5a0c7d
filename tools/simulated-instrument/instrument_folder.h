// The simulated instrument's file system: one folder on the host that stands
// for the instrument's whole storage. Every path a client sends is a Unix-style
// path inside that folder; nothing a client sends can reach outside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "API/Message/FileSystemMessages.pb.h"
#include "API/Message/QueryResult.pb.h"

namespace Orrery::Simulator {

// What a file operation reports: the instrument's result code and, for the
// log, why it was refused.
struct FolderResult {
  VeskProtocolMessage::QueryResult result = VeskProtocolMessage::RESULT_OK;
  std::string detail;

  bool ok() const { return result == VeskProtocolMessage::RESULT_OK; }
};

// A file opened for reading inside the folder; closes itself.
class ReadableFile {
public:
  ReadableFile() = default;
  explicit ReadableFile(int fd) : fd_(fd) {}
  ~ReadableFile();
  ReadableFile(ReadableFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Reads up to `size` bytes; 0 at the end, -1 on error.
  long Read(char* buffer, std::size_t size);

private:
  int fd_ = -1;
};

class InstrumentFolder {
public:
  // Largest file a client may write: the client's own offsets are 32-bit.
  static constexpr std::uint64_t kMaxFileSize = (std::uint64_t{1} << 31) - 1;
  // Deepest folder nesting that deletion and listing descend into.
  static constexpr int kMaxDepth = 64;

  // Creates the folder (and its parents) when missing; throws
  // std::runtime_error when it cannot be made or opened.
  explicit InstrumentFolder(std::string root);
  ~InstrumentFolder();
  InstrumentFolder(const InstrumentFolder&) = delete;
  InstrumentFolder& operator=(const InstrumentFolder&) = delete;

  const std::string& Root() const { return root_; }

  // Splits an instrument path into its components. "/" and empty components
  // are separators only; "." and ".." and NUL bytes make the path invalid
  // (false). The folder itself has no components.
  static bool SplitPath(const std::string& path, std::vector<std::string>* components);

  // Deletes a file, or a folder (with everything in it when `recursive`).
  // Symbolic links inside a deleted folder are removed, never followed.
  FolderResult Delete(const std::string& path, bool recursive) const;

  // Writes `bytes` at `offset`, creating the file and any missing folders.
  // Paths of more than kMaxDepth components and files with more than one
  // link are refused.
  // A write at offset 0 starts the file anew; an offset beyond the file's
  // current end is refused, so chunks must come in order.
  FolderResult Write(const std::string& path, std::uint64_t offset, const std::string& bytes) const;

  // Opens a regular file for reading.
  FolderResult Open(const std::string& path, ReadableFile* file) const;

  // Lists a folder (sorted by name); symbolic links are left out.
  FolderResult List(
      const std::string& path, bool recurse,
      google::protobuf::RepeatedPtrField<VeskProtocolMessage::GetFileListResponse_FileNode>* nodes) const;

  // Free bytes of the host file system that holds the folder.
  FolderResult AvailableSpace(std::int64_t* bytes) const;

private:
  // Opens the folder that holds the last component, walking (and when
  // `create`, making) every folder on the way without following links.
  // Returns the folder's descriptor (caller closes) or -1 with *result set.
  int OpenParent(const std::vector<std::string>& components, bool create, FolderResult* result) const;
  int OpenFolder(const std::vector<std::string>& components, FolderResult* result) const;
  // Walks the first `count` components from the root: the one walk behind both.
  int Walk(const std::vector<std::string>& components, std::size_t count, bool create,
           FolderResult* result) const;

  std::string root_;
  int root_fd_ = -1;
};

}  // namespace Orrery::Simulator
