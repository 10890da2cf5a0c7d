#include "API/Client.h"

#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "API/Message/ClientMessages.vrpc.h"
#include "API/Message/EventMessages.vrpc.h"
#include "API/Message/FileSystemMessages.vrpc.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ParameterDescriptorMessages.vrpc.h"
#include "API/Message/SoundLibraryMessages.vrpc.h"
#include "API/Message/UndoMessages.vrpc.h"
#include "API/RemoteEventManager.h"
#include "API/RemoteFileSystem.h"
#include "API/RemotePerformanceMixerFeedback.h"
#include "API/RemoteSoundLibrary.h"
#include "API/ServiceChannel.h"
#include "API/StubCall.h"
#include "API/ZmqContext.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "Util/STLHelper.h"
#include "vrpc/application.h"
#include "vrpc/rpc.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;

namespace {

// Priority 5 of 0..10 on the normal time-sharing policy, no processor tag.
constexpr int kClientThreadPriority = 5;
constexpr int kNormalPolicy = 2;
constexpr int kRemoveDeadlineMs = 500;

}  // namespace

Client::Client() : Thread("Client") {
  soundLibraryFactory = [](Client* client) { return std::make_shared<RemoteSoundLibrary>(client); };
  eventManager = std::make_unique<RemoteEventManager>(this);
  fileSystem = std::make_unique<RemoteFileSystem>(this);
  vrpc::application::options options;
  options.connection_manager_threads = 3;
  options.zeromq_context = API::GetZeroMQContext();
  options.zeromq_io_threads = 1;
  options.max_message_size = kMaxReplyBytes;
  rpcApplication = std::make_unique<vrpc::application>(options);
}

Client::~Client() {
  // A close the client thread or a listener's thread still makes ends, and
  // the client thread is joined, before anything goes. Counted as a Close(),
  // so that a Connect on another thread that has not begun its attempt
  // fails. A failure to close has no caller to go to from a destructor.
  // Begun under the close lock, the step in which a Connect counts itself
  // in: each Connect is then counted before this (and ends, cancelled or
  // refused, before the wait below returns) or refused at once, a Connect
  // from this end's own listener calls included, so the end closes once.
  {
    std::lock_guard<std::recursive_mutex> lock(closeMutex);
    ending = true;
    ++closeRequests;
  }
  try {
    std::unique_lock<std::recursive_mutex> lock(closeMutex, std::defer_lock);
    CloseEverything(lock, true);
  } catch (const zmq::error_t&) {
  }
  {
    // A Connect or a Close() under way on another thread returns first,
    // whatever that close did: each touches the client to its last step. The
    // Connect whose attempt the close ended fails soon; one it could not
    // end, at its deadline. A Close() made inside this end's own listener
    // calls has returned by now.
    std::unique_lock<std::recursive_mutex> lock(closeMutex);
    closeStateChanged.wait(lock, [this] { return connectsUnderWay == 0 && closesUnderWay == 0; });
  }
  // Whatever that close did (one that failed leaves its connection open and
  // the thread running), the client thread ends and is joined before
  // anything it uses goes: the exit flag ends its wait within a poll's time.
  // Nothing here once it has been joined.
  StopThread(-1);
  ReleaseFrontEnds();
  // Proxies and descriptors released since the close.
  DeletePendingNow();
  // Descriptors and proxies that hold only each other (an object its
  // descriptor, the descriptor its root or a source object, which holds the
  // first one's parent) would outlive the client: the descriptors let go of
  // their objects, and what that frees goes too. Nothing may use them after
  // the client's end, and no thread of it runs any more.
  std::vector<RemoteParameterDescriptor*> alive;
  {
    std::lock_guard<std::mutex> lock(descriptorCacheMutex);
    alive.assign(liveDescriptors.begin(), liveDescriptors.end());
  }
  // Letting go of objects only queues deletions, so each stays alive here.
  for (RemoteParameterDescriptor* descriptor : alive) descriptor->LetGoOfObjects();
  DeletePendingNow();
  rpcApplication->terminate();
  DeleteServiceStubs();
  rpcApplication.reset();
}

const char* Client::GetRequiredApiName() const { return ""; }
int Client::GetRequiredApiVersion() const { return 0; }
void Client::RegisterAdditionalServices() {}
void Client::UnregisterAdditionalServices() {}

bool Client::StartClientThread() {
  return StartThread(kClientThreadPriority, static_cast<SchedulingPolicy>(kNormalPolicy), -1);
}

//==============================================================================
class Client::ConnectUnderWay {
public:
  // Counted in, with the Close() calls made so far read in the same step,
  // unless the client's end has begun: a Connect is refused then.
  explicit ConnectUnderWay(Client& client) : client(client) {
    std::lock_guard<std::recursive_mutex> lock(client.closeMutex);
    if (client.ending) return;
    counted = true;
    closesBefore = client.closeRequests.load();
    ++client.connectsUnderWay;
  }
  // Told under the lock: the client's end, which waits for it, may free the
  // client once the lock is let go.
  ~ConnectUnderWay() {
    if (!counted) return;
    std::lock_guard<std::recursive_mutex> lock(client.closeMutex);
    --client.connectsUnderWay;
    client.closeStateChanged.notify_all();
  }
  ConnectUnderWay(const ConnectUnderWay&) = delete;
  ConnectUnderWay& operator=(const ConnectUnderWay&) = delete;

  bool counted = false;
  // A Close() after these ends the Connect.
  std::uint64_t closesBefore = 0;

private:
  Client& client;
};

class Client::CloseUnderWay {
public:
  // Counted in with the Close() asked for, so that a Connect counted in
  // before it fails.
  explicit CloseUnderWay(Client& client) : client(client) {
    std::lock_guard<std::recursive_mutex> lock(client.closeMutex);
    ++client.closeRequests;
    ++client.closesUnderWay;
  }
  // As a Connect's: nothing of the close touches the client after this.
  ~CloseUnderWay() {
    std::lock_guard<std::recursive_mutex> lock(client.closeMutex);
    --client.closesUnderWay;
    client.closeStateChanged.notify_all();
  }
  CloseUnderWay(const CloseUnderWay&) = delete;
  CloseUnderWay& operator=(const CloseUnderWay&) = delete;

private:
  Client& client;
};

int Client::Connect(const std::string& clientName, const std::string& host, int port,
                    const std::string& product) {
  const ConnectUnderWay underWay(*this);
  if (!underWay.counted) return 1;
  // A Close() while the name is looked up ends this Connect too.
  const std::uint64_t closesBefore = underWay.closesBefore;
  if (inProcessHostAllowed && host == "inproc") {
    return ConnectTo(clientName, "inproc://" + std::to_string(port), "inproc://" + std::to_string(port + 1),
                     product, closesBefore);
  }
  if (host.empty()) return 1;
  std::string address = host;
  if (address.back() == '.') address.pop_back();
  try {
    // getaddrinfo underneath: ".local" names go through nss-mdns.
    const Poco::Net::HostEntry entry = Poco::Net::DNS::hostByName(address);
    if (!entry.addresses().empty()) {
      const std::string text = entry.addresses().front().toString();
      if (!text.empty()) address = text == "::1" ? "localhost" : text;
    }
  } catch (const Poco::Exception&) {
    return 1;
  } catch (const std::exception&) {
    return 1;
  }
  return ConnectTo(clientName, "tcp://" + address + ":" + std::to_string(port),
                   "tcp://" + address + ":" + std::to_string(port + 1), product, closesBefore);
}

int Client::Connect(const std::string& clientName, const std::string& rpc, const std::string& publish,
                    const std::string& product) {
  const ConnectUnderWay underWay(*this);
  if (!underWay.counted) return 1;
  return ConnectTo(clientName, rpc, publish, product, underWay.closesBefore);
}

int Client::ConnectTo(const std::string& clientName, const std::string& rpc, const std::string& publish,
                      const std::string& product, std::uint64_t closesBefore) {
  // The new connection needs a client thread of its own, which this one
  // cannot start.
  if (std::this_thread::get_id() == clientThread.load()) return 1;

  // A connected client is closed first, so that its thread never polls
  // sockets that are being replaced and its registration is given back; a
  // thread that closed the client itself is joined. Inside a listener call
  // none of that is waited for: what would need a wait fails the Connect.
  std::unique_lock<std::recursive_mutex> lock(closeMutex, std::defer_lock);
  if (!CloseEverything(lock, !ListenerCalls::InsideListenerCall())) return 1;
  if (closeRequests.load() != closesBefore) return 1;
  Keep(names, clientName);
  Keep(rpcEndpoints, rpc);
  publishEndpoint = publish;

  // Numbered per connection: a late wake-up aimed at an earlier connection's
  // name can keep that name taken for a while, and a client made later at
  // the same address would otherwise find it in use.
  static std::atomic<unsigned long long> wakeUpNumber{0};
  char endpoint[128];
  std::snprintf(endpoint, sizeof endpoint, "inproc://%p:%llu", static_cast<void*>(this), ++wakeUpNumber);
  // Until the attempt begins, a failure drops the sockets made for it: a
  // socket failure is passed on as documented, an endpoint that cannot be
  // connected to fails the Connect.
  const auto dropSockets = [this] {
    waker.reset();
    subscriber.reset();
    wakeUpPair.reset();
    wakeUpEndpoint.clear();
  };
  try {
    zmq::context_t& context = *API::GetZeroMQContext();
    subscriber = std::make_unique<zmq::socket_t>(context, zmq::socket_type::sub);
    wakeUpPair = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
    // Made with the connection, so that its close needs no socket: the
    // process may have none left by then, and a close must still end it.
    waker = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
    woken = false;
    subscriber->set(zmq::sockopt::rcvhwm, kNotificationQueueLength);
    subscriber->set(zmq::sockopt::maxmsgsize, kMaxNotificationBytes);
    subscriber->set(zmq::sockopt::linger, 0);
    subscriber->set(zmq::sockopt::ipv6, 1);
    wakeUpPair->set(zmq::sockopt::linger, 0);
    waker->set(zmq::sockopt::linger, 0);
    wakeUpEndpoint = endpoint;
    wakeUpPair->bind(wakeUpEndpoint);
    waker->connect(wakeUpEndpoint);
  } catch (const zmq::error_t&) {
    dropSockets();
    throw;
  }
  try {
    subscriber->connect(publishEndpoint);
  } catch (const zmq::error_t&) {
    dropSockets();
    return 1;
  }
  subscriber->set(zmq::sockopt::subscribe, "");

  // The attempt ends however it ends, a step that throws included (the
  // transport makes a calling thread's sockets at its first call, and the
  // process may have none left): what it made is dropped and its phase
  // ends, so that no close or later Connect waits for it for good. A socket
  // failure is passed on as documented.
  struct AttemptEnd {
    Client& client;
    std::unique_lock<std::recursive_mutex>& lock;
    bool connected = false;
    ~AttemptEnd() {
      if (connected) return;
      if (!lock.owns_lock()) lock.lock();
      try {
        client.AbandonConnection();
      } catch (const std::exception&) {
        // Its sockets go with the next connection's, or the client.
      }
      client.phase = Phase::kClosed;
      client.attemptGate.reset();
      client.closeStateChanged.notify_all();
    }
  } attemptEnd{*this, lock};
  CreateServiceStubs();
  RegisterAdditionalServices();
  phase = Phase::kConnecting;
  attemptCancelled = false;
  clientId = 0;

  // The attempt's remote calls are made without the close lock, so that a
  // Close() can end them (aborting its gate) instead of waiting them out.
  // Only this thread's calls pass the gate until the instrument is accepted.
  lock.unlock();
  const int registeredId = VerifyProductAndVersion(product) == 0 ? Register() : 0;
  lock.lock();
  if (registeredId == 0 || attemptCancelled) {
    // An id the instrument gave is given back however the attempt ends; the
    // cancel still waits for the attempt, and nothing else of it is sent.
    if (registeredId != 0) {
      lock.unlock();
      GiveBackRegistration(registeredId);
    }
    return 1;
  }
  clientId = registeredId;

  pollItems[0] = {subscriber->handle(), 0, ZMQ_POLLIN, 0};
  pollItems[1] = {wakeUpPair->handle(), 0, ZMQ_POLLIN, 0};
  {
    std::lock_guard<std::mutex> listenerLock(listenerMutex);
    closed = false;
    ++connectionCount;
  }
  // The earlier thread is joined (CloseEverything), so none but the new one
  // sets this.
  {
    std::lock_guard<std::mutex> finishedLock(threadFinishedMutex);
    threadFinished = false;
  }
  threadConnection = connectionCount;
  // Accepted: every caller's calls pass from here on, the new client
  // thread's from its first. A read of that thread's refused here would be
  // taken for the instrument's silence, which defers the reads that notices
  // need (a child list known wrong kept, as owed) for a round's pause.
  attemptGate->Open();
  if (!StartClientThread()) {
    // Registered but without a thread to hear the server: give the
    // registration back and fail.
    {
      std::lock_guard<std::mutex> listenerLock(listenerMutex);
      closed = true;
      listenersById.clear();
      idsToCompact.clear();
    }
    {
      std::lock_guard<std::mutex> finishedLock(threadFinishedMutex);
      threadFinished = true;
    }
    lock.unlock();
    GiveBackRegistration(registeredId);
    return 1;
  }
  // Claimed by its thread's own close at the earliest once the lock is let
  // go.
  connection = connectionCount;
  threadState = ClientThreadState::kRunning;
  phase = Phase::kConnected;
  attemptGate.reset();
  attemptEnd.connected = true;
  closeStateChanged.notify_all();
  const std::uint64_t made = connection;
  lock.unlock();

  // The front-ends ask the server; made without the close lock, so that a
  // close meanwhile need not wait for them.
  std::shared_ptr<SoundLibraryBase> library = soundLibraryFactory ? soundLibraryFactory(this) : nullptr;
  std::unique_ptr<RemotePerformanceMixerFeedback> feedback =
      std::make_unique<RemotePerformanceMixerFeedback>(this);
  lock.lock();
  // Put in place unless the connection closed meanwhile; what they replace
  // goes after the lock (that connection's thread has been joined).
  const bool placed = phase == Phase::kConnected && connection == made;
  if (placed) {
    std::lock_guard<std::mutex> partsLock(partsMutex);
    soundLibrary.swap(library);
    mixerFeedback.swap(feedback);
  }
  lock.unlock();
  if (!placed) {
    // Registered on the connection that closed meanwhile, whose thread may be
    // in their dispatch now.
    std::shared_ptr<RemotePerformanceMixerFeedback> dropped(std::move(feedback));
    DeleteLater([library, dropped]() mutable {
      library.reset();
      dropped.reset();
    });
    library.reset();
    dropped.reset();
    // Its listeners hear its close, never that it connected.
    return 1;
  }
  library.reset();
  feedback.reset();
  // Without the close lock: a listener may close the client, or have
  // another thread close it, and wait for that. A close begun before the
  // listeners are told makes them hear none of this connection: it fails as
  // they heard. One begun after, a listener's own included, follows a
  // connection that was made.
  return TellConnectionEvent(&ConnectionListener::ConnectedToServer, made) ? 0 : 1;
}

bool Client::CloseEverything(std::unique_lock<std::recursive_mutex>& lock, bool mayWait) {
  const std::thread::id self = std::this_thread::get_id();
  const auto closingElsewhere = [&] {
    return std::any_of(closingThreads.begin(), closingThreads.end(),
                       [&](const std::thread::id& closing) { return closing != self; });
  };
  for (;;) {
    CloseConnection(mayWait);
    lock.lock();
    // Closes under way on other threads end first, their listeners with them.
    if (mayWait) closeStateChanged.wait(lock, [&] { return !closingElsewhere(); });
    // What is left under way is this thread's own close, before its teardown
    // (or, not waited for, another thread's).
    if (phase == Phase::kClosing) return false;
    if (phase == Phase::kClosed && !closingElsewhere()) {
      if (threadState == ClientThreadState::kJoined) return true;
      if (!JoinEndedClientThread(lock, mayWait)) return false;
      // The join may have let the lock go.
      if (phase == Phase::kClosed && !closingElsewhere() && threadState == ClientThreadState::kJoined)
        return true;
    }
    // Another thread connected, or began to, meanwhile: that ends too.
    if (!mayWait) return false;
    lock.unlock();
  }
}

bool Client::JoinEndedClientThread(std::unique_lock<std::recursive_mutex>& lock, bool mayWait) {
  for (;;) {
    switch (threadState) {
      case ClientThreadState::kJoined:
        return true;
      case ClientThreadState::kJoining:
        if (!mayWait) return false;
        closeStateChanged.wait(lock, [this] { return threadState != ClientThreadState::kJoining; });
        continue;
      case ClientThreadState::kToJoin: {
        bool finished = false;
        {
          std::lock_guard<std::mutex> finishedLock(threadFinishedMutex);
          finished = threadFinished;
        }
        if (finished) {
          // Past its last listener call: joined at once, taking no lock.
          StopThread(-1);
          threadState = ClientThreadState::kJoined;
          closeStateChanged.notify_all();
          return true;
        }
        // Still in a listener call, which may wait for a thread that takes
        // the close lock: joined without it.
        if (!mayWait) return false;
        threadState = ClientThreadState::kJoining;
        lock.unlock();
        StopThread(-1);
        lock.lock();
        threadState = ClientThreadState::kJoined;
        closeStateChanged.notify_all();
        return true;
      }
      default:
        // Running, or closing its connection itself: not ended.
        return false;
    }
  }
}

void Client::RemoveFromServer() {
  VPM::ClientRemoveRequest request;
  VPM::ClientRemoveResponse response;
  request.set_client_id(clientId);
  (void)CallStub(GetClientService(), &VPM::ClientService_Stub::Remove, request, &response, kRemoveDeadlineMs);
}

int Client::Register() {
  std::shared_ptr<ConnectionGate> gate;
  {
    std::lock_guard<std::mutex> lock(partsMutex);
    gate = stubs.gate;
  }
  if (!gate) return 0;
  // Passes only while the attempt has not been cancelled, but an abort does
  // not cut it at once once it has: its answer may carry an id to give back.
  auto stub = std::make_unique<VPM::ClientService_Stub>(
      new GatedChannel(rpcApplication->create_rpc_channel(GetRpcEndpoint()), gate, GatedChannel::kNotAborted),
      true);
  VPM::ClientAddRequest request;
  VPM::ClientAddResponse response;
  request.set_name(GetName());
  vrpc::rpc call;
  call.set_deadline_ms(defaultDeadline);
  vrpc::closure* const ended = gate->NewAwaitedCallEnd();
  try {
    stub->Add(request, &response, &call, ended);
  } catch (const std::exception&) {
    // Never handed over, so never ended either.
    delete ended;
    return 0;
  }
  // A cancelled attempt awaits the answer no longer than its give-back may
  // take, so that a Close() returns soon whatever the instrument does; an
  // id that comes later stays with the instrument.
  if (!gate->AwaitCall(std::chrono::milliseconds(kRemoveDeadlineMs))) stub.reset();
  call.wait();
  if (call.get_status() != vrpc::rpc_response_header::OK || response.result() != VPM::RESULT_OK) return 0;
  return response.client_id();
}

void Client::GiveBackRegistration(int id) {
  VPM::ClientRemoveRequest request;
  VPM::ClientRemoveResponse response;
  request.set_client_id(id);
  // As a close's RemoveFromServer, it may fail: an id that cannot be given
  // back (no socket left for its channel, no answer) is left to expire with
  // the instrument.
  try {
    VPM::ClientService_Stub stub(rpcApplication->create_rpc_channel(GetRpcEndpoint()), true);
    (void)CallStub(&stub, &VPM::ClientService_Stub::Remove, request, &response, kRemoveDeadlineMs);
  } catch (const std::exception&) {
  }
}

void Client::ReleaseConnectionSockets() {
  clientId = -1;
  waker.reset();
  woken = false;
  if (subscriber) subscriber->disconnect(publishEndpoint);
  if (wakeUpPair) wakeUpPair->unbind(wakeUpEndpoint);
  subscriber.reset();
  wakeUpPair.reset();
  publishEndpoint.clear();
  wakeUpEndpoint.clear();
}

void Client::AbandonConnection() {
  ShutServiceStubs();
  ReleaseConnectionSockets();
  // The transport closes a channel's connection when the channel goes, so a
  // reconnect loop keeps no sockets of its failed attempts.
  UnregisterAdditionalServices();
  DeleteServiceStubs();
}

void Client::CreateServiceStubs() {
  vrpc::application& rpc = *rpcApplication;
  ServiceStubs created;
  created.gate = std::make_shared<ConnectionGate>(std::this_thread::get_id());
  attemptGate = created.gate;
  const std::string& endpoint = GetRpcEndpoint();
  const auto channel = [&] { return new GatedChannel(rpc.create_rpc_channel(endpoint), created.gate); };
  created.client = std::make_shared<VPM::ClientService_Stub>(channel(), true);
  created.object = std::make_shared<VPM::ObjectService_Stub>(channel(), true);
  created.parameterDescriptor = std::make_shared<VPM::ParameterDescriptorService_Stub>(channel(), true);
  created.undo = std::make_shared<VPM::UndoService_Stub>(channel(), true);
  created.event = std::make_shared<VPM::EventService_Stub>(channel(), true);
  // Nothing here names a message of that schema, which would pull its
  // registration into the program with it; the stub's look-up needs it.
  (void)VPM::CreateViewRequest::descriptor();
  created.soundLibrary = std::make_shared<VPM::SoundLibraryService_Stub>(channel(), true);
  created.fileSystem = std::make_shared<VPM::FileSystemService_Stub>(channel(), true);
  SwapServiceStubs(created);
}

vrpc::rpc_channel* Client::CreateServiceChannel() {
  std::shared_ptr<ConnectionGate> gate;
  {
    std::lock_guard<std::mutex> lock(partsMutex);
    gate = stubs.gate;
  }
  vrpc::rpc_channel* channel = rpcApplication->create_rpc_channel(GetRpcEndpoint());
  return gate ? new GatedChannel(channel, std::move(gate)) : channel;
}

void Client::ShutServiceStubs() {
  std::lock_guard<std::mutex> lock(partsMutex);
  if (stubs.gate) stubs.gate->Shut();
}

void Client::DeleteServiceStubs() {
  ServiceStubs none;
  SwapServiceStubs(none);
}

void Client::SwapServiceStubs(ServiceStubs& replacement) {
  std::lock_guard<std::mutex> lock(partsMutex);
  std::swap(stubs, replacement);
}

void Client::ReleaseFrontEnds() {
  std::shared_ptr<SoundLibraryBase> library;
  std::unique_ptr<RemotePerformanceMixerFeedback> feedback;
  {
    std::lock_guard<std::mutex> lock(partsMutex);
    library.swap(soundLibrary);
    feedback.swap(mixerFeedback);
  }
  // The sound library tells its listeners of its end here, on this thread.
  library.reset();
  feedback.reset();
}

SoundLibraryBase* Client::GetSoundLibrary() const {
  std::lock_guard<std::mutex> lock(partsMutex);
  return soundLibrary.get();
}

RemotePerformanceMixerFeedback* Client::GetMixerFeedback() const {
  std::lock_guard<std::mutex> lock(partsMutex);
  return mixerFeedback.get();
}

int Client::VerifyProductAndVersion(const std::string& product) {
  VPM::ClientIdentifyServerRequest request;
  VPM::ClientIdentifyServerResponse response;
  if (!CallStubOk(GetClientService(), &VPM::ClientService_Stub::IdentifyServer, request, &response,
                  defaultDeadline))
    return 1;
  if (response.api_name() != GetRequiredApiName() || response.api_version() != GetRequiredApiVersion())
    return 2;
  Keep(productNames, response.product_name());
  Keep(productNameCodes, response.product_name_code());
  Keep(productVersions, response.product_version());
  if (product.empty() || product == response.product_name()) return 0;
  return 3;
}

void Client::SetCurrentServerDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  VPM::SetDateTimeRequest request;
  VPM::SetDateTimeResponse response;
  request.set_year(static_cast<unsigned>(utc.tm_year + 1900));
  // Counted from 0: the instrument reads it that way.
  request.set_month(static_cast<unsigned>(utc.tm_mon));
  request.set_day(static_cast<unsigned>(utc.tm_mday));
  request.set_hour(static_cast<unsigned>(utc.tm_hour));
  request.set_minute(static_cast<unsigned>(utc.tm_min));
  request.set_second(static_cast<unsigned>(utc.tm_sec));
  (void)CallStub(GetClientService(), &VPM::ClientService_Stub::SetDateTime, request, &response,
                 defaultDeadline);
}

//==============================================================================
void Client::Close() {
  const CloseUnderWay underWay(*this);
  CloseConnection(!ListenerCalls::InsideListenerCall());
}

void Client::CloseConnection(bool mayWait) {
  // On the client thread (from a listener) nobody could wake it or wait for
  // it: close as the thread itself does, and let it end after the callback.
  if (std::this_thread::get_id() == clientThread.load()) {
    CloseFromClientThread(true);
    return;
  }
  // Front-ends of a connection whose thread has been joined, let go of after
  // the lock.
  std::shared_ptr<SoundLibraryBase> library;
  std::unique_ptr<RemotePerformanceMixerFeedback> feedback;
  std::uint64_t claimed = 0;
  bool released = false;
  {
    std::unique_lock<std::recursive_mutex> lock(closeMutex);
    if (phase == Phase::kConnecting) {
      // Its calls end at once, and it fails.
      attemptCancelled = true;
      if (attemptGate) attemptGate->Abort();
      if (!mayWait) return;
      closeStateChanged.wait(lock, [this] { return phase != Phase::kConnecting; });
    }
    if (phase == Phase::kConnected && !mayWait) {
      // The client thread closes it after the call it may be in: waiting for
      // that thread here could close a cycle through a listener. Asked for by
      // the owner's side, so that close gives the registration back.
      closeAskedFor = connection;
      MarkCloseBegun(connection);
      WakeClientThread();
      return;
    }
    if (phase == Phase::kConnected) {
      ClaimClose();
      claimed = connection;
      try {
        WakeClientThread();
      } catch (const zmq::error_t&) {
        // The connection stays, to be closed again.
        phase = Phase::kConnected;
        closingThreads.erase(
            std::find(closingThreads.begin(), closingThreads.end(), std::this_thread::get_id()));
        lock.unlock();
        closeStateChanged.notify_all();
        throw;
      }
    } else if (phase == Phase::kClosed && mayWait && JoinEndedClientThread(lock, true) &&
               phase == Phase::kClosed) {
      // A thread that closed the client itself is joined here, before a
      // destructor changes what it may still call; not inside a listener
      // call, where it may be in a listener that waits for this one. Its
      // close left the front-ends to the owner: it may have run inside their
      // dispatch, and callers may hold them.
      std::lock_guard<std::mutex> partsLock(partsMutex);
      library.swap(soundLibrary);
      feedback.swap(mixerFeedback);
      released = true;
    }
    // Otherwise a close is under way, the owner's on another thread or the
    // client thread's own: it is not waited for, since a listener of it may
    // be waiting for this call.
  }
  closeStateChanged.notify_all();
  if (released) {
    library.reset();
    feedback.reset();
    // With no client thread, what was queued for it goes here.
    DoPendingDeleteObjects();
  }
  if (claimed == 0) return;

  // The claim keeps every other close and connect off this connection while
  // its thread is awaited without the lock: the thread may take it on its
  // way out (its own close, which finds this one under way).
  {
    std::unique_lock<std::mutex> lock(threadFinishedMutex);
    threadFinishedChanged.wait(lock, [this] { return threadFinished; });
  }
  StopThread(-1);
  {
    std::lock_guard<std::recursive_mutex> lock(closeMutex);
    threadState = ClientThreadState::kJoined;
  }
  InternalClose(false, claimed, true);
}

void Client::ClaimClose() {
  phase = Phase::kClosing;
  closingThreads.push_back(std::this_thread::get_id());
  MarkCloseBegun(connection);
}

void Client::WakeClientThread() {
  // No waker after a teardown that failed half-way: the thread is gone.
  if (woken || !waker) return;
  for (;;) {
    try {
      // Nobody waiting for it (EAGAIN) means the thread is on its way out anyway.
      (void)waker->send(zmq::const_buffer("w", 1), zmq::send_flags::dontwait);
      break;
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
    }
  }
  woken = true;
}

void Client::InternalClose(bool fromClientThread, std::uint64_t closing, bool giveBack) {
  // However this close ends, a Connect waiting for it goes on; a teardown
  // that failed leaves the connection to be closed again.
  struct CloseEnded {
    Client* client;
    bool fromClientThread;
    bool tornDown = false;
    ~CloseEnded() {
      {
        std::lock_guard<std::recursive_mutex> lock(client->closeMutex);
        if (!tornDown) client->phase = Phase::kConnected;
        auto& closingList = client->closingThreads;
        closingList.erase(std::find(closingList.begin(), closingList.end(), std::this_thread::get_id()));
        if (fromClientThread) client->threadState = ClientThreadState::kToJoin;
      }
      client->closeStateChanged.notify_all();
    }
  } closeEnded{this, fromClientThread};

  // Listeners are told, and front-ends and proxies let go of (their
  // destructors tell theirs), without the close lock: a listener may call
  // back into the client or wait for a thread that does.
  TellConnectionEvent(&ConnectionListener::DisconnectedFromServer, closing);
  // The client thread's own close keeps them: it may run inside their
  // dispatch, and callers hold them. The owner's next Close, Connect or the
  // client's end lets them go.
  if (!fromClientThread) ReleaseFrontEnds();
  DoPendingDeleteObjects();

  {
    std::lock_guard<std::recursive_mutex> lock(closeMutex);
    // Within the give-back's own short deadline, on whichever thread: no
    // listener call is awaited under the lock.
    if (giveBack && subscriber) {
      subscriber->set(zmq::sockopt::unsubscribe, "");
      RemoveFromServer();
    }
    // Calls from here on, through whatever stub, never reach the instrument;
    // those being handed over are sent before this returns.
    ShutServiceStubs();
    ReleaseConnectionSockets();

    std::lock_guard<std::recursive_mutex> directoryLock(directoryMutex);
    {
      std::lock_guard<std::mutex> listenerLock(listenerMutex);
      listenersById.clear();
      idsToCompact.clear();
      notifyDepth = 0;
      closed = true;
    }
    // Proxies held elsewhere survive, outside the directory. Queued deletions
    // stay queued: they run at the next poll, close or the client's end.
    objectsById.clear();
    objectsByAncestorId.clear();
    filings.clear();
    objectsByPath.clear();
    owedReads.Clear();
    failedReads.Clear();
    phase = Phase::kClosed;
    closeEnded.tornDown = true;
  }
  closeStateChanged.notify_all();
  // After the directory's lock: a listener may release proxies, and a release
  // can take the child-list lock, which is held around directory look-ups.
  TellConnectionEvent(&ConnectionListener::ClientClosed, closing);
}

void Client::CloseFromClientThread(bool asked) {
  // Its connection is closed once; after that this thread only ends.
  if (threadClosedConnection) return;
  bool giveBack = asked;
  {
    std::unique_lock<std::recursive_mutex> lock(closeMutex);
    // The owner's close has claimed it, and ends this thread.
    if (phase != Phase::kConnected || connection != threadConnection) return;
    ClaimClose();
    threadState = ClientThreadState::kClosingItself;
    threadClosedConnection = true;
    giveBack = giveBack || closeAskedFor == threadConnection;
  }
  try {
    InternalClose(true, threadConnection, giveBack);
  } catch (const zmq::error_t&) {
    // Nobody to tell on this thread; the sockets go with the next close,
    // connect or the client.
  }
}

//==============================================================================
void Client::AddConnectionListener(ConnectionListener* listener) {
  std::lock_guard<std::mutex> lock(connectionListenerMutex);
  STLHelper::push_back_unique(connectionListeners, listener);
}

void Client::RemoveConnectionListener(ConnectionListener* listener) {
  {
    std::lock_guard<std::mutex> lock(connectionListenerMutex);
    const auto found = std::find(connectionListeners.begin(), connectionListeners.end(), listener);
    if (found != connectionListeners.end()) connectionListeners.erase(found);
  }
  connectionListenerCalls.WaitForCallsElsewhere(listener);
}

void Client::MarkCloseBegun(std::uint64_t number) {
  std::lock_guard<std::mutex> lock(connectionListenerMutex);
  closeBegunUpTo = std::max(closeBegunUpTo, number);
}

bool Client::TellConnectionEvent(void (ConnectionListener::*callback)(Client*), std::uint64_t number) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(connectionListenerMutex);
  const auto stale = [this](const ConnectionEvent& event) {
    // A connection whose close has begun, or a close of a connection older
    // than one told since (by a listener of it).
    return event.callback == &ConnectionListener::ConnectedToServer ? event.connection <= closeBegunUpTo
                                                                    : event.connection < toldConnectionUpTo;
  };
  // Another thread is telling: it tells this event after the one it is at,
  // so that no listener hears two at once or out of order, and nobody here
  // waits for its listener calls.
  if (tellingThread != std::thread::id() && tellingThread != self) {
    pendingEvents.push_back({callback, number, nullptr});
    return !stale(pendingEvents.back());
  }
  // Set as this event's telling begins: here, or in a telling nested in the
  // listener calls made here, which end before this returns.
  bool current = false;
  pendingEvents.push_back({callback, number, &current});
  // On the telling thread itself, an event a listener caused is told at once.
  struct TellingEnded {
    Client* client;
    std::unique_lock<std::mutex>& lock;
    const bool outermost;
    bool* const current;
    ~TellingEnded() {
      if (!lock.owns_lock()) lock.lock();
      if (outermost) client->tellingThread = std::thread::id();
      // Left untold only when a listener threw.
      for (ConnectionEvent& left : client->pendingEvents)
        if (left.current == current) left.current = nullptr;
    }
  } tellingEnded{this, lock, tellingThread == std::thread::id(), &current};
  tellingThread = self;
  while (!pendingEvents.empty()) {
    const ConnectionEvent event = pendingEvents.front();
    pendingEvents.pop_front();
    if (event.current) *event.current = !stale(event);
    const bool connected = event.callback == &ConnectionListener::ConnectedToServer;
    if (connected) toldConnectionUpTo = std::max(toldConnectionUpTo, event.connection);
    const std::vector<ConnectionListener*> listeners = connectionListeners;
    for (ConnectionListener* listener : listeners) {
      if (stale(event)) break;
      // One removed meanwhile is not called.
      if (std::find(connectionListeners.begin(), connectionListeners.end(), listener) ==
          connectionListeners.end())
        continue;
      const ListenerCalls::Call call = connectionListenerCalls.Begin(listener);
      lock.unlock();
      (listener->*event.callback)(this);
      lock.lock();
    }
  }
  return current;
}

}  // namespace Orrery
