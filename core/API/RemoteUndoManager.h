// One undo manager of the instrument, shared by every remote object of one
// client that names its id. It keeps the status the server publishes.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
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
  // The client's live manager of `id`, or a new one (which reads the status
  // once): one per id and client, however many threads ask at once (each
  // asks the server; the manager the client keeps first is the one they are
  // all handed). Each client keeps its own managers, since ids are its
  // instrument's. When its last reference goes, it is deleted on the client
  // thread between notifications (or once that thread has ended), so never
  // during a call of it. Empty when the look-up spanned a reconnect: the
  // manager it made would hear none of the new connection's notices.
  // A manager whose first read got no answer in time keeps the empty status
  // until the client thread has read it again (Client::ReadUndoStatusLater),
  // unless a notice gives it first. Takes the client's directory lock: not
  // to be called under an object's own lock.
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

  // The owed read of the status, on the client thread outside listener
  // calls: false when it got no answer in time (it is still owed). Once
  // answered, the listeners are told a status other than the one kept.
  // Nothing is asked once the status was read or published.
  bool ReadStatusAgain();

  std::int64_t GetId() const { return undoManagerId; }
  // The connection of the client it was made for.
  std::uint64_t GetConnection() const { return connection; }

private:
  // `published`: from the server's notice; otherwise the answer to a read,
  // which a notice that came while it was on its way is newer than. True
  // when the status kept changed.
  bool KeepStatus(const VeskProtocolMessage::UndoStatus& status, bool published);
  // Asks for the status and keeps the answer: false when none came in time;
  // *changed tells whether the status kept changed.
  bool ReadStatus(bool* changed);
  // Whether the status is known (read or published), so that nothing is owed.
  bool StatusKnown() const;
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
  bool statusRead = false;       // a read of it was answered
  // Guards the status above; nothing is taken while it is held.
  mutable std::mutex statusMutex;
};

}  // namespace Orrery
