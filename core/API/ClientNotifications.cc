// The client thread: receiving the server's notifications, acting on those
// about the connection and handing the others to their listeners.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "Util/STLHelper.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;

namespace {

constexpr std::chrono::milliseconds kPollTimeout{1000};
// Three heartbeats missed. Measured as time: a signal that cuts a wait short
// must not count as a heartbeat's worth of silence.
constexpr std::chrono::milliseconds kSilenceBeforeClose = 3 * kPollTimeout;

}  // namespace

void Client::Run() {
  clientThread = std::this_thread::get_id();
  threadClosedConnection = false;
  lastHeard = std::chrono::steady_clock::now();
  // A pause of an earlier connection's is not this one's.
  nextOwedRound = {};
  owedRoundWaitingSince = {};
  instrumentSilent = false;
  owedRoundGaveWay = false;
  while (!threadShouldExit) {
    bool goOn = false;
    try {
      goOn = PollServerPublishMessage();
    } catch (const zmq::error_t&) {
      // A socket failure on this thread: nobody else would notice it.
      CloseFromClientThread();
    }
    if (!goOn) break;
  }
  clientThread = std::thread::id();
  std::lock_guard<std::mutex> lock(threadFinishedMutex);
  threadFinished = true;
  threadFinishedChanged.notify_all();
}

bool Client::PollServerPublishMessage() {
  pollItems[0].revents = 0;
  pollItems[1].revents = 0;
  // Never waits past the moment the silence has lasted too long.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastHeard + kSilenceBeforeClose -
                                                                 std::chrono::steady_clock::now());
  // A round that gave way goes on once what waits is handled.
  const long waitMs =
      owedRoundGaveWay ? 0 : std::clamp<long>(static_cast<long>(left.count()), 0, kPollTimeout.count());
  if (zmq_poll(pollItems, 2, waitMs) < 0) {
    if (zmq_errno() != EINTR) {
      CloseFromClientThread();
      return false;
    }
    // An interrupted wait: nothing arrived, and only the time it took counts.
    pollItems[0].revents = 0;
    pollItems[1].revents = 0;
  }
  // Woken: the owner's close is under way on another thread (its own close
  // then returns at once), or a listener asked for a close, made here.
  if (pollItems[1].revents & ZMQ_POLLIN) {
    CloseFromClientThread();
    return false;
  }

  if (pollItems[0].revents & ZMQ_POLLIN) {
    zmq::message_t received;
    zmq::recv_result_t got;
    try {
      got = subscriber->recv(received, zmq::recv_flags::dontwait);
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) {
        CloseFromClientThread();
        return false;
      }
    }
    // Only a message received now is handled; nothing left from before.
    if (got) {
      VPM::ServerPublishMessage message;
      if (message.ParseFromArray(received.data(), static_cast<int>(received.size()))) {
        if (message.server_message_type_case() == VPM::ServerPublishMessage::kServerQuitting) {
          CloseFromClientThread();
          return false;
        }
        HandleServerPublishMessage(message);
        // A listener closed the client from this thread: its sockets are gone.
        if (threadClosedConnection) return false;
      }
    }
    ReadOwed(!NoticeWaiting());
    if (threadClosedConnection) return false;
    DoPendingDeleteObjects();
    // Counted from here: time spent in listeners is no silence of the server.
    lastHeard = std::chrono::steady_clock::now();
    return true;
  }

  if (std::chrono::steady_clock::now() - lastHeard >= kSilenceBeforeClose) {
    CloseFromClientThread();
    return false;
  }
  ReadOwed(true);
  if (threadClosedConnection) return false;
  DoPendingDeleteObjects();
  return true;
}

bool Client::NoticeWaiting() {
  zmq::pollitem_t item = pollItems[0];
  item.revents = 0;
  // A failed look counts as one waiting: the next poll sees the failure.
  return zmq_poll(&item, 1, 0) != 0 && (item.revents & ZMQ_POLLIN) != 0;
}

void Client::HandleServerPublishMessage(const VPM::ServerPublishMessage& message) {
  const uint64_t id = static_cast<uint64_t>(message.object_id());
  switch (message.server_message_type_case()) {
    case VPM::ServerPublishMessage::kServerPing:
    case VPM::ServerPublishMessage::kCheckpoint:
      return;
    default:
      break;
  }
  // Let go of after the lock: proxies that moved, and a child changed inside
  // with its count of refreshes before the notice is told.
  std::vector<Move> moves;
  boost::intrusive_ptr<Object> changedInside;
  unsigned refreshesBefore = 0;
  std::unique_lock<std::recursive_mutex> directoryLock(directoryMutex);
  // A proxy being made hears it from what is kept; a filed one as a listener.
  KeepWhileMaking(message);
  switch (message.server_message_type_case()) {
    case VPM::ServerPublishMessage::kObjectRenamed:
      RenameInDirectory(id, message.object_renamed().name());
      break;
    case VPM::ServerPublishMessage::kObjectDeleted:
      // The id map only; the object's own handling does the rest.
      objectsById.erase(id);
      break;
    case VPM::ServerPublishMessage::kObjectChildChanged: {
      const VPM::NotifyObjectChildChanged& changed = message.object_child_changed();
      const auto old = static_cast<uint64_t>(changed.old_child_object_id());
      UnregisterDescendants(old);
      if (changed.new_child_object_id() != changed.old_child_object_id()) {
        FindMoved(id, {static_cast<uint64_t>(changed.new_child_object_id())}, &moves);
      } else if ((changedInside = ReferenceRegistered(GetObjectWithoutCreating(old)))) {
        refreshesBefore = static_cast<RemoteObject&>(*changedInside).Refreshes();
      }
      break;
    }
    case VPM::ServerPublishMessage::kObjectChildAdded: {
      const auto& added = message.object_child_added().child_object_id();
      FindMoved(id, std::vector<uint64_t>(added.begin(), added.end()), &moves);
      break;
    }
    default:
      break;
  }
  NotifyToListener(message, directoryLock);
  // Once the notice is told: the parent's listeners have heard the child
  // listed, and the child's refresh tells its own.
  for (const Move& move : moves) ApplyMove(move);
  // A child changed inside is refreshed by its parent's proxy as it hears
  // the notice; without one listening (or with a list the notice does not
  // fit), its own proxy would keep the state it had, with what was filed
  // below it forgotten.
  if (changedInside) {
    auto& child = static_cast<RemoteObject&>(*changedInside);
    if (child.Refreshes() == refreshesBefore && !RefreshOwedInstead(child))
      child.InvalidateChildrenAndRefresh();
  }
}

void Client::Owe(const OwedRead& read) {
  // What is owed belongs to the open connection: a close forgets it. One
  // answered with a failure waits for its own turn.
  if (!closed && !failedReads.Queued(read)) owedReads.Push(read);
}

bool Client::Owed(const OwedRead& read) const { return owedReads.Queued(read) || failedReads.Queued(read); }

void Client::ReadChildListLater(uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  Owe({OwedKind::kChildList, id});
}

void Client::RefreshLater(RemoteObject& object) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  // A filed proxy is one of the open connection's: the close unfiles them
  // all under this lock.
  if (Files(object)) Owe({OwedKind::kRefresh, object.GetObjectID()});
}

void Client::CarryPlaceLater(uint64_t id) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  Owe({OwedKind::kPlace, id});
}

void Client::ReadDescriptorLater(uint64_t descriptorId) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  Owe({OwedKind::kDescriptor, descriptorId});
}

void Client::ReadUndoStatusLater(std::int64_t undoManagerId) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  Owe({OwedKind::kUndoStatus, static_cast<uint64_t>(undoManagerId)});
}

void Client::NoAnswerHeard() {
  if (std::this_thread::get_id() != clientThread.load()) return;
  instrumentSilent = true;
  ++unansweredReads;
  // A round right after would wait out the same silence once more.
  nextOwedRound = std::max(nextOwedRound, std::chrono::steady_clock::now() + kPollTimeout);
}

bool Client::RefreshOwedInstead(RemoteObject& object) {
  if (std::this_thread::get_id() != clientThread.load()) return false;
  bool owed = false;
  {
    std::lock_guard<std::recursive_mutex> lock(directoryMutex);
    // One the directory does not file hears its notices all the same: only
    // the silence keeps it from reading, and it is owed nothing.
    owed = Files(object) ? OwedInstead({OwedKind::kRefresh, object.GetObjectID()}) : OwedInstead(nullptr);
  }
  // Not read now, though it may have changed.
  if (owed) object.ValueMayHaveChangedUnheard();
  return owed;
}

bool Client::ReassignmentOwedInstead(RemoteObject& object, uint64_t descriptorId) {
  if (std::this_thread::get_id() != clientThread.load()) return false;
  // A cached one is had without a read.
  if (OnePerId::Find(descriptorCacheMutex, descriptorCache, descriptorId, connectionCount)) return false;
  return RefreshOwedInstead(object);
}

bool Client::ChildListOwedInstead(uint64_t id) { return OwedInstead({OwedKind::kChildList, id}); }

bool Client::DescriptorOwedInstead(uint64_t descriptorId) {
  return OwedInstead({OwedKind::kDescriptor, descriptorId});
}

bool Client::LookUpOwedInstead() { return OwedInstead(nullptr); }

bool Client::OwedInstead(const OwedRead* read) {
  if (std::this_thread::get_id() != clientThread.load() || closed) return false;
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  if (!instrumentSilent && !(read && Owed(*read))) return false;
  if (read) Owe(*read);
  return true;
}

void Client::ReadOwed(bool caughtUp) {
  owedRoundGaveWay = false;
  const auto began = std::chrono::steady_clock::now();
  if (began < nextOwedRound) return;
  // Those owed now, each once: one owed again meanwhile waits for the next
  // round. Those answered with a failure join them once their pause is over.
  std::size_t left = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(directoryMutex);
    if (began >= failedReadsDue) {
      while (const std::optional<OwedRead> failed = failedReads.Pop()) owedReads.Push(*failed);
    }
    left = owedReads.Size();
  }
  if (left == 0) {
    owedRoundWaitingSince = {};
    return;
  }
  const auto bound = std::chrono::milliseconds(std::max(defaultDeadline.load(), 1));
  // Waits for the notices received, a deadline at most.
  if (!caughtUp) {
    if (owedRoundWaitingSince == std::chrono::steady_clock::time_point{}) owedRoundWaitingSince = began;
    if (began - owedRoundWaitingSince < bound) return;
  }
  const bool forced = !caughtUp;
  owedRoundWaitingSince = {};
  for (bool first = true; left > 0; --left, first = false) {
    if (threadClosedConnection) return;
    // Gives way to the notices, after one read at least, and goes on once
    // they are handled.
    if (!first && (std::chrono::steady_clock::now() - began >= bound || (!forced && NoticeWaiting()))) {
      owedRoundGaveWay = true;
      return;
    }
    OwedRead read{};
    // Let go of after the lock.
    boost::intrusive_ptr<Object> proxy;
    {
      std::lock_guard<std::recursive_mutex> lock(directoryMutex);
      const std::optional<OwedRead> next = owedReads.Pop();
      // Emptied by a close.
      if (!next) return;
      read = *next;
      // A proxy no longer filed is no longer the client's to read.
      const bool ofProxy = read.kind == OwedKind::kRefresh || read.kind == OwedKind::kChildList;
      RemoteObject* const filed = ofProxy ? GetObjectWithoutCreating(read.id) : nullptr;
      if (ofProxy && !(proxy = ReferenceRegistered(filed))) {
        // But the place its refresh was to carry down is still owed to what
        // is filed below it: read from the object instead, once one on its
        // way out has been unfiled by its releasing thread.
        if (read.kind != OwedKind::kRefresh || objectsByAncestorId.count(read.id) == 0) continue;
        if (filed != nullptr) {
          Owe(read);
          continue;
        }
        read.kind = OwedKind::kPlace;
      }
    }
    // Answered only when everything it read was: a refresh whose digest
    // came while the status of the undo manager it names did not leaves the
    // instrument as silent as one whose digest did not come.
    const std::uint64_t unansweredBefore = unansweredReads;
    const bool taken = ReadAgain(read, static_cast<RemoteObject*>(proxy.get()));
    if (unansweredReads != unansweredBefore) {
      const auto ended = std::chrono::steady_clock::now();
      instrumentSilent = true;
      nextOwedRound =
          ended + std::max<std::chrono::steady_clock::duration>(kPollTimeout, 2 * (ended - began));
      return;
    }
    // Answered with a failure: no silence, and no reason to stop the round;
    // it is made again after a pause of its own, not at every notice.
    if (!taken) {
      OweAfterFailure(read);
      continue;
    }
    instrumentSilent = false;
  }
}

void Client::OweAfterFailure(const OwedRead& read) {
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  // Owed again by the read itself, unless no longer the client's to read
  // (or a close forgot it).
  if (!owedReads.Remove(read)) return;
  if (failedReads.Size() == 0) failedReadsDue = std::chrono::steady_clock::now() + kPollTimeout;
  failedReads.Push(read);
}

bool Client::ReadAgain(const OwedRead& read, RemoteObject* proxy) {
  switch (read.kind) {
    case OwedKind::kRefresh:
      // Owes itself again when unanswered.
      return proxy->InvalidateChildrenAndRefresh();
    case OwedKind::kChildList:
      // Covers every notice heard so far, as one made for a notice that
      // does not fit would have.
      if (proxy->ReadChildrenAgain()) return true;
      break;
    case OwedKind::kPlace:
      if (CarryPlaceBelow(read.id)) return true;
      break;
    case OwedKind::kDescriptor: {
      // Held across the read and its notice, and let go of after them with
      // no lock held; one let go of since is owed nothing.
      const boost::shared_ptr<RemoteParameterDescriptor> descriptor =
          OnePerId::Find(descriptorCacheMutex, descriptorCache, read.id, connectionCount);
      // Owes itself again when unanswered.
      return !descriptor || descriptor->ReadAgainAndTell();
    }
    case OwedKind::kUndoStatus: {
      // Held across the read and its notice; its going only queues its
      // deletion. One let go of since is owed nothing.
      const boost::shared_ptr<RemoteUndoManager> manager =
          FindUndoManager(static_cast<std::int64_t>(read.id));
      if (!manager || manager->ReadStatusAgain()) return true;
      break;
    }
  }
  std::lock_guard<std::recursive_mutex> lock(directoryMutex);
  Owe(read);
  return false;
}

//==============================================================================
void Client::AddServerMessageListener(const std::uint64_t& objectId, ServerMessageListener* listener) {
  std::lock_guard<std::mutex> lock(listenerMutex);
  if (closed) return;
  STLHelper::push_back_unique(listenersById[objectId], listener);
}

void Client::RemoveServerMessageListener(const std::uint64_t& objectId, ServerMessageListener* listener) {
  std::unique_lock<std::mutex> lock(listenerMutex);
  const auto entry = closed ? listenersById.end() : listenersById.find(objectId);
  if (entry != listenersById.end()) {
    std::vector<ServerMessageListener*>& listeners = entry->second;
    const auto found = std::find(listeners.begin(), listeners.end(), listener);
    if (found != listeners.end() && notifyDepth < 1) {
      listeners.erase(found);
      if (listeners.empty()) listenersById.erase(entry);
    } else if (found != listeners.end()) {
      // A dispatch walks the vector by index: leave the slot, compact later.
      *found = nullptr;
      idsToCompact.insert(objectId);
    }
  }
  lock.unlock();
  // The dispatch may have read the slot before it was emptied (also when a
  // close from inside a listener emptied the map since).
  serverMessageCalls.WaitForCallsElsewhere(listener);
}

void Client::NotifyToListener(const VPM::ServerPublishMessage& message,
                              std::unique_lock<std::recursive_mutex>& directoryLock) {
  const std::uint64_t id = static_cast<std::uint64_t>(message.object_id());
  std::unique_lock<std::mutex> lock(listenerMutex);
  auto entry = listenersById.find(id);
  directoryLock.unlock();
  if (entry == listenersById.end()) return;
  ++notifyDepth;
  const std::size_t count = entry->second.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Looked up afresh: the vector may have grown (and moved) meanwhile.
    entry = listenersById.find(id);
    if (entry == listenersById.end() || i >= entry->second.size()) break;
    ServerMessageListener* listener = entry->second[i];
    if (listener == nullptr) continue;
    const ListenerCalls::Call call = serverMessageCalls.Begin(listener);
    lock.unlock();
    listener->ServerMessageReceived(message);
    lock.lock();
  }
  // A close from inside a listener has reset the count already.
  if (notifyDepth > 0) --notifyDepth;
  for (const std::uint64_t compact : idsToCompact) CleanupListenerList(compact);
  idsToCompact.clear();
}

void Client::CleanupListenerList(const std::uint64_t& objectId) {
  const auto entry = listenersById.find(objectId);
  if (entry == listenersById.end()) return;
  std::vector<ServerMessageListener*>& listeners = entry->second;
  listeners.erase(std::remove(listeners.begin(), listeners.end(), nullptr), listeners.end());
  if (listeners.empty()) listenersById.erase(entry);
}

}  // namespace Orrery
