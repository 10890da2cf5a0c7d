#include "API/RemoteUndoManager.h"

#include <utility>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/Message/UndoMessages.vrpc.h"
#include "API/StubCall.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;

namespace {

// Every undo call waits at most the client's ordinary deadline: an instrument
// that restarts must not hold the asking thread for ever.
template <typename Request, typename Response>
bool Call(Client* client, void (VPM::UndoService_Stub::*method)(const Request&, Response*, std::int64_t),
          const Request& request, Response* response) {
  return CallStub(client->GetUndoService(), method, request, response, client->GetDefaultDeadline());
}

}  // namespace

boost::shared_ptr<RemoteUndoManager> RemoteUndoManager::GetRemoteUndoManager(Client* client,
                                                                             std::int64_t id) {
  if (boost::shared_ptr<RemoteUndoManager> alive = client->FindUndoManager(id)) return alive;
  // Deleted on the client thread, never by the holder that let it go: that
  // may be inside a listener call, where its removal does not wait for the
  // client thread's call of it.
  boost::shared_ptr<RemoteUndoManager> manager(
      new RemoteUndoManager(client, id),
      [client](RemoteUndoManager* going) { client->DeleteLater([going] { delete going; }); });
  boost::shared_ptr<RemoteUndoManager> kept = client->KeepOrTakeUndoManager(std::move(manager));
  // No answer in time says nothing of the status: the one kept (this one or
  // another thread's) is read again until it is known, not left empty.
  if (kept && !kept->StatusKnown()) client->ReadUndoStatusLater(id);
  return kept;
}

RemoteUndoManager::RemoteUndoManager(Client* client, std::int64_t id)
    : client(client), connection(client->GetConnectionCount()), undoManagerId(id) {
  // Listening before asking, so that no change published meanwhile is lost.
  client->AddServerMessageListener(static_cast<std::uint64_t>(id), this);
  bool changed = false;
  ReadStatus(&changed);
}

RemoteUndoManager::~RemoteUndoManager() {
  // Only this manager's own entry: a newer manager of the same id may have
  // taken it.
  client->RemoveUndoManagerFromMap(undoManagerId, this);
  client->RemoveServerMessageListener(static_cast<std::uint64_t>(undoManagerId), this);
}

bool RemoteUndoManager::KeepStatus(const VPM::UndoStatus& status, bool published) {
  std::lock_guard<std::mutex> lock(statusMutex);
  if (!published && statusPublished) return false;
  statusPublished = statusPublished || published;
  const bool changed = canUndo != status.can_undo() || undoDescription != status.undo_description() ||
                       canRedo != status.can_redo() || redoDescription != status.redo_description() ||
                       dirty != status.is_dirty();
  canUndo = status.can_undo();
  undoDescription = status.undo_description();
  canRedo = status.can_redo();
  redoDescription = status.redo_description();
  dirty = status.is_dirty();
  return changed;
}

bool RemoteUndoManager::ReadStatus(bool* changed) {
  VPM::GetStatusRequest request;
  VPM::GetStatusResponse response;
  request.set_undo_manager_id(undoManagerId);
  if (!Call(client, &VPM::UndoService_Stub::GetStatus, request, &response)) {
    // This read's own silence: one another thread made says nothing of it.
    client->NoAnswerHeard();
    return false;
  }
  // Another result is an answer too: the instrument has no status to give,
  // and the empty one stays.
  *changed = response.result() == VPM::RESULT_OK && KeepStatus(response.status(), false);
  std::lock_guard<std::mutex> lock(statusMutex);
  statusRead = true;
  return true;
}

bool RemoteUndoManager::StatusKnown() const {
  std::lock_guard<std::mutex> lock(statusMutex);
  return statusRead || statusPublished;
}

bool RemoteUndoManager::ReadStatusAgain() {
  if (StatusKnown()) return true;
  bool changed = false;
  if (!ReadStatus(&changed)) return false;
  // Its listeners have heard nothing of the status it had kept empty.
  if (changed) SendChangeMessage();
  return true;
}

void RemoteUndoManager::ClearUndoHistory() {
  VPM::ClearUndoHistoryRequest request;
  VPM::ClearUndoHistoryResponse response;
  request.set_undo_manager_id(undoManagerId);
  Call(client, &VPM::UndoService_Stub::ClearUndoHistory, request, &response);
}

void RemoteUndoManager::BeginNewTransaction(const std::string& name) {
  VPM::BeginNewTransactionRequest request;
  VPM::BeginNewTransactionResponse response;
  request.set_undo_manager_id(undoManagerId);
  request.set_action_name(name);
  Call(client, &VPM::UndoService_Stub::BeginNewTransaction, request, &response);
}

bool RemoteUndoManager::CallUndo(bool currentTransactionOnly) {
  VPM::UndoRequest request;
  VPM::UndoResponse response;
  request.set_undo_manager_id(undoManagerId);
  request.set_current_transaction_only(currentTransactionOnly);
  const Client::ValueCall call(client);
  return Call(client, &VPM::UndoService_Stub::Undo, request, &response) &&
         response.result() == VPM::RESULT_OK;
}

bool RemoteUndoManager::Undo() { return CallUndo(false); }
bool RemoteUndoManager::UndoCurrentTransactionOnly() { return CallUndo(true); }

bool RemoteUndoManager::Redo() {
  VPM::RedoRequest request;
  VPM::RedoResponse response;
  request.set_undo_manager_id(undoManagerId);
  const Client::ValueCall call(client);
  return Call(client, &VPM::UndoService_Stub::Redo, request, &response) &&
         response.result() == VPM::RESULT_OK;
}

void RemoteUndoManager::ClearFutureTransactions() {
  VPM::ClearFutureTransactionsRequest request;
  VPM::ClearFutureTransactionsResponse response;
  request.set_undo_manager_id(undoManagerId);
  Call(client, &VPM::UndoService_Stub::ClearFutureTransactions, request, &response);
}

bool RemoteUndoManager::CanUndo() const {
  std::lock_guard<std::mutex> lock(statusMutex);
  return canUndo;
}

std::string RemoteUndoManager::GetUndoDescription() const {
  std::lock_guard<std::mutex> lock(statusMutex);
  return undoDescription;
}

bool RemoteUndoManager::CanRedo() const {
  std::lock_guard<std::mutex> lock(statusMutex);
  return canRedo;
}

std::string RemoteUndoManager::GetRedoDescription() const {
  std::lock_guard<std::mutex> lock(statusMutex);
  return redoDescription;
}

bool RemoteUndoManager::IsDirty() const {
  std::lock_guard<std::mutex> lock(statusMutex);
  return dirty;
}

void RemoteUndoManager::SetDirty() {
  std::lock_guard<std::mutex> lock(statusMutex);
  dirty = true;
}

void RemoteUndoManager::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  if (message.server_message_type_case() != VPM::ServerPublishMessage::kUndoStatusChanged) return;
  KeepStatus(message.undo_status_changed().status(), true);
  // A listener that lets go of the last reference here only queues the
  // manager's deletion, which runs after this call.
  SendChangeMessage();
}

}  // namespace Orrery
