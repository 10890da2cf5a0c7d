// The SDK's connection to one instrument server: identification, registration,
// the notification thread ("Client") and the service stubs the front-ends call
// through.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/bimap.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <zmq.hpp>

#include "API/ServerMessageListener.h"
#include "Threading/Thread.h"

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

  class ConnectionListener {
  public:
    virtual ~ConnectionListener() = default;
    // At the end of a successful Connect.
    virtual void ConnectedToServer(Client* client) = 0;
    // First step of every close.
    virtual void DisconnectedFromServer(Client* client) = 0;
    // Last step of every close.
    virtual void ClientClosed(Client* client) = 0;
  };

  // Makes the sound-library front-end of a new connection; the client drops
  // it at the next close. A RemoteSoundLibrary unless set otherwise.
  using SoundLibraryFactory = std::function<std::shared_ptr<SoundLibraryBase>(Client*)>;

  Client();
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  //==============================================================================
  // Connects by host name and port (notifications on port + 1). 0 on success,
  // 1 on failure. Throws zmq::error_t on socket failures.
  int Connect(const std::string& name, const std::string& host, int port, const std::string& product);
  // Connects to explicit endpoints; the connection proper. Closes the
  // connection there is first and waits for closes under way on other
  // threads. Fails (1) on the client thread, which cannot start the new
  // connection's thread, and in a DisconnectedFromServer listener on the
  // closing thread.
  int Connect(const std::string& name, const std::string& rpcEndpoint, const std::string& publishEndpoint,
              const std::string& product);
  // Ends the connection there is when it is called, from any thread (on the
  // client thread it closes as that thread does). Returns once that
  // connection is closed and its client thread has ended. A close already
  // under way, the owner's on another thread or the client thread's own, is
  // not waited for (a listener of it may be the one that asked): it closes
  // the client, and a client thread that closed it is joined by the next
  // Close, Connect or the client's end. Subclasses close in their own
  // destructor.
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
  // Once this returns the listener is not called again and may be freed:
  // while the client thread is calling it, the removal waits for that call
  // to end (not on the client thread itself, where a listener may remove
  // itself). So the caller holds no lock that the listener's callback takes.
  void RemoveServerMessageListener(const std::uint64_t& objectId, ServerMessageListener* listener);

  //==============================================================================
  // The object directory: one proxy per server object handed out. Empty when
  // the client is closed or the server has no such object. Blocks on the
  // calling thread while a new proxy asks the server.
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
  void AddObjectToMap(const std::string& path, RemoteObject* object);
  void UnregisterObject(RemoteObject* object);
  // Queues a proxy for deletion on the client thread (or at the next close).
  void DeleteObjectLater(RemoteObject* object);
  bool CollectModulationTargets(const uint64_t& objectId, std::vector<boost::intrusive_ptr<Object>>& targets);

  // The descriptor cache.
  boost::shared_ptr<RemoteParameterDescriptor> GetRemoteParameterDescriptor(uint64_t descriptorId);
  void GetUncachedRemoteParameterDescriptors(
      const std::vector<uint64_t>& descriptorIds,
      std::vector<boost::shared_ptr<RemoteParameterDescriptor>>& fetched);
  // Removes the entry only while it still names `descriptor` (or none alive).
  void RemoveRemoteParameterDescriptorFromMap(uint64_t descriptorId,
                                              const RemoteParameterDescriptor* descriptor);
  boost::shared_ptr<const ParameterDescriptorRemapping> GetParameterDescriptorRemapping(
      const std::string& descriptorName) const;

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

  const std::string& GetName() const { return name; }
  const std::string& GetProductName() const { return productName; }
  const std::string& GetProductNameCode() const { return productNameCode; }
  const std::string& GetProductVersion() const { return productVersion; }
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

  const std::string& GetRpcEndpoint() const { return rpcEndpoint; }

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
  void NotifyToListener(const VeskProtocolMessage::ServerPublishMessage& message);
  void CleanupListenerList(const std::uint64_t& objectId);

  // Ends the connection this thread has claimed (ClaimClose).
  void InternalClose(bool fromClientThread);
  // The client thread's own close of its connection, unless the owner's is
  // under way; a failure there has no caller to reach.
  void CloseFromClientThread();
  // Marks the current connection's close as this thread's. Under closeMutex.
  void ClaimClose();
  // Closes whatever connection there is, waits for the closes under way on
  // other threads and joins a client thread whose own close has ended.
  // Returns with `lock` (of closeMutex) held; false when a close on this
  // very thread has not yet torn its connection down (a listener of it).
  bool CloseEverything(std::unique_lock<std::recursive_mutex>& lock);
  // Joins a client thread whose own close has ended. Under closeMutex.
  void JoinClientThreadIfEnded();
  // Unregisters this client at the server; a server that does not answer
  // within the short deadline is not waited for further.
  void RemoveFromServer();
  // Forgets the client id and drops the subscriber and wake-up sockets.
  void ReleaseConnectionSockets();
  // Drops what a failed connection attempt made.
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
  // Drops the front-ends of the last connection; on the owner's thread, with
  // the client thread ended, so that none is freed under its own dispatch.
  void ReleaseFrontEnds();
  void NotifyConnectionListeners(void (ConnectionListener::*callback)(Client*));
  void DoPendingDeleteObjects();
  void RenameInDirectory(const uint64_t& objectId, const std::string& newName);
  void UpdatePathMapForDescendants(const uint64_t& objectId, const std::string& newName);
  void UnregisterDescendants(const uint64_t& objectId);
  // Takes a reference to a registered, valid proxy that is not on its way
  // to deletion; null otherwise. Caller holds directoryMutex.
  boost::intrusive_ptr<Object> ReferenceRegistered(RemoteObject* object);

  //==============================================================================
  std::string name = "Unnamed Client";
  std::atomic<int> defaultDeadline{5000};
  std::atomic<int> longDeadline{300000};
  std::atomic<int> clientId{-1};
  std::atomic<bool> closed{true};
  std::atomic<std::uint64_t> connectionCount{0};
  std::string productName, productNameCode, productVersion;
  bool inProcessHostAllowed = false;

  std::vector<ConnectionListener*> connectionListeners;
  // Connection-listener calls under way, each with its thread.
  std::vector<std::pair<ConnectionListener*, std::thread::id>> connectionCalls;
  // Guards the two above. Nothing else is taken while it is held, and it is
  // let go of around every listener call; a removal waits instead, by
  // connectionCallEnded, for a call of that listener on another thread.
  std::mutex connectionListenerMutex;
  std::condition_variable connectionCallEnded;

  std::map<std::uint64_t, std::vector<ServerMessageListener*>> listenersById;
  std::set<std::uint64_t> idsToCompact;
  int notifyDepth = 0;
  // The listener the client thread is calling, and a signal when that call
  // ends: a removal waits for it, so a removed listener can be freed.
  const ServerMessageListener* listenerInCall = nullptr;
  std::condition_variable listenerCallEnded;
  // Guards the four above and the writes of `closed`. Taken under the close
  // and directory locks; nothing else is taken while it is held, and it is
  // let go of around every listener call.
  std::mutex listenerMutex;

  using PathMap = boost::bimap<std::string, RemoteObject*>;
  using AncestorMap = std::multimap<uint64_t, RemoteObject*>;
  std::map<uint64_t, RemoteObject*> objectsById;
  AncestorMap objectsByAncestorId;
  // Each registered object's own entries in objectsByAncestorId, so that
  // unregistering it costs its number of ancestors, not the map's size.
  std::unordered_map<RemoteObject*, std::vector<AncestorMap::iterator>> ancestorEntriesOf;
  PathMap objectsByPath;
  // Taken inside the child-list lock when a child is first looked up, so no
  // proxy is released and no listener is called while it is held.
  std::recursive_mutex directoryMutex;
  std::vector<boost::shared_ptr<ParameterDescriptorRemappingList>> remappingLists;
  std::mutex pendingDeleteMutex;
  std::set<RemoteObject*> pendingDeletes;
  // Guards descriptorCache. Nothing else is taken while it is held, and no
  // descriptor is let go of under it: a descriptor's destructor takes it.
  std::mutex descriptorCacheMutex;
  std::map<uint64_t, boost::weak_ptr<RemoteParameterDescriptor>> descriptorCache;

  std::unique_ptr<RemoteEventManager> eventManager;
  std::unique_ptr<RemoteFileSystem> fileSystem;
  std::shared_ptr<SoundLibraryBase> soundLibrary;
  SoundLibraryFactory soundLibraryFactory;
  std::unique_ptr<RemotePerformanceMixerFeedback> mixerFeedback;

  std::unique_ptr<zmq::socket_t> subscriber;
  std::unique_ptr<zmq::socket_t> wakeUpPair;
  std::string wakeUpEndpoint, publishEndpoint, rpcEndpoint;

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

  // Serialises connecting and the steps of a close. Held across connecting's
  // remote calls and the close's socket teardown; taken before the
  // directory's lock and partsMutex; never held while a listener is called
  // or a front-end or proxy is let go of (their destructors tell listeners),
  // nor while waiting for a thread that may take it: the client thread is
  // joined under it only once its own close has ended, after which that
  // thread takes it no more. What orders the listener calls of a connection
  // and of its close instead is below.
  std::recursive_mutex closeMutex;
  // The members below are guarded by closeMutex and changes to them are
  // told through closeStateChanged.
  std::condition_variable_any closeStateChanged;
  enum class Phase { kClosed, kConnected, kClosing };
  // The current (or last) connection: its number (the connection count when
  // it was made) and phase. A close claims the connection by moving it from
  // kConnected to kClosing, so that each connection is closed once, by the
  // close that claimed it, and no close touches a later connection.
  std::uint64_t connection = 0;
  Phase phase = Phase::kClosed;
  // The thread of every close from its claim to its last listener call. A
  // close may outlive its connection (a listener of it connects again); a
  // Connect on another thread waits for them all.
  std::vector<std::thread::id> closingThreads;
  // ConnectedToServer calls of `connection` are under way: its client
  // thread's own close waits for them, so that no listener hears of a close
  // before the connection, unless a Close() was asked meanwhile (perhaps by
  // one of them, or for them by another thread): closeWanted.
  bool announcing = false;
  bool closeWanted = false;
  // The client thread of the last connection: running; closing its
  // connection itself (not joined then: it may be in a listener that waits
  // for the caller); its close ended, to be joined by the next Close, Connect
  // or the client's end; or joined.
  enum class ClientThreadState { kJoined, kRunning, kClosingItself, kToJoin };
  ClientThreadState threadState = ClientThreadState::kJoined;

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
