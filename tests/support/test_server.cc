/*
 * Runs an rpc server over a loopback ROUTER socket, answering from per-method scripts on one
 * worker thread. RpcRouterCodec splits each message into an RpcRequest and builds reply frames;
 * Serve records the request, picks the script for its service and method (or the fallback), and
 * may hold requests until a batch is full. Answer turns a response into a delayed Outgoing entry,
 * and SendDue sends entries once due, possibly several copies. A monitor socket counts
 * connections, and a pair of inproc sockets lets the destructor stop the thread. Counters and
 * scripts sit under mutex_, with changed_ waking waiters; outgoing_ is touched only by the worker.
 */
#include "support/test_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>

namespace Orrery::Test {

namespace {

std::string FrameToString(const zmq::message_t& frame) {
  return std::string(static_cast<const char*>(frame.data()), frame.size());
}

// The owner's address plus a process-wide counter keeps names distinct even when a later server
// reuses a freed address.
std::string UniqueInprocName(const void* owner, const char* what) {
  static std::atomic<unsigned> counter{0};
  std::ostringstream name;
  name << "inproc://test-server-" << owner << "-" << counter++ << "-" << what;
  return name.str();
}

}  // namespace

//==============================================================================
RpcRequest RpcRouterCodec::Decode(Frames frames) {
  RpcRequest request;
  if (frames.empty()) return request;
  // Moved, not copied: the frames may be large uploads.
  request.identity = std::move(frames.front());
  request.frames.assign(std::make_move_iterator(frames.begin() + 1), std::make_move_iterator(frames.end()));
  const Frames& rest = request.frames;
  if (rest.size() > 1) {
    request.event_id_bytes = rest[1];
    if (rest[1].size() == 8) {
      // Bytes are folded from last to first, so the first byte lands lowest: 01 followed by seven
      // zero bytes decodes to 1.
      for (int i = 7; i >= 0; --i)
        request.event_id =
            (request.event_id << 8) | static_cast<unsigned char>(rest[1][static_cast<std::size_t>(i)]);
    }
  }
  bool header_ok = false;
  if (rest.size() > 2) {
    request.header_bytes = rest[2];
    header_ok = request.header.ParseFromString(rest[2]);
  }
  if (rest.size() > 3) request.payload = rest[3];
  // Requests that fail these checks are still returned, recorded and served; only this flag marks
  // them.
  request.well_formed = rest.size() == 4 && rest[0].empty() && rest[1].size() == 8 && header_ok;
  return request;
}

RpcRouterCodec::Frames RpcRouterCodec::ReceiveFrames(zmq::socket_t& router) {
  Frames frames;
  zmq::message_t frame;
  do {
    if (!router.recv(frame, zmq::recv_flags::none)) continue;
    frames.push_back(FrameToString(frame));
  } while (frame.more());
  return frames;
}

void RpcRouterCodec::Send(zmq::socket_t& router, const std::string& identity, const Frames& frames) {
  // The identity frame carries sndmore only when frames follow, so an empty list sends a lone
  // identity.
  router.send(zmq::buffer(identity), frames.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore);
  for (std::size_t i = 0; i < frames.size(); ++i)
    router.send(zmq::buffer(frames[i]),
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

RpcRouterCodec::Frames RpcRouterCodec::Reply(const RpcRequest& request,
                                             const vrpc::rpc_response_header& header,
                                             const std::string& payload) {
  // The event id is echoed as the raw bytes received, so even a malformed id comes back unchanged.
  return {std::string(), request.event_id_bytes, header.SerializeAsString(), payload};
}

RpcRouterCodec::Frames RpcRouterCodec::Ok(const RpcRequest& request, const std::string& payload) {
  // A default-constructed header is sent, carrying whatever its defaults are.
  return Reply(request, vrpc::rpc_response_header(), payload);
}

RpcRouterCodec::Frames RpcRouterCodec::Error(const RpcRequest& request,
                                             vrpc::rpc_response_header_status_code status,
                                             int application_error, const std::string& text) {
  vrpc::rpc_response_header header;
  header.set_status(status);
  header.set_application_error(application_error);
  header.set_error(text);
  return Reply(request, header, std::string());
}

RpcRouterCodec::Frames RpcRouterCodec::Raw(const RpcRequest& request, const Frames& rest) {
  // The delimiter and echoed event id are kept so the reply still reaches its caller; everything
  // after them is arbitrary.
  Frames frames{std::string(), request.event_id_bytes};
  frames.insert(frames.end(), rest.begin(), rest.end());
  return frames;
}

//==============================================================================
TestServer::Responder TestServer::Ok(std::string payload) {
  return [payload](const RpcRequest& request) { return RpcRouterCodec::Ok(request, payload); };
}

TestServer::Responder TestServer::Echo() {
  return [](const RpcRequest& request) { return RpcRouterCodec::Ok(request, request.payload); };
}

TestServer::Responder TestServer::Error(vrpc::rpc_response_header_status_code status, int application_error,
                                        std::string text) {
  return [=](const RpcRequest& request) {
    return RpcRouterCodec::Error(request, status, application_error, text);
  };
}

TestServer::Responder TestServer::Raw(Frames rest) {
  return [rest](const RpcRequest& request) { return RpcRouterCodec::Raw(request, rest); };
}

//==============================================================================
TestServer::TestServer()
    : context_(1),
      router_(context_, zmq::socket_type::router),
      monitor_(context_, zmq::socket_type::pair),
      wake_receive_(context_, zmq::socket_type::pair),
      wake_send_(context_, zmq::socket_type::pair) {
  // Zero linger keeps closing from waiting on unsent replies.
  for (zmq::socket_t* socket : {&router_, &monitor_, &wake_receive_, &wake_send_})
    socket->set(zmq::sockopt::linger, 0);

  const std::string monitor_name = UniqueInprocName(this, "monitor");
  // The monitor is attached before binding, so no accepted connection is missed.
  if (zmq_socket_monitor(router_.handle(), monitor_name.c_str(),
                         ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0)
    throw zmq::error_t();
  monitor_.connect(monitor_name);

  const std::string wake_name = UniqueInprocName(this, "wake");
  wake_receive_.bind(wake_name);
  wake_send_.connect(wake_name);

  router_.bind("tcp://127.0.0.1:*");
  endpoint_ = router_.get(zmq::sockopt::last_endpoint);
  thread_ = std::thread([this] { Run(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  // Any message on the wake pair makes the worker return; replies still waiting for their delay
  // are dropped.
  wake_send_.send(zmq::str_buffer("stop"), zmq::send_flags::none);
  thread_.join();
  // Monitoring stops only after the worker has exited, since only the worker reads the monitor
  // socket.
  zmq_socket_monitor(router_.handle(), nullptr, 0);
}

void TestServer::SetScript(const std::string& service, const std::string& method, Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Scripts are copied when a request is served, so a change affects later requests only.
  scripts_[{service, method}] = std::move(script);
}

void TestServer::SetFallback(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(script);
}

std::vector<RpcRequest> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t TestServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

bool TestServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t TestServer::RepliesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_sent_;
}

bool TestServer::WaitForReplies(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return replies_sent_ >= count; });
}

int TestServer::Connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

bool TestServer::WaitForConnections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // This waits for an exact count, not a minimum, so it can also wait for connections to drop.
  return changed_.wait_for(lock, timeout, [&] { return connections_ == count; });
}

//==============================================================================
void TestServer::Run() {
  for (;;) {
    long timeout = -1;
    if (!outgoing_.empty()) {
      auto first = std::min_element(outgoing_.begin(), outgoing_.end(),
                                    [](const Outgoing& a, const Outgoing& b) { return a.due < b.due; });
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          first->due - std::chrono::steady_clock::now());
      // Truncation to milliseconds would wake just short of the due time; adding one avoids a busy
      // loop. A reply due in 2.7 ms gives 2 + 1 = 3.
      timeout = std::max<long>(0, static_cast<long>(wait.count()) + 1);
    }
    zmq_pollitem_t items[] = {{wake_receive_.handle(), 0, ZMQ_POLLIN, 0},
                              {monitor_.handle(), 0, ZMQ_POLLIN, 0},
                              {router_.handle(), 0, ZMQ_POLLIN, 0}};
    if (zmq_poll(items, 3, timeout) < 0) {
      // Only context termination ends the loop; other poll errors, such as an interrupted call,
      // retry.
      if (zmq_errno() == ETERM) return;
      continue;
    }
    if (items[0].revents != 0) return;
    if (items[1].revents != 0) ReadMonitor();
    // Only one message is read per wake-up; any further messages keep the socket readable for the
    // next poll.
    if (items[2].revents != 0) Serve(RpcRouterCodec::Decode(RpcRouterCodec::ReceiveFrames(router_)));
    SendDue();
  }
}

void TestServer::Serve(RpcRequest request) {
  Script script;
  std::vector<RpcRequest> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The request is logged and waiters woken before any reply is queued, so WaitForRequests may
    // return before the answer exists.
    requests_.push_back(request);
    changed_.notify_all();
    const auto key = std::make_pair(request.header.service(), request.header.method());
    auto found = scripts_.find(key);
    script = found != scripts_.end() ? found->second : fallback_;
    if (script.batch > 1) {
      auto& held = held_[key];
      held.push_back(request);
      // With batch 3, the first two requests return here unanswered and the third releases all
      // three together.
      if (held.size() < script.batch) return;
      batch.swap(held);
    }
  }
  if (batch.empty()) {
    Answer(script, request);
    return;
  }
  // A fixed seed makes the shuffled order repeatable from run to run.
  std::mt19937 random(script.shuffle_seed);
  std::shuffle(batch.begin(), batch.end(), random);
  for (const RpcRequest& held : batch) Answer(script, held);
}

void TestServer::Answer(const Script& script, const RpcRequest& request) {
  if (!script.respond) return;
  Frames frames = script.respond(request);
  // A missing responder or empty frames means no reply at all, simulating a lost answer.
  if (frames.empty()) return;
  outgoing_.push_back(Outgoing{std::chrono::steady_clock::now() + script.delay, request.identity,
                               std::move(frames), script.copies});
}

void TestServer::SendDue() {
  const auto now = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  // In arrival order among the due ones, so a shuffled batch keeps its order.
  std::vector<Outgoing> later;
  for (Outgoing& out : outgoing_) {
    if (out.due > now) {
      later.push_back(std::move(out));
      continue;
    }
    // Each copy counts as one reply sent; zero or negative copies send nothing and drop the entry.
    for (int i = 0; i < out.copies; ++i) {
      RpcRouterCodec::Send(router_, out.identity, out.frames);
      ++sent;
    }
  }
  outgoing_.swap(later);
  if (sent == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  replies_sent_ += sent;
  changed_.notify_all();
}

void TestServer::ReadMonitor() {
  zmq::message_t event;
  if (!monitor_.recv(event, zmq::recv_flags::dontwait)) return;
  zmq::message_t address;
  if (event.more()) (void)monitor_.recv(address, zmq::recv_flags::none);
  // The event frame begins with a 16-bit event id in native byte order; the address frame is read
  // only to clear it.
  if (event.size() < sizeof(std::uint16_t)) return;
  std::uint16_t id = 0;
  std::memcpy(&id, event.data(), sizeof id);
  std::lock_guard<std::mutex> lock(mutex_);
  if (id == ZMQ_EVENT_ACCEPTED) ++connections_;
  if (id == ZMQ_EVENT_DISCONNECTED) --connections_;
  changed_.notify_all();
}

}  // namespace Orrery::Test
