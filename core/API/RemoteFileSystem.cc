/*
 * Carries each file-system operation to the instrument as one blocking request on the client's
 * file-system service. Paths always go out in Unix form, and most results count as success only
 * when the call answers and reports RESULT_OK. The file listing arrives as a tree of messages and
 * is copied into FileNode trees by a recursive helper. Deadlines are the client's default, except
 * for writes, which use its long deadline, and the system update, which uses a fixed 30 s.
 */
#include "API/RemoteFileSystem.h"

#include "API/Client.h"
#include "API/Message/FileSystemMessages.vrpc.h"
#include "API/StubCall.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;

// Used by TriggerSoftwareUpdate as the updater path.
const char TargetFolderPath[] = "/Updater/CurrentUpdater";

namespace {

// A fixed deadline in milliseconds, used in place of the client's own deadlines.
constexpr int kStartSystemUpdateDeadlineMs = 30000;

// The instrument expects '/' separators whatever the host's own convention.
std::string UnixPath(const Poco::Path& path) { return path.toString(Poco::Path::PATH_UNIX); }

// One call of the file-system service: false on a transport error, with the
// response left as the call made it.
template <typename Request, typename Response>
bool Call(Client* client,
          void (VPM::FileSystemService_Stub::*method)(const Request&, Response*, std::int64_t),
          const Request& request, Response* response, int deadline) {
  return CallStub(client->GetFileSystemService(), method, request, response, deadline);
}

}  // namespace

Poco::Path RemoteFileSystem::GetExternalRootPath() const {
  VPM::GetExternalRootPathRequest request;
  VPM::GetExternalRootPathResponse response;
  // A transport failure and a non-OK result both give the same empty path.
  if (!Call(client, &VPM::FileSystemService_Stub::GetExternalRootPath, request, &response,
            client->GetDefaultDeadline()) ||
      response.result() != VPM::RESULT_OK)
    return Poco::Path();
  // The Poco::Path constructor can throw on text it cannot parse; that also ends as an empty path.
  try {
    return Poco::Path(response.root_path(), Poco::Path::PATH_UNIX);
  } catch (const std::exception&) {
    return Poco::Path();
  }
}

bool RemoteFileSystem::GetFileList(const Poco::Path& folder, std::vector<FileNode>& out, bool recurse) {
  VPM::GetFileListRequest request;
  VPM::GetFileListResponse response;
  // Converted to Unix form before it is sent.
  request.set_folder_path(UnixPath(folder));
  request.set_recurse_directories(recurse);
  if (!Call(client, &VPM::FileSystemService_Stub::GetFileList, request, &response,
            client->GetDefaultDeadline()) ||
      response.result() != VPM::RESULT_OK)
    return false;
  // Entries already in `out` stay; on failure nothing is appended, because the loop is only
  // reached after RESULT_OK.
  for (const VPM::GetFileListResponse_FileNode& node : response.file_node()) {
    out.emplace_back();
    // Filled in place at the back of `out`, so no finished tree is copied.
    BuildFileNodeList(out.back(), node);
  }
  return true;
}

// Recursion goes as deep as the tree the server sent. Children keep the server's order.
void RemoteFileSystem::BuildFileNodeList(FileNode& node, const VPM::GetFileListResponse_FileNode& message) {
  node.name = message.name();
  node.isFolder = message.is_folder();
  // A node with no child nodes keeps an empty children vector, whether or not it is a folder.
  for (const VPM::GetFileListResponse_FileNode& child : message.child_node()) {
    node.children.emplace_back();
    BuildFileNodeList(node.children.back(), child);
  }
}

bool RemoteFileSystem::Synchronize() {
  VPM::SynchronizeRequest request;
  VPM::SynchronizeResponse response;
  return Call(client, &VPM::FileSystemService_Stub::Synchronize, request, &response,
              client->GetDefaultDeadline()) &&
         response.result() == VPM::RESULT_OK;
}

// Not part of FileSystemBase; reachable only through a RemoteFileSystem.
bool RemoteFileSystem::WriteGlobalSettings() {
  VPM::WriteGlobalSettingsRequest request;
  VPM::WriteGlobalSettingsResponse response;
  return Call(client, &VPM::FileSystemService_Stub::WriteGlobalSettings, request, &response,
              client->GetDefaultDeadline()) &&
         response.result() == VPM::RESULT_OK;
}

bool RemoteFileSystem::WriteFile(const Poco::Path& path, std::uint64_t offset, const std::string& bytes) {
  VPM::WriteFileRequest request;
  VPM::WriteFileResponse response;
  request.set_file_path(UnixPath(path));
  request.set_file_offset_bytes(offset);
  request.set_buffer(bytes);
  // The long deadline suits large buffers. The offset lets a file be written in pieces across
  // several calls.
  return Call(client, &VPM::FileSystemService_Stub::WriteFile, request, &response,
              client->GetLongDeadline()) &&
         response.result() == VPM::RESULT_OK;
}

bool RemoteFileSystem::DeleteFile(const Poco::Path& path, bool recursive) {
  VPM::DeleteFileRequest request;
  VPM::DeleteFileResponse response;
  request.set_file_path(UnixPath(path));
  request.set_recursive(recursive);
  return Call(client, &VPM::FileSystemService_Stub::DeleteFile, request, &response,
              client->GetDefaultDeadline()) &&
         response.result() == VPM::RESULT_OK;
}

bool RemoteFileSystem::StartSystemUpdate(const Poco::Path& updaterPath, std::string* resultText) {
  VPM::StartSystemUpdateRequest request;
  VPM::StartSystemUpdateResponse response;
  request.set_updater_path(UnixPath(updaterPath));
  // The fixed 30 s deadline applies regardless of the client's own deadlines.
  if (!Call(client, &VPM::FileSystemService_Stub::StartSystemUpdate, request, &response,
            kStartSystemUpdateDeadlineMs))
    return false;
  // Written whenever the call was answered, even when the result is not OK, so the caller can show
  // the server's reason.
  if (resultText != nullptr) *resultText = response.result_string();
  return response.result() == VPM::RESULT_OK;
}

bool RemoteFileSystem::TriggerSoftwareUpdate(std::string* resultText) {
  // The path is parsed as Unix text, so it is sent unchanged.
  return StartSystemUpdate(Poco::Path(TargetFolderPath, Poco::Path::PATH_UNIX), resultText);
}

bool RemoteFileSystem::GetCalibrationData(std::string* out) {
  VPM::GetCalibrationDataRequest request;
  VPM::GetCalibrationDataResponse response;
  if (!Call(client, &VPM::FileSystemService_Stub::GetCalibrationData, request, &response,
            client->GetDefaultDeadline()))
    return false;
  // As with the update text, the data is copied out whenever an answer came, including a failed
  // result.
  if (out != nullptr) *out = response.calibration_data();
  return response.result() == VPM::RESULT_OK;
}

bool RemoteFileSystem::SetCalibrationData(const std::string& data) {
  VPM::SetCalibrationDataRequest request;
  VPM::SetCalibrationDataResponse response;
  request.set_calibration_data(data);
  return Call(client, &VPM::FileSystemService_Stub::SetCalibrationData, request, &response,
              client->GetDefaultDeadline()) &&
         response.result() == VPM::RESULT_OK;
}

bool RemoteFileSystem::GetAvailableUserStorageSpace(int deviceIndex, std::int64_t* out) {
  VPM::GetAvailableUserStorageSpaceRequest request;
  VPM::GetAvailableUserStorageSpaceResponse response;
  request.set_device_index(deviceIndex);
  if (!Call(client, &VPM::FileSystemService_Stub::GetAvailableUserStorageSpace, request, &response,
            client->GetDefaultDeadline()) ||
      response.result() != VPM::RESULT_OK)
    return false;
  // Unlike calibration data, the space is reported only after RESULT_OK; on any failure `out` is
  // untouched.
  if (out != nullptr) *out = response.available_space_bytes();
  return true;
}

}  // namespace Orrery
