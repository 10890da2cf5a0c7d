/*
 * Serves an instrument's storage out of one host folder while keeping every operation inside it.
 * SplitPath turns a path into components and refuses "." and "..", and Walk then descends from a
 * descriptor on the root with one openat per component and O_NOFOLLOW, so neither a parent
 * reference nor a symbolic link on the way can leave the folder. Delete, Write, Open and List each
 * get the folder holding the last component (or the folder itself) that way and act on the name
 * relative to that descriptor. Every refusal comes back as a FolderResult pairing an instrument
 * result code with a text for the log, and descriptors are closed through FdCloser or ReadableFile
 * on each return.
 */
#include "instrument_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace Orrery::Simulator {

using VeskProtocolMessage::QueryResult;

namespace {

FolderResult Failure(QueryResult result, std::string detail) {
  return FolderResult{result, std::move(detail)};
}

// The error number comes in by value because callers save errno before a close that may overwrite
// it.
FolderResult IoFailure(const std::string& what, int error) {
  // ELOOP is what O_NOFOLLOW reports for a symbolic link.
  if (error == ELOOP)
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, what + ": symbolic link refused");
  return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, what + ": " + std::strerror(error));
}

// Closes the descriptor when it leaves scope, so early returns cannot leak it; a negative
// descriptor is left alone.
class FdCloser {
public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

private:
  int fd_;
};

// Folders are opened read-only and only as real folders: O_NOFOLLOW makes a link fail with ELOOP
// and O_DIRECTORY makes a regular file fail, instead of either being opened.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes `name` below `parent_fd`: a folder with its contents, anything else
// (symbolic links included) as the entry itself.
FolderResult RemoveEntry(int parent_fd, const std::string& name, bool recursive, int depth) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW reports a link as the link itself, so a link to a folder takes the unlink
  // branch and its target is never touched.
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return IoFailure(name, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd, name.c_str(), 0) != 0) return IoFailure(name, errno);
    return {};
  }
  if (recursive) {
    // depth counts folder levels below the one named in Delete; at kMaxDepth the removal stops
    // with an error before opening anything, which bounds the recursion.
    if (depth >= InstrumentFolder::kMaxDepth) {
      return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, name + ": folders nested too deep");
    }
    const int fd = ::openat(parent_fd, name.c_str(), kFolderFlags);
    if (fd < 0) return IoFailure(name, errno);
    // fdopendir takes over fd when it succeeds, so only its failure path closes fd by hand.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int error = errno;
      ::close(fd);
      return IoFailure(name, error);
    }
    // All names are gathered before anything is removed, so the readdir loop never runs while
    // entries of the same folder are being deleted.
    std::vector<std::string> children;
    while (dirent* entry = ::readdir(dir)) {
      const std::string child = entry->d_name;
      if (child != "." && child != "..") children.push_back(child);
    }
    FolderResult result;
    for (const std::string& child : children) {
      // The open stream's descriptor is the parent for every child, so children are found relative
      // to this folder and never by a path string.
      result = RemoveEntry(::dirfd(dir), child, true, depth + 1);
      if (!result.ok()) break;
    }
    ::closedir(dir);
    // The stream is closed before the failure returns, so a child that cannot be removed leaves
    // the folder partly emptied but no descriptor open.
    if (!result.ok()) return result;
  }
  // AT_REMOVEDIR removes only an empty folder, so a non-recursive delete of a folder with contents
  // fails here with the system's error.
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0) return IoFailure(name, errno);
  return {};
}

FolderResult ListFolder(
    int fd, bool recurse, int depth,
    google::protobuf::RepeatedPtrField<VeskProtocolMessage::GetFileListResponse_FileNode>* nodes) {
  // The caller keeps fd, and closedir would close the descriptor behind the stream, so the stream
  // is built on a duplicate.
  const int own_fd = ::dup(fd);
  if (own_fd < 0) return IoFailure("list", errno);
  DIR* dir = ::fdopendir(own_fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(own_fd);
    return IoFailure("list", error);
  }
  ::rewinddir(dir);
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that vanished after readdir is skipped; only folders and regular files are kept, so
    // links, FIFOs and devices never appear.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      entries.emplace_back(name, true);
    } else if (S_ISREG(st.st_mode)) {
      entries.emplace_back(name, false);
    }
  }
  ::closedir(dir);
  // Pairs sort by name first, so listings come out in one fixed order whatever order the host
  // folder returns.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, is_folder] : entries) {
    VeskProtocolMessage::GetFileListResponse_FileNode* node = nodes->Add();
    node->set_name(name);
    node->set_is_folder(is_folder);
    // Children are listed only while depth + 1 stays below kMaxDepth, so a deeper folder appears
    // without child nodes; one that can no longer be opened as a folder is listed without children
    // instead of failing the listing.
    if (is_folder && recurse && depth + 1 < InstrumentFolder::kMaxDepth) {
      const int child_fd = ::openat(fd, name.c_str(), kFolderFlags);
      if (child_fd < 0) continue;
      FdCloser closer(child_fd);
      FolderResult result = ListFolder(child_fd, true, depth + 1, node->mutable_child_node());
      if (!result.ok()) return result;
    }
  }
  return {};
}

}  // namespace

//==============================================================================
ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Reads cut short by a signal are retried; any other result, 0 at the end included, is returned as
// it is.
long ReadableFile::Read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

//==============================================================================
InstrumentFolder::InstrumentFolder(std::string root) : root_(std::move(root)) {
  std::error_code error;
  // The error code is not checked: if the folder still cannot be opened, the open below throws.
  std::filesystem::create_directories(root_, error);
  // The root itself is opened without O_NOFOLLOW, so the root path may be a link; only what lies
  // below it is walked without following links.
  root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    throw std::runtime_error("cannot open the instrument folder " + root_ + ": " + std::strerror(errno));
  }
}

InstrumentFolder::~InstrumentFolder() {
  if (root_fd_ >= 0) ::close(root_fd_);
}

bool InstrumentFolder::SplitPath(const std::string& path, std::vector<std::string>* components) {
  components->clear();
  // A NUL byte would cut the name short when it is passed on as a C string, so any NUL refuses the
  // whole path.
  if (path.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  // The loop runs until start passes the end, so the text after the last '/' is taken too;
  // "/a//b/" gives "a" and "b", while "" and "/" give no components.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // A dot component refuses the whole path; it is never resolved against the folders around it.
    if (part == "." || part == "..") return false;
    if (!part.empty()) components->push_back(std::move(part));
    start = end + 1;
  }
  return true;
}

int InstrumentFolder::Walk(const std::vector<std::string>& components, std::size_t count, bool create,
                           FolderResult* result) const {
  // Walking on a duplicate lets every step close the previous descriptor without ever closing
  // root_fd_.
  int fd = ::dup(root_fd_);
  if (fd < 0) {
    *result = IoFailure("folder", errno);
    return -1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = components[i];
    // EEXIST is accepted so an existing folder is reused; if that name is a file or a link, the
    // openat below refuses it.
    if (create && ::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
      *result = IoFailure(part, errno);
      ::close(fd);
      return -1;
    }
    const int next = ::openat(fd, part.c_str(), kFolderFlags);
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    if (next < 0) {
      *result = error == ENOENT ? Failure(VeskProtocolMessage::RESULT_NO_OBJECT, part + ": no such folder")
                                : IoFailure(part, error);
      return -1;
    }
    fd = next;
  }
  return fd;
}

int InstrumentFolder::OpenFolder(const std::vector<std::string>& components, FolderResult* result) const {
  return Walk(components, components.size(), false, result);
}

int InstrumentFolder::OpenParent(const std::vector<std::string>& components, bool create,
                                 FolderResult* result) const {
  // With no components (the root) the count is 0, so the root's own duplicate comes back.
  return Walk(components, components.empty() ? 0 : components.size() - 1, create, result);
}

FolderResult InstrumentFolder::Delete(const std::string& path, bool recursive) const {
  std::vector<std::string> components;
  if (!SplitPath(path, &components)) {
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, "path refused: " + path);
  }
  // An empty path names the folder itself, which Delete refuses.
  if (components.empty())
    return Failure(VeskProtocolMessage::RESULT_WRONG_PARAMETER, "the root cannot be deleted");
  FolderResult result;
  const int parent = OpenParent(components, false, &result);
  if (parent < 0) return result;
  FdCloser closer(parent);
  struct stat st;
  // A missing name gives RESULT_NO_OBJECT; a link named directly is refused here, while links
  // inside a deleted folder are removed by RemoveEntry as entries.
  if (::fstatat(parent, components.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Failure(VeskProtocolMessage::RESULT_NO_OBJECT, path + ": no such file")
                           : IoFailure(path, errno);
  }
  if (S_ISLNK(st.st_mode))
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, path + ": symbolic link refused");
  return RemoveEntry(parent, components.back(), recursive, 0);
}

FolderResult InstrumentFolder::Write(const std::string& path, std::uint64_t offset,
                                     const std::string& bytes) const {
  std::vector<std::string> components;
  // A path naming no component is refused, since the root is not a file.
  if (!SplitPath(path, &components) || components.empty()) {
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, "path refused: " + path);
  }
  // Deeper trees could be made but neither listed nor deleted again.
  if (components.size() > static_cast<std::size_t>(kMaxDepth)) {
    return Failure(VeskProtocolMessage::RESULT_WRONG_PARAMETER, "path nested too deep");
  }
  // Checking the offset first and then the room left means offset + size is never computed, so it
  // cannot overflow: an offset of kMaxFileSize - 10 with 11 bytes is refused.
  if (offset > kMaxFileSize || bytes.size() > kMaxFileSize - offset) {
    return Failure(VeskProtocolMessage::RESULT_WRONG_PARAMETER,
                   path + ": write beyond the largest file size");
  }
  FolderResult result;
  // create is true here, so every missing folder on the way is made.
  const int parent = OpenParent(components, true, &result);
  if (parent < 0) return result;
  FdCloser parent_closer(parent);
  // O_NONBLOCK keeps a FIFO planted in the folder from blocking the server.
  const int fd = ::openat(parent, components.back().c_str(),
                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  // A link as last component fails with ELOOP and is reported as a refused symbolic link.
  if (fd < 0) return IoFailure(path, errno);
  FdCloser closer(fd);
  struct stat st;
  // The checks look at the opened descriptor, so they describe the file that will actually be
  // written.
  if (::fstat(fd, &st) != 0) return IoFailure(path, errno);
  if (!S_ISREG(st.st_mode))
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, path + ": not a regular file");
  // A second link may name a file outside the folder.
  if (st.st_nlink > 1)
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, path + ": file with several links refused");
  // An offset equal to the current size appends: a 100-byte file takes a chunk at offset 100 and
  // refuses one at 101.
  if (offset == 0) {
    if (::ftruncate(fd, 0) != 0) return IoFailure(path, errno);
  } else if (offset > static_cast<std::uint64_t>(st.st_size)) {
    return Failure(VeskProtocolMessage::RESULT_WRONG_PARAMETER, path + ": offset " + std::to_string(offset) +
                                                                    " beyond the end (" +
                                                                    std::to_string(st.st_size) + " bytes)");
  }
  std::size_t done = 0;
  // pwrite may write fewer bytes than asked, so the loop continues at offset + done until every
  // byte is written, retrying after a signal.
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return IoFailure(path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FolderResult InstrumentFolder::Open(const std::string& path, ReadableFile* file) const {
  std::vector<std::string> components;
  if (!SplitPath(path, &components) || components.empty()) {
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, "path refused: " + path);
  }
  FolderResult result;
  const int parent = OpenParent(components, false, &result);
  if (parent < 0) return result;
  FdCloser parent_closer(parent);
  // O_NONBLOCK keeps a FIFO from blocking the open; the fstat check below then refuses anything
  // that is not a regular file.
  const int fd = ::openat(parent, components.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return errno == ENOENT ? Failure(VeskProtocolMessage::RESULT_NO_OBJECT, path + ": no such file")
                           : IoFailure(path, errno);
  }
  // Owning fd at once closes it on the failing returns below; only on success is it moved into
  // *file.
  ReadableFile opened(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return IoFailure(path, errno);
  if (!S_ISREG(st.st_mode))
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, path + ": not a regular file");
  *file = std::move(opened);
  return {};
}

FolderResult InstrumentFolder::List(
    const std::string& path, bool recurse,
    google::protobuf::RepeatedPtrField<VeskProtocolMessage::GetFileListResponse_FileNode>* nodes) const {
  std::vector<std::string> components;
  // Unlike Write and Open, an empty path is accepted here and lists the root.
  if (!SplitPath(path, &components)) {
    return Failure(VeskProtocolMessage::RESULT_FILE_IO_ERROR, "path refused: " + path);
  }
  FolderResult result;
  const int fd = OpenFolder(components, &result);
  if (fd < 0) return result;
  FdCloser closer(fd);
  return ListFolder(fd, recurse, 0, nodes);
}

FolderResult InstrumentFolder::AvailableSpace(std::int64_t* bytes) const {
  struct statvfs st;
  if (::fstatvfs(root_fd_, &st) != 0) return IoFailure("storage", errno);
  *bytes = static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
  return {};
}

}  // namespace Orrery::Simulator
