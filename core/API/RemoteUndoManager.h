// One undo manager of the instrument, shared by every remote object that names
// its id. It keeps the status the server publishes.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "API/ServerMessageListener.h"
#include "API/UndoManagerBase.h"

namespace VeskProtocolMessage {
class UndoStatus;
}

namespace Orrery {

class Client;

class RemoteUndoManager : public UndoManagerBase, public ServerMessageListener {
public:
  // The live manager of `id`, or a new one (which reads the status once).
  // When its last reference goes, it is deleted on the client thread between
  // notifications (or once that thread has ended), so never during a call of
  // it.
  static boost::shared_ptr<RemoteUndoManager> GetRemoteUndoManager(Client* client, std::int64_t id);

  RemoteUndoManager(Client* client, std::int64_t id);
  ~RemoteUndoManager() override;

  void ClearUndoHistory() override;
  void BeginNewTransaction(const std::string& name) override;
  bool CanUndo() const override;
  std::string GetUndoDescription() const override;
  bool Undo() override;
  bool UndoCurrentTransactionOnly() override;
  bool CanRedo() const override;
  std::string GetRedoDescription() const override;
  bool Redo() override;
  void ClearFutureTransactions() override;
  bool IsDirty() const override;
  void SetDirty() override;

  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage& message) override;

  std::int64_t GetId() const { return undoManagerId; }

private:
  // `published`: from the server's notice; otherwise the answer to the first
  // read, which a notice that came while it was on its way is newer than.
  void KeepStatus(const VeskProtocolMessage::UndoStatus& status, bool published);
  bool CallUndo(bool currentTransactionOnly);

  Client* client;
  std::uint64_t connection;  // the client's connection it was made for
  std::int64_t undoManagerId;
  bool canUndo = false;
  std::string undoDescription;
  bool canRedo = false;
  std::string redoDescription;
  bool dirty = false;
  bool statusPublished = false;  // a notice has set the status
  // Guards the status above; nothing is taken while it is held.
  mutable std::mutex statusMutex;

  static std::map<std::int64_t, boost::weak_ptr<RemoteUndoManager>> sUndoManagerMap;
  // Guards sUndoManagerMap. Nothing else is taken while it is held, and no
  // manager is let go of under it: a manager's destructor takes it.
  static std::mutex sUndoManagerMapMutex;
};

}  // namespace Orrery
