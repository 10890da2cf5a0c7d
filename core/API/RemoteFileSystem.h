// The instrument's file-system service: each operation is one remote call,
// its outcome a bool (true only for RESULT_OK); no transport error escapes.
#pragma once

#include "API/FileSystemBase.h"

namespace VeskProtocolMessage {
class GetFileListResponse_FileNode;
}

namespace Orrery {

class Client;

// The folder on the instrument that the updater is written to and started from.
extern const char TargetFolderPath[];

class RemoteFileSystem : public FileSystemBase {
public:
  explicit RemoteFileSystem(Client* client) : client(client) {}

  // Empty when the call fails.
  Poco::Path GetExternalRootPath() const override;
  // Appends to `out` (which is not cleared) on success.
  bool GetFileList(const Poco::Path& folder, std::vector<FileNode>& out, bool recurse) override;
  bool Synchronize() override;
  // One call with the client's long deadline.
  bool WriteFile(const Poco::Path& path, std::uint64_t offset, const std::string& bytes) override;
  bool DeleteFile(const Poco::Path& path, bool recursive) override;
  // Deadline 30 s; the server's text is handed back whatever the result (but
  // left alone when the call itself failed).
  bool StartSystemUpdate(const Poco::Path& updaterPath, std::string* resultText) override;
  bool GetCalibrationData(std::string* out) override;
  bool SetCalibrationData(const std::string& data) override;
  bool GetAvailableUserStorageSpace(int deviceIndex, std::int64_t* out) override;

  bool WriteGlobalSettings();
  // Starts the system update from TargetFolderPath.
  bool TriggerSoftwareUpdate(std::string* resultText);

  static void BuildFileNodeList(FileNode& node,
                                const VeskProtocolMessage::GetFileListResponse_FileNode& message);

private:
  Client* client;
};

}  // namespace Orrery
