// The SDK's connection to one instrument server: identification, registration,
// the notification thread ("Client") and the service stubs the front-ends call
// through.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <zmq.hpp>

#include "API/ServerMessageListener.h"
#include "Threading/Thread.h"
#include "Util/InTurn.h"
#include "Util/KeptValues.h"
#include "Util/ListenerCalls.h"
#include "Util/OnePerId.h"

namespace vrpc {
class application;
class rpc_channel;
}  // namespace vrpc

namespace VeskProtocolMessage {
class ClientService_Stub;
class ObjectService_Stub;
class ParameterDescriptorService_Stub;
class UndoService_Stub;
class EventService_Stub;
class SoundLibraryService_Stub;
class FileSystemService_Stub;
class ServerPublishMessage;
}  // namespace VeskProtocolMessage

namespace Orrery {

class ConnectionGate;
class Object;
class ParameterDescriptorRemapping;
class ParameterDescriptorRemappingList;
class RemoteEventManager;
class RemoteFileSystem;
class RemoteObject;
class RemoteParameterDescriptor;
class RemotePerformanceMixerFeedback;
class RemoteUndoManager;
class SoundLibraryBase;
void intrusive_ptr_add_ref(Object* object);
void intrusive_ptr_release(Object* object);

// Hands out the objects of a tree by path.
class ObjectDirectory {
public:
  virtual ~ObjectDirectory() = default;
  virtual boost::intrusive_ptr<Object> GetObjectFromDirectory(const std::string& path) = 0;
};

class Client : public ObjectDirectory, private Orrery::Thread {
public:
  // What a faulty instrument can make the client hold. ZeroMQ drops the
  // connection of a peer that sends a larger frame: a call then ends with an
  // error, and a notification channel falls silent, which closes the client.
  // Replies: file writes go out in 128 KiB chunks and nothing reads files
  // back; the bulk replies are exported sounds and object buffers, which must
  // fit a request to travel back (the instrument, as simulated, takes 16 MiB
  // at most), and file, digest and record lists. 64 MiB is four times that.
  static constexpr std::int64_t kMaxReplyBytes = std::int64_t{64} << 20;
  // Notifications are a few bytes to a few KiB; the largest, a child list of
  // 200,000 full 64-bit ids, is under 2 MiB.
  static constexpr std::int64_t kMaxNotificationBytes = std::int64_t{4} << 20;
  // Notifications queued for the client thread. A full queue stops the reads
  // from the connection, so the instrument's own queue takes the rest; at
  // most 100 x 4 MiB are held here.
  static constexpr int kNotificationQueueLength = 100;

  //==============================================================================
  // Listeners. Every listener list of the SDK (connection and server-message
  // listeners here; object, parameter-descriptor, mixer-feedback,
  // sound-library and change listeners elsewhere) keeps one contract:
  // - Listeners are called without any lock of the SDK held, so a callback
  //   may call back into the client or the list. It may also hand such work
  //   to another thread and wait for it, unless that work waits for this
  //   very call: the removal of this listener, or a Close(), a Connect() or
  //   the client's end, which wait for listener calls in progress (below).
  // - A removal takes effect at once: no notification calls the listener
  //   after the removal has returned (one under way skips it).
  // - A removal waits for a call of that listener under way on another
  //   thread, so that the listener may be freed once it returns. Not for one
  //   on its own thread (a listener removing itself, or one up the stack).
  // - Close(), Connect() and the client's end wait in the same way for the
  //   listener calls in progress of what they end: the client thread's call
  //   of any listener, since that thread is ended before they return (a
  //   Close() that finds a close under way waits for nothing), and, for
  //   Connect() and the client's end, the listener calls of closes under way
  //   on other threads.
  // - A thread that is itself inside a listener call of any list never waits
  //   for a listener call on another thread, so the SDK's waits never form a
  //   cycle: a removal made there returns at once, and a call under way on
  //   another thread may still be running then. Such a listener is freed
  //   only after a removal made outside any listener call (removing it again
  //   is harmless and waits), or once its callers are gone.
  // - The one cycle left to the caller, as with any synchronous cancel: a
  //   removal, a Close(), a Connect() or the client's end made, outside
  //   listener calls, from a thread that the listener call it waits for is
  //   itself waiting for (a listener on the client thread that hands Close()
  //   to another thread and waits for its return), or while holding a lock
  //   that such a call takes.
  // - Neither the client nor the object that tells may be destroyed inside
  //   its own notification.
  // - What the SDK itself owns and has listen (the sound-library front-end,
  //   the mixer feedback, undo managers, descriptors, proxies) is never freed
  //   while a call of it is under way, wherever its last reference is let go
  //   of: it is deleted on the client thread between notifications, or once
  //   that thread has ended (by the next close, Connect or the client's end),
  //   never by the thread that let it go.
  class ConnectionListener {
  public:
    virtual ~ConnectionListener() = default;
    // Connection listeners hear the events of the client's connections one
    // at a time and in order, never two at once: an event that happens while
    // another thread tells one is told by that thread after it. On the
    // telling thread, what a listener causes (a Connect from ClientClosed) is
    // told at once, inside its call. A connection's ConnectedToServer is not
    // told once its close has begun, nor a connection's close events once a
    // newer connection has been told, so that what each listener heard last
    // is the client's state once the calls have ended.
    // At the end of a successful Connect.
    virtual void ConnectedToServer(Client* client) = 0;
    // First step of every close (after the teardown when the close was made
    // while another thread was telling).
    virtual void DisconnectedFromServer(Client* client) = 0;
    // Last step of every close.
    virtual void ClientClosed(Client* client) = 0;
  };

  // Makes the sound-library front-end of a new connection; the client drops
  // it at the next close. A RemoteSoundLibrary unless set otherwise.
  using SoundLibraryFactory = std::function<std::shared_ptr<SoundLibraryBase>(Client*)>;

  Client();
  // Closes as Close() does, and waits as Connect() does for closes under way
  // and the client thread, with their listener calls in progress (not from a
  // thread that such a call waits for, nor holding a lock that one takes;
  // never from a listener of this client). Whatever that close does, the
  // client thread has ended and been joined, and every Connect and Close()
  // under way on another thread has returned (with its listener calls),
  // before anything of the client goes: a Connect whose attempt the close
  // ended fails within about a second (see Connect); one still looking up a
  // host name, which no close can end, only once the system's resolver
  // answers or gives up (with nameservers that do not answer, tens of
  // seconds). Once the end has begun, every Connect fails at once, one made
  // from a listener it tells included, so that the end closes once.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  //==============================================================================
  // Connects by host name and port (notifications on port + 1). 0 on success,
  // 1 on failure. Throws zmq::error_t on socket failures.
  int Connect(const std::string& name, const std::string& host, int port, const std::string& product);
  // Connects to explicit endpoints; the connection proper. Closes the
  // connection there is first (a Connect under way on another thread fails)
  // and waits for closes under way on other threads and for the client
  // thread of the last connection to end, with their listener calls in
  // progress: outside listener calls it must not be made from a thread that
  // such a call waits for, nor while holding a lock that one takes (the
  // listener contract). Until the instrument is accepted, calls through the
  // client's stubs and front-ends fail at once as on a closed connection;
  // only this thread's own calls of the attempt go out.
  // A Close() from anywhere while it is under way ends it: its calls end at
  // once and it fails; the answer to a registration under way is awaited
  // for 500 ms at most, and an id it brings is given back (with 500 ms), so
  // that the attempt ends within about a second whatever the instrument
  // does; an id that comes later stays with the instrument. Its listeners are
  // told before it returns, unless another thread is telling them an earlier
  // event (then that thread tells this one after it). It fails, as its
  // listeners hear, when a close of the connection it made begins before
  // ConnectedToServer is told (or, left to another thread to tell, before it
  // returns); a close begun later, one by a ConnectedToServer listener
  // included, follows a connection that was made, and it returns 0. Fails
  // (1) on the client thread, which cannot start the new connection's
  // thread, and in a DisconnectedFromServer listener on the closing thread.
  // Inside a listener call it waits for no listener call on another thread:
  // it closes the connection there is as Close() does there, and fails at
  // once (1) when anything is left to wait for: that connection's close, a
  // close or connection attempt of another thread, or a client thread that
  // has not ended. In a ClientClosed listener told on the thread that made
  // that close, other than the client thread, nothing is left and it
  // connects.
  int Connect(const std::string& name, const std::string& rpcEndpoint, const std::string& publishEndpoint,
              const std::string& product);
  // Ends the connection there is when it is called, or the Connect under way,
  // from any thread. Outside listener calls it returns once that connection
  // is closed, its client thread has ended and nothing more is sent through
  // it (a connection attempt: once it has failed, within about a second
  // whatever the instrument does; see Connect). So it waits for the client
  // thread's listener call in progress, also one in which that thread has
  // already closed the client itself, and must not be made from a thread
  // that such a call waits for, nor while holding a lock that one takes
  // (the listener contract). A close still under way, the owner's on
  // another thread or the client thread's own (while it tells listeners),
  // is not waited for (a listener of it may be the one that asked): it
  // closes the client, and a client thread that closed it is joined by the
  // next Close, Connect or the client's end.
  // Inside a listener call it waits for no listener call on another thread:
  // on the client thread it closes as that thread does; elsewhere it ends a
  // connection attempt without waiting for it, and has the client thread
  // close an open connection after the call it may be in, so IsClosed() may
  // still be false when it returns; the listeners are told as for any close,
  // and the registration is given back as by any close asked for (only a
  // close the instrument caused, when it quits or falls silent, leaves it).
  // A client thread that closed the client itself is then not joined: the
  // next Close or Connect outside listener calls, or the client's end, does.
  // It makes no socket (the connection's wake-up socket is made by its
  // Connect, and the transport ends an attempt's calls through sockets it
  // has already), so it closes a connection, or ends an attempt, also when
  // the process has none left.
  // Subclasses close in their own destructor. Not from a listener of this
  // client to destroy it there.
  void Close();

  // The host "inproc" selects in-process endpoints (port and port + 1) on the
  // shared context. Off by default: host names come from the network, and
  // only tests run a server in the same process.
  void AllowInProcessHost(bool allow) { inProcessHostAllowed = allow; }

  // 0 accepted, 1 call failed or refused, 2 API name or version differ,
  // 3 product differs.
  int VerifyProductAndVersion(const std::string& product);

  // Sets the instrument's clock to the current UTC time.
  void SetCurrentServerDateTime();

  //==============================================================================
  void AddConnectionListener(ConnectionListener* listener);
  void RemoveConnectionListener(ConnectionListener* listener);
  void AddServerMessageListener(const std::uint64_t& objectId, ServerMessageListener* listener);
  // As the listener contract above says: it waits for the client thread's
  // call of the listener, from outside listener calls.
  void RemoveServerMessageListener(const std::uint64_t& objectId, ServerMessageListener* listener);

  //==============================================================================
  // The object directory: one proxy per server object handed out, by id and
  // by path alike, however many threads ask at once and whichever route made
  // it (a look-up, a child, a parent, an alias, a modulation source or
  // target). Empty when the client is closed or the server has no such
  // object. Blocks on the calling thread while a new proxy asks the server;
  // threads that look up the same new object at once each ask, without the
  // directory's lock, and the proxy filed first is the one they are all
  // handed (the others, never handed out nor listening, are let go of).
  // Proxies held past a close stay outside the directory of later
  // connections.
  template <typename Key>
  boost::intrusive_ptr<Object> GetObjectInternal(const Key& key);
  boost::intrusive_ptr<Object> GetObjectInternal(const char* path) {
    return GetObjectInternal(std::string(path));
  }
  boost::intrusive_ptr<Object> GetObjectFromDirectory(const std::string& path) override;
  // The registered valid proxy, without adding a reference; else null.
  RemoteObject* GetObjectWithoutCreating(const uint64_t& id);
  RemoteObject* GetObjectWithoutCreating(const std::string& path);
  // 0 when the server knows no such path.
  uint64_t GetObjectID(const std::string& path);
  // Files a valid proxy under its id, `path` (its own) and its parents, and
  // carries its place to what is filed below it (FileWhereItIs).
  void AddObjectToMap(const std::string& path, RemoteObject* object);
  // Whether `object` is the proxy filed for its id.
  bool Files(const RemoteObject& object);
  // The calls of this client that may change values on the instrument in a
  // way its proxies cannot follow: a recall of defaults, a read from a
  // buffer, a copy from the database or a suggestion (of any proxy, so of an
  // ancestor too), an undo or a redo, a raw MIDI message, and a write or a
  // step through a proxy the directory does not file. Their published
  // values, unknown to the client, may be told after a later write was
  // made, and one equal to that write would be taken for its own: while one
  // is under way, and once one has been made on a connection, no proxy of
  // that connection is sure of the instrument's value, and none leaves a
  // write unsent (RemoteObject::SetValue). Held for the call, from before
  // its request is sent; nothing without a client.
  class ValueCall {
  public:
    explicit ValueCall(Client* client);
    ~ValueCall();
    ValueCall(const ValueCall&) = delete;
    ValueCall& operator=(const ValueCall&) = delete;

  private:
    Client* const client;
  };
  // Whether the proxies of `connection` can follow every change this client
  // made through it: no value call under way, and none made on it, nor any
  // other change they cannot follow (ChangeNotFollowed).
  bool FollowsItsChanges(std::uint64_t connection) const {
    return valueCallsUnderWay == 0 && changesNotFollowedOn < connection;
  }
  // This client made a change on the open connection that its proxies cannot
  // follow: a value call, or the directory let go of a proxy with writes
  // whose published values it had not all heard, which a later proxy of the
  // object would take for its own.
  void ChangeNotFollowed();
  // Files `object` again where it now says it is (its path and parents,
  // read again by a refresh, or set by a notice), when it is filed at all;
  // its id entry stays as it is. So the path and ancestor indexes follow the
  // proxies' own places. That place reaches every proxy filed below it, as
  // a filing's does (AddObjectToMap): whatever changes a proxy's place, what
  // is below it never keeps one taken from the proxy when it was stale.
  void FileWhereItIs(RemoteObject& object);
  void UnregisterObject(RemoteObject* object);
  // Queues a proxy for deletion on the client thread (or at the next close),
  // outside listener calls.
  void DeleteObjectLater(RemoteObject* object);
  // The same for a descriptor whose last reference went.
  void DeleteDescriptorLater(RemoteParameterDescriptor* descriptor);
  // The same for anything else the SDK owns that listens (front-ends, undo
  // managers): `deletion` runs on the client thread between notifications,
  // or once that thread has ended.
  void DeleteLater(std::function<void()> deletion);
  // The child list of the proxy filed for `id` did not fit a notice, and
  // reading it again failed (no answer in time, or a failure answered): the
  // client thread reads it again until it has it (ReadOwed), rather than
  // keep a list known not to be the instrument's. These only owe the read:
  // the read that got no answer has told the client already
  // (NoAnswerHeard), and one answered with a failure tells it nothing.
  void ReadChildListLater(uint64_t id);
  // The same for a filed proxy whose read again failed
  // (RemoteObject::InvalidateChildrenAndRefresh, for its digest or its
  // value's descriptor, or a reassignment's descriptor): it stays valid, and
  // the client thread reads it again until it has it (ReadOwed), rather
  // than keep a place or a state that a move or a change may have left
  // stale. Nothing for a proxy outside the directory (not yet filed, or
  // held past a close).
  void RefreshLater(RemoteObject& object);
  // The same for a descriptor of this client whose read again, after the
  // instrument said it changed, failed: the client thread reads it again
  // until it has it, and tells its listeners the change read then.
  void ReadDescriptorLater(uint64_t descriptorId);
  // The same for the status of this client's undo manager `undoManagerId`,
  // whose first read got no answer in time: the client thread reads it
  // again until it has an answer (RemoteUndoManager::ReadStatusAgain),
  // rather than keep an empty status the instrument may not have. Nothing
  // once no manager of the open connection is alive for the id. A manager
  // another thread made first, whose read got no answer there, is owed all
  // the same.
  void ReadUndoStatusLater(std::int64_t undoManagerId);
  // On the client thread, the read a notice needs is owed at once instead
  // of made while the instrument is known not to answer (a read got no
  // answer there, and no owed read has been answered since) or when that
  // very read is owed already (also one answered with a failure, waiting
  // for its turn): a stream of such notices then costs the client thread no
  // more than the rounds of owed reads do (ReadOwed).
  // These owe it and return true then; elsewhere false, and the caller
  // makes the read. What is owed instead leaves the proxy as a read without
  // an answer would: the owed read brings it to the instrument's state.
  // A proxy the directory does not file (one forgotten below a changed
  // child still hears its id's notices, as long as it is held) is owed
  // nothing, as after a read of it without an answer (RefreshLater): while
  // the instrument is known not to answer, true all the same, and it stays
  // as it was (one being made on this thread is read again once filed).
  bool RefreshOwedInstead(RemoteObject& object);
  // The same for a reassignment of `object`'s value to a descriptor not
  // cached: its refresh, which reads the descriptor too, is owed.
  bool ReassignmentOwedInstead(RemoteObject& object, uint64_t descriptorId);
  bool ChildListOwedInstead(uint64_t id);
  bool DescriptorOwedInstead(uint64_t descriptorId);
  // The same for the look-up of a new child that a child-changed notice
  // names, none of which is filed: nothing is owed, as the slot names the
  // child and a look-up of the slot makes its proxy when it is asked for.
  bool LookUpOwedInstead();
  // The proxy filed for `id`, with a reference, had without asking the
  // server; else null.
  boost::intrusive_ptr<Object> FiledProxy(uint64_t id);
  // A read on the client thread got no answer in time (a deadline, a
  // transport error, a closed connection): the instrument is known not to
  // answer until an owed read is answered whole (every read it led to, such
  // as the status of an undo manager a refresh names), and the next round
  // waits its pause. Nothing on other threads. Told by the reads themselves
  // (RemoteObjectCalls::CallReadAgain, RemoteParameterDescriptor::Refresh,
  // CarryPlaceBelow, RemoteUndoManager's status read), once per read; an
  // answer, a failure included, is no silence.
  void NoAnswerHeard();
  bool CollectModulationTargets(const uint64_t& objectId, std::vector<boost::intrusive_ptr<Object>>& targets);

  // The descriptor cache: one descriptor per id handed out while one made on
  // the current connection is alive, from either call, however many threads
  // ask at once (each asks the server; the descriptor cached first is the
  // one they are all handed). A look-up that spans a reconnect hands out
  // nothing: what it made belongs to the connection that ended.
  // Empty also when the instrument does not know the descriptor, or gave no
  // answer in time: *answered (when given) tells the two apart, since only
  // the first says anything of the descriptor (the second keeps nothing, and
  // the caller asks again later; a look-up that spans a close, and any
  // failure answered other than that the descriptor is unknown, count as
  // unanswered here, though only a read without an answer marks the
  // instrument silent).
  boost::shared_ptr<RemoteParameterDescriptor> GetRemoteParameterDescriptor(uint64_t descriptorId,
                                                                            bool* answered = nullptr);
  void GetUncachedRemoteParameterDescriptors(
      const std::vector<uint64_t>& descriptorIds,
      std::vector<boost::shared_ptr<RemoteParameterDescriptor>>& fetched);
  // Removes the entry only while it still names `descriptor` (or none alive).
  void RemoveRemoteParameterDescriptorFromMap(uint64_t descriptorId,
                                              const RemoteParameterDescriptor* descriptor);
  // Every descriptor made for this client, from its construction to its
  // destruction: at its end the client has those still alive let go of the
  // objects they hold, which may hold them in turn.
  void AddLiveDescriptor(RemoteParameterDescriptor* descriptor);
  void RemoveLiveDescriptor(RemoteParameterDescriptor* descriptor);
  boost::shared_ptr<const ParameterDescriptorRemapping> GetParameterDescriptorRemapping(
      const std::string& descriptorName) const;

  // The undo managers of this client (RemoteUndoManager::GetRemoteUndoManager
  // makes them), one per id while one made on the current connection is
  // alive. Each client has its own: ids are its instrument's. One made on a
  // connection that has ended since is not kept (KeepOrTakeUndoManager gives
  // empty).
  // The live manager of `id` made on the current connection, or null.
  boost::shared_ptr<RemoteUndoManager> FindUndoManager(std::int64_t id);
  // Keeps `made` as the manager of its id unless another thread's look-up
  // kept one first; returns the one kept.
  boost::shared_ptr<RemoteUndoManager> KeepOrTakeUndoManager(boost::shared_ptr<RemoteUndoManager> made);
  // Removes the entry only while it still names `manager` (or none alive).
  void RemoveUndoManagerFromMap(std::int64_t id, const RemoteUndoManager* manager);

  // Valid until the next Connect or Close made by the owner, or the client's
  // end; a close by the client thread itself (the instrument quit or fell
  // silent, or a listener closed the client) leaves it in place, without
  // notifications. Null before the first connect.
  RemotePerformanceMixerFeedback* GetMixerFeedback() const;

  //==============================================================================
  int GetDefaultDeadline() const { return defaultDeadline; }
  void SetDefaultDeadline(int ms) { defaultDeadline = ms; }
  int GetLongDeadline() const { return longDeadline; }
  void SetLongDeadline(int ms) { longDeadline = ms; }

  // Each text handed out stays valid, with the bytes it had, while the
  // client lives: a Connect that brings another value keeps it beside the
  // earlier ones (an equal one only once) and never rewrites one, so a reader
  // on another thread never meets a rewrite.
  const std::string& GetName() const { return ReadKept(names); }
  const std::string& GetProductName() const { return ReadKept(productNames); }
  const std::string& GetProductNameCode() const { return ReadKept(productNameCodes); }
  const std::string& GetProductVersion() const { return ReadKept(productVersions); }
  int GetClientId() const { return clientId; }
  bool IsClosed() const { return closed; }
  // Successful connects so far: what was registered for one connection is
  // gone after its close.
  std::uint64_t GetConnectionCount() const { return connectionCount; }

  RemoteEventManager* GetEventManager() const { return eventManager.get(); }
  RemoteFileSystem* GetFileSystem() const { return fileSystem.get(); }
  // As long as GetMixerFeedback's. Its calls go through the client's current
  // stubs, so after a close they fail as any call on a closed connection does.
  SoundLibraryBase* GetSoundLibrary() const;
  void SetSoundLibraryFactory(SoundLibraryFactory factory) { soundLibraryFactory = std::move(factory); }

  // The stubs of the current (or last) connection, for the front-ends; null
  // before the first connect and after a failed one. Connect replaces them:
  // the reference handed out keeps a stub (and its channel) alive, so a call
  // made through it during a reconnect ends on the old connection. Once the
  // connection's close has ended, a call through any of its stubs ends at
  // once, TERMINATED, without being sent; a call sent before ends as the
  // transport ends it.
  std::shared_ptr<VeskProtocolMessage::ClientService_Stub> GetClientService() const {
    return ShareStub(stubs.client);
  }
  std::shared_ptr<VeskProtocolMessage::ObjectService_Stub> GetObjectService() const {
    return ShareStub(stubs.object);
  }
  std::shared_ptr<VeskProtocolMessage::ParameterDescriptorService_Stub> GetParameterDescriptorService()
      const {
    return ShareStub(stubs.parameterDescriptor);
  }
  std::shared_ptr<VeskProtocolMessage::UndoService_Stub> GetUndoService() const {
    return ShareStub(stubs.undo);
  }
  std::shared_ptr<VeskProtocolMessage::EventService_Stub> GetEventService() const {
    return ShareStub(stubs.event);
  }
  std::shared_ptr<VeskProtocolMessage::SoundLibraryService_Stub> GetSoundLibraryService() const {
    return ShareStub(stubs.soundLibrary);
  }
  std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> GetFileSystemService() const {
    return ShareStub(stubs.fileSystem);
  }

  // As GetName's.
  const std::string& GetRpcEndpoint() const { return ReadKept(rpcEndpoints); }

protected:
  virtual const char* GetRequiredApiName() const;
  virtual int GetRequiredApiVersion() const;
  virtual void RegisterAdditionalServices();
  // Undoes RegisterAdditionalServices when a connection attempt fails.
  virtual void UnregisterAdditionalServices();
  // Starts the client thread; false when it could not be started.
  virtual bool StartClientThread();

  vrpc::application* GetRpcApplication() const { return rpcApplication.get(); }
  // A channel of the connection being made, owned by the caller and shut
  // with the connection's other stubs; for RegisterAdditionalServices.
  vrpc::rpc_channel* CreateServiceChannel();

private:
  void Run() override;
  bool PollServerPublishMessage();
  void HandleServerPublishMessage(const VeskProtocolMessage::ServerPublishMessage& message);
  // Called with `directoryLock` held (the notice kept and the directory's
  // upkeep done under it), which it lets go of once it has counted the
  // listeners to call: a proxy filed before then is called, one filed later
  // had the notice while it was made.
  void NotifyToListener(const VeskProtocolMessage::ServerPublishMessage& message,
                        std::unique_lock<std::recursive_mutex>& directoryLock);
  void CleanupListenerList(const std::uint64_t& objectId);

  // Counts a Connect call from its start to its return (connectsUnderWay),
  // or refuses it once the client's end has begun.
  class ConnectUnderWay;
  // Counts a Close() call from its start to its return (closesUnderWay).
  class CloseUnderWay;
  // The connection proper; fails when a Close() came after `closesBefore`.
  int ConnectTo(const std::string& clientName, const std::string& rpc, const std::string& publish,
                const std::string& product, std::uint64_t closesBefore);
  // Close without counting as a Close() asked for. `mayWait`: false inside
  // a listener call, where it waits for no other thread's.
  void CloseConnection(bool mayWait);
  // Ends connection `closing`, whose close this thread has claimed;
  // `giveBack`: the registration is given back.
  void InternalClose(bool fromClientThread, std::uint64_t closing, bool giveBack);
  // The client thread's own close of its connection, unless the owner's is
  // under way; a failure there has no caller to reach. What the close owes
  // follows who asked for it: one asked for on this thread (`asked`: a
  // listener's Close()) or handed to it (closeAskedFor) gives the
  // registration back; one the instrument caused (it quit, fell silent, a
  // socket failed) leaves it.
  void CloseFromClientThread(bool asked = false);
  // Marks the current connection's close as this thread's. Under closeMutex.
  void ClaimClose();
  // Has the client thread end its wait, once per connection, through the
  // connection's own waker: it makes no socket. Under closeMutex.
  void WakeClientThread();
  // Closes whatever connection there is (ends a connection attempt on
  // another thread), waits for the closes under way on other threads and
  // joins a client thread whose own close has ended. Returns with `lock` (of
  // closeMutex) held; true when nothing is left of earlier connections.
  // False when a close on this very thread has not yet torn its connection
  // down (a listener of it), or, without `mayWait`, when any of that would
  // have to be waited for.
  bool CloseEverything(std::unique_lock<std::recursive_mutex>& lock, bool mayWait);
  // Joins a client thread whose own close has ended, or waits for another
  // thread's join of it; true once it is joined. Without `mayWait` only a
  // thread that has already finished is joined. Called with `lock` (of
  // closeMutex) held, which it lets go of while it waits, so that the thread
  // may still take it on its way out (a listener of it may wait for a thread
  // that takes it): the caller looks at the state again.
  bool JoinEndedClientThread(std::unique_lock<std::recursive_mutex>& lock, bool mayWait);
  // Unregisters this client at the server; a server that does not answer
  // within the short deadline is not waited for further.
  void RemoveFromServer();
  // Registers this client for the attempt under way; 0 when no id came.
  // Once the request has passed the attempt's gate its answer is awaited
  // even when a Close() aborts the attempt, so that an id the instrument
  // gave is known to the attempt and given back; but from the abort on no
  // longer than the give-back's own 500 ms, so that the Close() returns soon
  // however long the instrument takes.
  int Register();
  // Gives back the id of an attempt that ends without a connection: through
  // a channel of its own, since the attempt's gate may have been aborted.
  void GiveBackRegistration(int id);
  // Forgets the client id and drops the subscriber and wake-up sockets.
  void ReleaseConnectionSockets();
  // Drops what a failed connection attempt made. Under closeMutex.
  void AbandonConnection();
  // The stubs of one connection.
  struct ServiceStubs {
    std::shared_ptr<VeskProtocolMessage::ClientService_Stub> client;
    std::shared_ptr<VeskProtocolMessage::ObjectService_Stub> object;
    std::shared_ptr<VeskProtocolMessage::ParameterDescriptorService_Stub> parameterDescriptor;
    std::shared_ptr<VeskProtocolMessage::UndoService_Stub> undo;
    std::shared_ptr<VeskProtocolMessage::EventService_Stub> event;
    std::shared_ptr<VeskProtocolMessage::SoundLibraryService_Stub> soundLibrary;
    std::shared_ptr<VeskProtocolMessage::FileSystemService_Stub> fileSystem;
    // Shut by the connection's close: every channel of these stubs, and
    // those of RegisterAdditionalServices, pass calls only while it is open.
    std::shared_ptr<ConnectionGate> gate;
  };
  // Stubs for the attempt of this thread; their gate is the attempt's.
  void CreateServiceStubs();
  void DeleteServiceStubs();
  // Makes every later call through the current stubs fail at once.
  void ShutServiceStubs();
  // Puts `replacement` in place under partsMutex; what was there goes with
  // it, after the lock, or when the last call still using it ends.
  void SwapServiceStubs(ServiceStubs& replacement);
  template <typename Stub>
  std::shared_ptr<Stub> ShareStub(const std::shared_ptr<Stub>& stub) const {
    std::lock_guard<std::mutex> lock(partsMutex);
    return stub;
  }
  // A kept text's newest value, and a new value for it.
  const std::string& ReadKept(const KeptValues<std::string>& texts) const {
    std::lock_guard<std::mutex> lock(textsMutex);
    return texts.Newest();
  }
  void Keep(KeptValues<std::string>& texts, const std::string& value) {
    std::lock_guard<std::mutex> lock(textsMutex);
    texts.Keep(value);
  }
  // Drops the front-ends of the last connection; on the owner's thread, with
  // the client thread ended, so that none is freed under its own dispatch.
  void ReleaseFrontEnds();
  // Tells the connection listeners an event of connection `number`, or
  // leaves it to the thread telling one already (see ConnectionListener).
  // False when the event was stale as its telling began (a ConnectedToServer
  // of a connection whose close had begun), or, left to another thread, as
  // it was left.
  bool TellConnectionEvent(void (ConnectionListener::*callback)(Client*), std::uint64_t number);
  // Marks the close of connection `number` as begun: its ConnectedToServer
  // is told no more.
  void MarkCloseBegun(std::uint64_t number);
  // The connection open now, 0 while the client is closed: what is made for
  // one that has ended since, or while none is open, is not kept as current.
  std::uint64_t OpenConnection() {
    std::lock_guard<std::mutex> lock(listenerMutex);
    return closed ? 0 : connectionCount.load();
  }
  // Deletes the queued proxies and descriptors, unless this thread is in a
  // listener call (where a removal would not wait for others' calls).
  void DoPendingDeleteObjects();
  void DeletePendingNow();
  // A rename notice's step under directoryMutex, before the object's own
  // handling of it: a filed proxy takes the new name with the path that ends
  // with it (RemoteObject::SetNameAndPath) and is filed there; else what is
  // filed below the object takes the name into its path.
  void RenameInDirectory(const uint64_t& objectId, const std::string& newName);
  // An object listed at a new place keeping its id (a move): its filed
  // proxy, when that names another parent, and whether a filed proxy below
  // it names another parent of it.
  struct Move {
    uint64_t id = 0;
    boost::intrusive_ptr<Object> proxy;
    bool below = false;
  };
  // The moves that `parent` listing `children` makes. Under directoryMutex.
  void FindMoved(uint64_t parent, const std::vector<uint64_t>& children, std::vector<Move>* moves);
  // The moved proxy reads itself again (path, parents, children), which
  // carries its new place to what is filed below it; without a filed proxy,
  // the instrument's answer is carried there (CarryPlaceBelow). A read that
  // gets no answer in time, or a failure, is owed, made again by the client
  // thread until answered (RefreshLater, CarryPlaceLater). On the client
  // thread, without the directory's lock (it may ask the instrument where
  // the object is now).
  void ApplyMove(const Move& move);
  // Carries the place of moved object `id` to what is filed below it: that
  // of its filed proxy, else the instrument's answer. False when it asked
  // and no answer came in time, or a failure other than that it is not
  // there; an answer that it is gone carries nothing
  // (the notices of what is below it follow).
  bool CarryPlaceBelow(uint64_t id);
  // Owes CarryPlaceBelow(id) to the current connection.
  void CarryPlaceLater(uint64_t id);
  // Every proxy filed below object `id` takes `path` and `parents` as that
  // object's place: the names below it stay, its path replaces what was
  // above them and its parents what came after it. Each is filed where it
  // now is, staying the proxy of its id. Under directoryMutex.
  void PlaceBelow(uint64_t id, const std::string& path, const std::vector<uint64_t>& parents);
  // A rename of an object no proxy of which is filed: each proxy filed below
  // it takes the new name into its path.
  void UpdatePathMapForDescendants(const uint64_t& objectId, const std::string& newName);
  // A child-changed notice's upkeep: what is filed below the old child is
  // forgotten, but for a proxy whose place is owed a read (PlaceOwed).
  void UnregisterDescendants(const uint64_t& objectId);
  // Whether a read owed will carry a place to `object`, filed below
  // `below`, that may lie elsewhere: its own refresh, or the place of or a
  // refresh of an ancestor it lists nearer to it than `below`. Under
  // directoryMutex.
  bool PlaceOwed(const RemoteObject& object, uint64_t below);
  // Takes a reference to a registered, valid proxy that is not on its way
  // to deletion; null otherwise. Caller holds directoryMutex.
  boost::intrusive_ptr<Object> ReferenceRegistered(RemoteObject* object);
  // Files `made` (made NotListening on connection `madeOn`) and has it
  // listen, unless a proxy of the same object was filed first: returns the
  // one filed, or empty when `made` is not valid or its connection has
  // closed. Not under the directory's lock.
  // The object notices heard from `since` (a Making's) on reach `made`
  // before it is filed, since its digest may have been answered before
  // them: renames of it and of its ancestors set its name and path, and
  // those of its own id that carry a whole state (value, enablement, info,
  // database id, descriptor) are applied in the order heard. One whose
  // object's deletion, a change of whose child list, its move or one of
  // its ancestors' under another parent, or a child-changed notice naming
  // it or one of its ancestors (below which the client forgets what it
  // files) was heard since, or that may have missed a notice (more came
  // than are kept), is not filed as it is: with `mayAskAgain` *askAgain is
  // set, so that the look-up asks once more; without it, a deleted one is
  // not handed out, the child notices are applied to its list as to a
  // filed proxy's, and a moved or changed one reads itself again.
  // What a look-up costs is bounded however fast notices come: what was
  // kept is looked at and applied once per pass, without asking the
  // instrument but to read the proxy again (which covers every notice heard
  // before it) or its list (a notice that does not fit it), once a pass at
  // most; a look-up reads the proxy again once, and makes kMaxPasses passes
  // at most. One still in doubt then (to be read again once more, notices
  // not kept, notices still coming, or a read again that got no answer in
  // time) is filed as it is, and owed (ReadOwed).
  boost::intrusive_ptr<Object> FileOrTakeFiled(boost::intrusive_ptr<RemoteObject> made, std::uint64_t madeOn,
                                               std::uint64_t since, bool mayAskAgain, bool* askAgain);
  static constexpr int kMaxPasses = 16;
  // The reads owed to the instrument: those that got no answer in time or a
  // failure, of a filed proxy (RefreshLater, or a look-up that left it in
  // doubt), of a child list (ReadChildListLater), of a moved object's place
  // (CarryPlaceLater), of a descriptor said to have changed
  // (ReadDescriptorLater) and of an undo manager's status
  // (ReadUndoStatusLater). Each is made again until the instrument answers
  // what it has.
  enum class OwedKind { kRefresh, kChildList, kPlace, kDescriptor, kUndoStatus };
  struct OwedRead {
    OwedKind kind;
    uint64_t id;
    bool operator<(const OwedRead& other) const {
      return kind != other.kind ? kind < other.kind : id < other.id;
    }
  };
  // Owes `read` to the open connection; one answered with a failure waits
  // where it is (OweAfterFailure). Under directoryMutex.
  void Owe(const OwedRead& read);
  // Whether `read` is owed, in its turn or after a failure. Under
  // directoryMutex.
  bool Owed(const OwedRead& read) const;
  // An owed read that the round made was answered with a failure, and owed
  // itself again: it waits a pause of its own before it is made again.
  // Takes directoryMutex.
  void OweAfterFailure(const OwedRead& read);
  // The client thread's round of owed reads, in turn. A silent instrument
  // must not slow the notices, which are handled whatever is owed: once one
  // read of a round gets no answer, or leads to one that gets none (a
  // refresh naming an undo manager whose status is not answered), the rest
  // wait for the next round (each would cost a whole deadline), and the
  // next round waits twice as long as this one took, a second at least. So
  // while the instrument does not answer, owed reads take at most a third
  // of the client thread's time; one
  // unanswered read goes behind the others, so that no object that never
  // answers holds back another; and once the instrument answers, everything
  // owed is read in the rounds that follow. A read answered with a failure
  // is an answer: the round goes on, and the instrument's silence is
  // neither marked nor ended by it. The read is owed still: with the others
  // answered so, it is made again, in turn, in the first round a second
  // after the first of them failed, and not for the notices heard
  // meanwhile; so an object whose reads always fail costs a read or two a
  // second, whatever the notices about it.
  // A round waits until the client has caught up with the notices received
  // (none is waiting on the subscriber): a list read while older notices
  // about it wait would have them applied again to the newer list. Between
  // its reads it gives way as soon as a notice waits, and after a default
  // deadline in any case, and goes on, without a pause, once the notices
  // are handled. So no round holds a notice back past about one read,
  // or one deadline with reads answered slowly. Under a stream the client
  // cannot catch up with, a round due runs once it has waited a deadline
  // for the notices, for a deadline at most: owed reads are not put off for
  // good. Notices still on their way to the subscriber are not seen, and
  // a read may still cross them (the header of the child notices says what
  // that leaves). `caughtUp` tells that no notice waits. Outside listener
  // calls.
  void ReadOwed(bool caughtUp);
  // Whether a notice waits on the subscriber, unread.
  bool NoticeWaiting();
  // Owes `read` instead of making it, on the client thread, while the
  // instrument is known not to answer or when it is owed already; see
  // RefreshOwedInstead. Without a read (null), nothing is owed, and only
  // the silence keeps the caller from reading.
  bool OwedInstead(const OwedRead* read);
  bool OwedInstead(const OwedRead& read) { return OwedInstead(&read); }
  // One owed read, of `proxy` (the filed proxy of its id) for a refresh or a
  // child list; false when it got no answer in time or a failure, and is
  // owed again.
  bool ReadAgain(const OwedRead& read, RemoteObject* proxy);
  // Held from before a digest is asked for until the proxies made from it
  // are filed, so that the notices heard meanwhile are kept for them.
  class Making {
  public:
    explicit Making(Client& owner);
    ~Making();
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
    const std::uint64_t since;

  private:
    Client& client;
  };
  // The count of notices kept, as a making under way from now on.
  std::uint64_t BeginMaking();
  // An object notice heard, kept for the makings under way. Under
  // directoryMutex.
  void KeepWhileMaking(const VeskProtocolMessage::ServerPublishMessage& message);
  // What the notices kept after *since say of `made`; see FileOrTakeFiled.
  // Applies the renames, and tells what is to be done to it without the
  // lock: read itself again (which covers every notice heard so far), or
  // else apply `notices` (its own child and whole-state notices) in order.
  // Moves *since past what it has looked at. Under directoryMutex.
  enum class Heard { kFile, kAskAgain, kGone, kMissed };
  struct Replay {
    bool readAgain = false;
    std::vector<VeskProtocolMessage::ServerPublishMessage> notices;
  };
  Heard TakeNoticesHeardSince(RemoteObject& made, std::uint64_t* since, bool mayAskAgain, Replay* replay);

  //==============================================================================
  // The texts handed out by reference (see GetName), guarded by textsMutex,
  // a leaf.
  KeptValues<std::string> names{"Unnamed Client"};
  KeptValues<std::string> productNames, productNameCodes, productVersions, rpcEndpoints;
  mutable std::mutex textsMutex;
  std::atomic<int> defaultDeadline{5000};
  std::atomic<int> longDeadline{300000};
  std::atomic<int> clientId{-1};
  std::atomic<bool> closed{true};
  std::atomic<std::uint64_t> connectionCount{0};
  // Close() calls so far: a Connect ends when one comes while it runs.
  std::atomic<std::uint64_t> closeRequests{0};
  // The value calls under way (ValueCall), and the newest connection on
  // which this client made a change its proxies cannot follow.
  std::atomic<int> valueCallsUnderWay{0};
  std::atomic<std::uint64_t> changesNotFollowedOn{0};
  bool inProcessHostAllowed = false;

  std::vector<ConnectionListener*> connectionListeners;
  // Connection events not yet told, oldest first, and the thread telling
  // them (none when empty).
  struct ConnectionEvent {
    void (ConnectionListener::*callback)(Client*);
    std::uint64_t connection;
    // Where the thread that asked for it, telling it itself, learns whether
    // it was still current when its telling began; else null.
    bool* current;
  };
  std::deque<ConnectionEvent> pendingEvents;
  std::thread::id tellingThread;
  // The newest connection whose close has begun, and the newest whose
  // ConnectedToServer has begun to be told: what makes an event stale.
  std::uint64_t closeBegunUpTo = 0;
  std::uint64_t toldConnectionUpTo = 0;
  // Guards the members above. Only the calls' own lock is taken while it is
  // held; it is taken under closeMutex, and let go of around every listener
  // call.
  std::mutex connectionListenerMutex;
  ListenerCalls connectionListenerCalls;

  std::map<std::uint64_t, std::vector<ServerMessageListener*>> listenersById;
  std::set<std::uint64_t> idsToCompact;
  int notifyDepth = 0;
  // Guards the three above and the writes of `closed`. Taken under the close
  // and directory locks, and under a proxy's own lock (a descriptor or undo
  // manager filed as it is made); only the calls' own lock is taken while it
  // is held, and it is let go of around every listener call.
  std::mutex listenerMutex;
  ListenerCalls serverMessageCalls;

  // The path index lists each filed proxy once, under the path it says it
  // has, so it follows from the proxies' own places (FileWhereItIs after
  // each change of one): two proxies list one path while the client is
  // behind the instrument (a rename heard after a look-up of the new name),
  // and a look-up by path hands out only a proxy that says it is there.
  using PathMap = std::multimap<std::string, RemoteObject*>;
  using AncestorMap = std::multimap<uint64_t, RemoteObject*>;
  std::map<uint64_t, RemoteObject*> objectsById;
  AncestorMap objectsByAncestorId;
  // Where each registered object was filed: the id it has in objectsById
  // (its own may have changed since: a failed refresh leaves it 0), its
  // path entry and its entries in objectsByAncestorId, so that unregistering
  // it takes out exactly those, at the cost of its number of ancestors.
  struct Filing {
    uint64_t id = 0;
    std::optional<PathMap::iterator> path;
    std::vector<AncestorMap::iterator> ancestors;
  };
  std::unordered_map<RemoteObject*, Filing> filings;
  PathMap objectsByPath;
  // Files `object`'s path and parents as it says they are now.
  void FilePlace(RemoteObject& object, Filing& filing, const std::string& path);
  // The reads owed (Owe), in turn, and apart from them those answered with
  // a failure in a round (OweAfterFailure), each in one only. Under
  // directoryMutex.
  InTurn<OwedRead> owedReads;
  InTurn<OwedRead> failedReads;
  // When the client thread may begin its next round of them (ReadOwed), since
  // when a round due has waited for the notices (none waiting: the epoch),
  // and whether the instrument is known not to answer (NoAnswerHeard); the
  // client thread's own; so is whether the last round gave way with reads
  // left, to go on as soon as the notices are handled.
  std::chrono::steady_clock::time_point nextOwedRound;
  std::chrono::steady_clock::time_point owedRoundWaitingSince;
  bool instrumentSilent = false;
  bool owedRoundGaveWay = false;
  // Reads on the client thread that got no answer (NoAnswerHeard), so far:
  // an owed read during which it grew was not answered whole, and one that
  // failed while it did not was answered with a failure.
  std::uint64_t unansweredReads = 0;
  // When those answered with a failure join the owed reads again; the
  // client thread's own.
  std::chrono::steady_clock::time_point failedReadsDue;
  // The object notices heard while proxies were being made (see Making),
  // back to the oldest making under way: a digest answered before a notice
  // that came before its proxy was filed would leave the proxy without it
  // for good. `noticesKept` counts those heard so far, and `keptBytes` is
  // the memory keeping them takes; beyond kMaxKeptBytes a notice is not
  // kept, and the makings under way then, from `noticesLost` on, ask again
  // or are read again once filed. Each is kept as it came on the wire, with
  // what tells whether a making needs to read it. All guarded by
  // directoryMutex.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{32} << 20;
  struct HeardNotice {
    std::uint64_t heard;
    std::uint64_t objectId;
    int type;  // the notice's server_message_type case
    std::string wire;
    std::size_t bytes;
  };
  std::deque<HeardNotice> noticesWhileMaking;
  std::multiset<std::uint64_t> makingsSince;
  std::uint64_t noticesKept = 0;
  std::uint64_t noticesLost = 0;
  std::size_t keptBytes = 0;
  // Taken inside the child-list lock when a child is first looked up, so no
  // proxy is released and no listener is called while it is held. An
  // object's own lock is taken under it only for a proxy being filed, which
  // no other thread has seen yet.
  std::recursive_mutex directoryMutex;
  std::vector<boost::shared_ptr<ParameterDescriptorRemappingList>> remappingLists;
  // Guards the three below; a leaf.
  std::mutex pendingDeleteMutex;
  std::set<RemoteObject*> pendingDeletes;
  std::vector<RemoteParameterDescriptor*> pendingDescriptorDeletes;
  std::vector<std::function<void()>> pendingDeletions;
  // Guards descriptorCache and liveDescriptors. Nothing else is taken while
  // it is held, and no descriptor is let go of under it: a descriptor's
  // destructor takes it.
  std::mutex descriptorCacheMutex;
  OnePerId::Map<uint64_t, RemoteParameterDescriptor> descriptorCache;
  std::set<RemoteParameterDescriptor*> liveDescriptors;
  // Guards undoManagers. Nothing else is taken while it is held, and no
  // manager is let go of under it: a manager's destructor takes it.
  std::mutex undoManagerMutex;
  OnePerId::Map<std::int64_t, RemoteUndoManager> undoManagers;

  std::unique_ptr<RemoteEventManager> eventManager;
  std::unique_ptr<RemoteFileSystem> fileSystem;
  std::shared_ptr<SoundLibraryBase> soundLibrary;
  SoundLibraryFactory soundLibraryFactory;
  std::unique_ptr<RemotePerformanceMixerFeedback> mixerFeedback;

  std::unique_ptr<zmq::socket_t> subscriber;
  std::unique_ptr<zmq::socket_t> wakeUpPair;
  std::string wakeUpEndpoint, publishEndpoint;

  std::unique_ptr<vrpc::application> rpcApplication;
  // When the client thread last heard from the server (or started); its own.
  std::chrono::steady_clock::time_point lastHeard;
  zmq::pollitem_t pollItems[2] = {};

  // Replaced only under partsMutex (by the connecting or closing thread),
  // read elsewhere only through ShareStub.
  ServiceStubs stubs;
  // Guards the stub pointers above and the soundLibrary and mixerFeedback
  // pointers, only while one is copied or swapped; no other lock is taken
  // under it, and what it replaced is let go after it.
  mutable std::mutex partsMutex;

  // Serialises the steps of connecting and of a close. Held across the
  // close's socket teardown (where its gate waits for calls being handed
  // over, which take no lock of the client), not across a connection
  // attempt's remote calls; taken before the directory's lock, the listener
  // locks (listenerMutex, connectionListenerMutex) and partsMutex; never held
  // while a listener is called or a front-end or proxy is let go of (their
  // destructors tell listeners), nor while waiting for a thread that may take
  // it: the client thread is joined under it only once its own close has
  // ended, after which that thread takes it no more. The listener calls of a
  // connection and of its close are ordered by TellConnectionEvent instead.
  std::recursive_mutex closeMutex;
  // The members below are guarded by closeMutex and changes to them are
  // told through closeStateChanged.
  std::condition_variable_any closeStateChanged;
  enum class Phase { kClosed, kConnecting, kConnected, kClosing };
  // The current (or last) connection: its number (the connection count when
  // it was made) and phase. A close claims the connection by moving it from
  // kConnected to kClosing, so that each connection is closed once, by the
  // close that claimed it, and no close touches a later connection. While a
  // Connect makes its calls (kConnecting) the lock is free: a close then
  // cancels the attempt and aborts its calls through its gate.
  std::uint64_t connection = 0;
  Phase phase = Phase::kClosed;
  std::shared_ptr<ConnectionGate> attemptGate;
  bool attemptCancelled = false;
  // The socket that wakes the client thread of the current connection, made
  // with it (so that no close needs a socket of its own) and kept until its
  // teardown, so that a wake-up stays queued; and whether it has woken it.
  std::unique_ptr<zmq::socket_t> waker;
  bool woken = false;
  // The thread of every close from its claim to its last listener call. A
  // close may outlive its connection (a listener of it connects again); a
  // Connect on another thread waits for them all.
  std::vector<std::thread::id> closingThreads;
  // The client thread of the last connection: running; closing its
  // connection itself (not joined then: it may be in a listener that waits
  // for the caller); its close ended, to be joined by the next Close or
  // Connect outside listener calls or the client's end (it may still be in a
  // listener call); being joined by one of them, without the lock; or joined.
  enum class ClientThreadState { kJoined, kRunning, kClosingItself, kToJoin, kJoining };
  ClientThreadState threadState = ClientThreadState::kJoined;
  // Connect and Close() calls under way, on any thread: the client's end
  // waits for them to return.
  int connectsUnderWay = 0;
  int closesUnderWay = 0;
  // The connection whose close was asked for inside a listener call and
  // handed to its client thread, which then gives the registration back.
  std::uint64_t closeAskedFor = 0;
  // The client's end has begun: every Connect from then on is refused.
  bool ending = false;

  // The running client thread, for recognising calls made on it.
  std::atomic<std::thread::id> clientThread{};
  // The connection the client thread serves; written before it starts.
  std::uint64_t threadConnection = 0;
  // The client thread has closed its connection itself; the thread's own.
  bool threadClosedConnection = false;
  // Set when the client thread's body has ended.
  std::mutex threadFinishedMutex;
  std::condition_variable threadFinishedChanged;
  bool threadFinished = true;
};

}  // namespace Orrery
