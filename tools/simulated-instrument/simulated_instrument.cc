/*
 * Runs a simulated instrument on a thread of its own: a ZeroMQ ROUTER socket takes RPC requests on
 * one port, a test publisher sends notices on the port above it, and the services object computes
 * the answers. Run loops over Serve, which reads control flags and queued tasks under mutex_,
 * delivers answers finished by worker threads or held back by a delay, polls the router, an
 * eventfd and the DNS-SD socket, and passes each request to HandleRequest. Test faults, looked up
 * by "Service.Method" or by method name, drop, delay, hold, pad or garble answers, or make the
 * instrument die. A restart closes the sockets, sleeps, boots a version and binds the same port
 * pair again. Other threads reach the loop only through mutex_-guarded flags and a wake of the
 * eventfd, or through publisher_mutex_ for the publisher.
 */
#include "simulated_instrument.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <list>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <google/protobuf/unknown_field_set.h>
#include <zmq.hpp>

#include "dns_sd_announcement.h"
#include "support/test_publisher.h"
#include "support/test_server.h"

namespace Orrery::Simulator {

using Clock = std::chrono::steady_clock;
using Header = vrpc::rpc_response_header;

namespace {

// How long the instrument keeps serving after it accepted an update or a
// reboot, so that its answer reaches the client before it goes away.
constexpr std::chrono::milliseconds kRestartGrace{200};
// Bounds the time a closing socket may spend sending what is left.
constexpr int kLingerMs = 500;
// Larger requests are not calls of this protocol; ZeroMQ drops their sender.
constexpr std::int64_t kMaxRequestBytes = 16 << 20;
// Eleven 0xFF bytes: a varint longer than any, so no message parses them.
const std::string kGarbage(11, '\xff');

// Grows a serialised message to `size` bytes (give or take the byte of a
// shorter length) with a field that no message of the protocol has, which
// every parser keeps as unknown.
void Pad(std::string* payload, std::size_t size) {
  constexpr int kPaddingField = 536870911;  // the largest field number
  // A payload already at or above size is left as it is.
  if (payload->size() >= size) return;
  std::size_t length = size - payload->size();
  std::string bytes;
  // Starts with the whole gap as data, and while the tag and length push the total past size, cuts
  // the data by the overshoot. For payload 100 and size 1000: 900 bytes plus a 5-byte tag and a
  // 2-byte length make 907, which is 7 too many; 893 then gives exactly 1000.
  for (;;) {
    google::protobuf::UnknownFieldSet padding;
    padding.AddLengthDelimited(kPaddingField)->assign(length, 'p');
    bytes.clear();
    padding.SerializeToString(&bytes);
    // Tag and length take a few bytes: shortened once by as many.
    if (payload->size() + bytes.size() <= size || bytes.size() - length > length) break;
    length -= payload->size() + bytes.size() - size;
  }
  payload->append(bytes);
}

// How a request that is no well-formed call is answered.
struct Verdict {
  bool replyable = false;  // a delimiter follows the identity, so a DEALER can read a reply
  int error = 0;           // application error for a malformed call, 0 for a good one
  std::string text;
};

Verdict Judge(const Test::RpcRequest& request) {
  const auto& frames = request.frames;
  Verdict verdict;
  // With no identity, fewer than two frames or a non-empty first frame, a reply could not be
  // routed. The verdict then stays not replyable, and HandleRequest drops the message.
  if (request.identity.empty() || frames.size() < 2 || !frames[0].empty()) return verdict;
  verdict.replyable = true;
  vrpc::rpc_request_header header;
  // A second frame other than 8 bytes, a missing third frame or a header that does not parse gives
  // INVALID_HEADER. A good header in other than four frames gives INVALID_MESSAGE, with text such
  // as "... not 5".
  if (frames[1].size() != 8 || frames.size() < 3 || !header.ParseFromString(frames[2])) {
    verdict.error = Header::INVALID_HEADER;
    verdict.text = "Invalid request header";
  } else if (frames.size() != 4) {
    verdict.error = Header::INVALID_MESSAGE;
    verdict.text = "A request has four frames, not " + std::to_string(frames.size());
  }
  return verdict;
}

// One waiting request, if any; never blocks.
bool ReceiveRequest(zmq::socket_t& router, Test::RpcRequest* request) {
  // Reads the socket's events instead of blocking in a receive, so the caller takes only what is
  // already queued. POLLIN there means a whole message is ready.
  if (!(router.get(zmq::sockopt::events) & ZMQ_POLLIN)) return false;
  *request = Test::RpcRouterCodec::Decode(Test::RpcRouterCodec::ReceiveFrames(router));
  return true;
}

void Reply(zmq::socket_t& router, const Test::RpcRequest& request, const Header& header,
           const std::string& payload) {
  Test::RpcRouterCodec::Send(router, request.identity, Test::RpcRouterCodec::Reply(request, header, payload));
}

Header ErrorHeader(int application_error, const std::string& text) {
  Header header;
  header.set_status(Header::APPLICATION_ERROR);
  header.set_application_error(application_error);
  header.set_error(text);
  return header;
}

void Wake(int fd) {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes it readable for the poll in Serve or
  // SleepThroughRestart. A failed write is ignored.
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  std::uint64_t count = 0;
  // Reads and zeroes the counter so the next poll blocks again. Several Wakes since the last poll
  // fold into this one read.
  [[maybe_unused]] const auto got = ::read(fd, &count, sizeof count);
}

// The ports the system gives outgoing connections (Linux's default when the
// setting cannot be read).
struct PortRange {
  int low = 32768;
  int high = 60999;
};

PortRange EphemeralPorts() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  PortRange range;
  int low = 0;
  int high = 0;
  // The file's two numbers replace the Linux defaults only when low is at least 2048 and high is
  // not below low.
  if (file >> low >> high && low >= 2048 && high >= low) range = {low, high};
  return range;
}

std::string ConnectHost(const std::string& bind_address) {
  // A wildcard bind is reached through the IPv4 loopback.
  if (bind_address == "*" || bind_address == "0.0.0.0") return "127.0.0.1";
  return bind_address;
}

// Who holds a port this program could not bind, as far as a connection to
// it tells.
enum class PortHolder {
  kListener,      // something accepts connections there
  kNotListening,  // refused: a connection's end holds it, not a listener
  kUnknown,       // an address this cannot connect to, or no answer in time
};

PortHolder ProbePort(const std::string& bind_address, int port) {
  const std::string host = ConnectHost(bind_address);
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Only a literal IPv4 or IPv6 address can be probed; a host name gives kUnknown.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return PortHolder::kUnknown;
  }
  // Non-blocking, so connect returns at once and the wait is bounded by the poll below.
  const int probe = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return PortHolder::kUnknown;
  PortHolder holder = PortHolder::kUnknown;
  int error = 0;
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // A listener whose queue is full lets a connection wait: bounded.
      pollfd item{probe, POLLOUT, 0};
      // On a timeout, error stays EINPROGRESS and the result stays kUnknown. Otherwise SO_ERROR
      // holds the connect's outcome, with 0 meaning connected.
      if (::poll(&item, 1, 1000) == 1) {
        socklen_t size = sizeof error;
        if (::getsockopt(probe, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
  }
  // Zero means connected, either at once or after the poll.
  if (error == 0) {
    // A connection from the port to itself (the system may pick it as the
    // probe's own end when nothing holds it) is no listener.
    sockaddr_storage own{};
    socklen_t size = sizeof own;
    const bool self =
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&own), &size) == 0 &&
        ntohs(own.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&own)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&own)->sin6_port) == port;
    holder = self ? PortHolder::kNotListening : PortHolder::kListener;
  } else if (error == ECONNREFUSED && host == bind_address) {
    // Refused on the loopback says nothing of a listener on another of
    // this computer's addresses, which a bind on every one runs into.
    holder = PortHolder::kNotListening;
  }
  ::close(probe);
  // Any other error leaves kUnknown. The probe socket is closed in every case once it was created.
  return holder;
}

// Why a fixed port is taken, as far as can be told, and the way out.
std::string PortTaken(const std::string& address, int port, bool notifications) {
  // outgoing tells whether closed client connections may hold the port, which changes the advice
  // below.
  const PortRange range = EphemeralPorts();
  const bool outgoing = port >= range.low && port <= range.high;
  std::string text = "cannot listen on " + address + ":" + std::to_string(port) +
                     (notifications ? " (notifications, the port above the RPC port)" : "") +
                     ": the port is in use. ";
  // notifications is set by OpenSockets when the failing port is the one above the chosen RPC
  // port.
  switch (ProbePort(address, port)) {
    case PortHolder::kListener:
      text += "Another program listens on it (`ss -ltnp` shows which): stop it, or choose another port. ";
      break;
    case PortHolder::kNotListening:
      if (outgoing) {
        text += "Nothing listens there, and it lies in the range this system gives outgoing connections (" +
                std::to_string(range.low) + "-" + std::to_string(range.high) +
                "): a connection holds it, most often one that ended in the last minute (TIME-WAIT in "
                "`ss -tan`). Wait a minute, or choose another port. ";
      } else {
        text +=
            "Nothing listens there: a connection of another program holds it, or one that ended in the "
            "last minute (TIME-WAIT); `ss -tanp` shows which. Wait a minute, or choose another port. ";
      }
      break;
    case PortHolder::kUnknown:
      text += "Another program listens on it or holds it (`ss -tanp` shows which)";
      text += outgoing ? ", or a connection that ended in the last minute (TIME-WAIT). " : ". ";
      break;
  }
  return text + "--port 0 takes a free pair and prints it; --port N chooses another.";
}

}  // namespace

//==============================================================================
bool ParseFault(const std::string& text, Fault* fault, std::string* error) {
  // Parses into a local Fault so that *fault is written only on success. Splits at the first
  // colon: "error:5:no: way" gives kind "error", code "5" and text "no: way".
  Fault parsed;
  const auto colon = text.find(':');
  const std::string kind = text.substr(0, colon);
  const std::string argument = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  try {
    if (kind == "delay" || kind == "hold") {
      parsed.kind = kind == "delay" ? Fault::Kind::kDelay : Fault::Kind::kHold;
      std::size_t used = 0;
      // stol throws on an empty or non-numeric argument, so "delay" alone fails. The used != size
      // check refuses trailing text such as "10ms".
      const long ms = std::stol(argument, &used);
      if (used != argument.size() || ms < 0) throw std::invalid_argument("delay");
      parsed.delay = std::chrono::milliseconds(ms);
    } else if (kind == "drop" && argument.empty()) {
      parsed.kind = Fault::Kind::kDrop;
    } else if (kind == "garbage" && argument.empty()) {
      parsed.kind = Fault::Kind::kGarbage;
    } else if (kind == "garbled" && argument.empty()) {
      parsed.kind = Fault::Kind::kGarbled;
    } else if (kind == "die" && argument.empty()) {
      parsed.kind = Fault::Kind::kDie;
    } else if (kind == "pad") {
      parsed.kind = Fault::Kind::kPad;
      std::size_t used = 0;
      parsed.padded_size = std::stoul(argument, &used);
      // stoul would wrap a leading minus into a huge size, so a minus is refused by checking the
      // first character. An empty argument has already thrown by this point.
      if (used != argument.size() || argument.front() == '-') throw std::invalid_argument("pad");
    } else if (kind == "error") {
      parsed.kind = Fault::Kind::kErrorHeader;
      // A bare "error" keeps the code and text the Fault starts with.
      if (!argument.empty()) {
        const auto second = argument.find(':');
        const std::string code = argument.substr(0, second);
        std::size_t used = 0;
        parsed.application_error = std::stoi(code, &used);
        if (used != code.size()) throw std::invalid_argument("code");
        if (second != std::string::npos) parsed.error_text = argument.substr(second + 1);
      }
    } else {
      // Unknown kinds land here, as do drop, garbage, garbled or die given an argument.
      // Out-of-range numbers from the std::sto calls are caught below as well.
      throw std::invalid_argument("kind");
    }
  } catch (const std::exception&) {
    *error = "bad fault \"" + text +
             "\" (delay:MS, hold:MS, drop, garbage, garbled, error[:CODE[:TEXT]], die or pad:BYTES)";
    return false;
  }
  *fault = parsed;
  return true;
}

//==============================================================================
// Everything the instrument's thread owns while it runs.
struct SimulatedInstrument::Loop {
  // An answer already computed and waiting for its due time. Serve sends it using the stored
  // request for routing.
  struct Pending {
    Clock::time_point due;
    Test::RpcRequest request;
    Header header;
    std::string payload;
    bool held = false;  // a kHold answer: the heartbeat resumes once it has gone
  };

  std::unique_ptr<zmq::socket_t> router;
  std::unique_ptr<Test::TestPublisher> publisher;
  DnsSdAnnouncement announcement;
  // Served strictly from the front, so an answer with a short delay queued behind a longer one
  // waits for it.
  std::deque<Pending> delayed;
  // A call whose answer is made on a thread of its own (Answer::finish).
  struct Working {
    Test::RpcRequest request;
    std::optional<Fault> fault;
    std::string name;
    Answer answer;
    // Set by the worker thread after its answer is written, and read by the loop thread.
    std::atomic<bool> done{false};
    std::thread thread;
  };
  // Each Working sits behind a unique_ptr, so the raw pointer its thread holds stays valid while
  // the list changes.
  std::list<std::unique_ptr<Working>> working;
  // Passed to every finish; true only while AbandonWork joins the workers.
  std::atomic<bool> cancel_work{false};
  // Set when a restart is due; Serve returns kRestart once that time has passed.
  std::optional<Clock::time_point> restart_at;
  // The version Run boots after the restart.
  std::string version_after_restart;
  int wake_fd = -1;

  ~Loop() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// Everything the loop uses, the eventfd included, exists and the sockets are bound before the
// thread starts. So a taken port throws from here, and the endpoints are valid on return.
SimulatedInstrument::SimulatedInstrument(Settings settings) : settings_(std::move(settings)) {
  if (settings_.root.empty()) throw std::runtime_error("the simulated instrument needs a storage folder");
  if (settings_.instance_name.empty())
    settings_.instance_name = "Vesk corvalent " + settings_.identity.serial;
  folder_ = std::make_unique<InstrumentFolder>(settings_.root);
  services_ = std::make_unique<InstrumentServices>(settings_.identity, *folder_, settings_.object_id_offset);
  services_->SetAddAnswer(settings_.add_answer);
  services_->SetFailWriteAfter(settings_.fail_write_after);
  services_->SetRefuseUpdate(settings_.refuse_update, settings_.restart_after_refusal);
  faults_ = settings_.faults;
  context_ = std::make_unique<zmq::context_t>(1);
  loop_ = std::make_unique<Loop>();
  loop_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop_->wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  OpenSockets(settings_.port);
  serving_ = true;
  thread_ = std::thread([this] { Run(); });
}

// Stop waits up to an hour for the loop to mark itself stopped; the join then reclaims the thread.
SimulatedInstrument::~SimulatedInstrument() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

std::string SimulatedInstrument::RpcEndpoint() const {
  return "tcp://" + ConnectHost(settings_.bind_address) + ":" + std::to_string(rpc_port_);
}

std::string SimulatedInstrument::PublishEndpoint() const {
  // The notifications port is always the RPC port plus one.
  return "tcp://" + ConnectHost(settings_.bind_address) + ":" + std::to_string(rpc_port_ + 1);
}

//==============================================================================
void SimulatedInstrument::SetFault(const std::string& method, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keys are "Service.Method" or a bare method name; HandleRequest tries the full name first.
  faults_[method] = std::move(fault);
}

void SimulatedInstrument::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

void SimulatedInstrument::Restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only sets a flag and wakes the loop. Serve turns it into an immediate restart that keeps the
  // installed version.
  restart_requested_ = true;
  Wake(loop_->wake_fd);
}

void SimulatedInstrument::RestartWithVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(mutex_);
  restart_requested_ = true;
  // Used once, for the next restart only.
  restart_version_ = version;
  Wake(loop_->wake_fd);
}

// Blocks until the loop thread has run task, and returns false when the instrument is not serving
// or stops first. It must not be called from the loop thread, since only that thread empties the
// queue. done is shared so it stays valid for a task still queued when this call returns.
bool SimulatedInstrument::RunOnInstrumentThread(std::function<void()> task) {
  auto done = std::make_shared<bool>(false);
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || !serving_) return false;
  tasks_.push_back([task = std::move(task), done, this] {
    task();
    std::lock_guard<std::mutex> finished(mutex_);
    *done = true;
    changed_.notify_all();
  });
  Wake(loop_->wake_fd);
  changed_.wait(lock, [&] { return *done || stopped_; });
  return *done;
}

void SimulatedInstrument::PublishAll(const std::vector<VeskProtocolMessage::ServerPublishMessage>& notices) {
  std::lock_guard<std::mutex> lock(publisher_mutex_);
  // Runs under publisher_mutex_, so it never races a restart replacing the publisher. While the
  // sockets are closed, nothing is sent.
  if (!loop_->publisher) return;
  for (const auto& notice : notices) loop_->publisher->Publish(notice);
}

bool SimulatedInstrument::RenameObject(std::int64_t id, const std::string& name) {
  bool known = false;
  const bool ran = RunOnInstrumentThread([&] {
    const auto notices = services_->RenameObject(id, name);
    // known is set on the loop thread and read here only after the mutex-guarded wait. An empty
    // set of notices counts as not known.
    known = !notices.empty();
    PublishAll(notices);
  });
  return ran && known;
}

bool SimulatedInstrument::ReplaceChild(std::int64_t parent, int index) {
  bool known = false;
  const bool ran = RunOnInstrumentThread([&] {
    const auto notices = services_->ReplaceChild(parent, index);
    known = !notices.empty();
    PublishAll(notices);
  });
  return ran && known;
}

void SimulatedInstrument::Die() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Serve returns kDie, and Run then closes the sockets with no quitting notice and no linger.
  die_requested_ = true;
  Wake(loop_->wake_fd);
}

void SimulatedInstrument::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
    Wake(loop_->wake_fd);
  }
  // This is also how the destructor ends the loop.
  WaitUntilStopped(std::chrono::hours(1));
}

bool SimulatedInstrument::Serving() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return serving_;
}

bool SimulatedInstrument::Stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

int SimulatedInstrument::Restarts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return restarts_;
}

bool SimulatedInstrument::WaitUntilServing(int restarts, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait also ends on a stop and the condition is tested again, so a stopped instrument
  // returns false at once instead of waiting out the timeout. restarts counts completed restarts;
  // 0 asks only for the first serving.
  return changed_.wait_for(lock, timeout, [&] { return (serving_ && restarts_ >= restarts) || stopped_; }) &&
         serving_ && restarts_ >= restarts;
}

bool SimulatedInstrument::WaitUntilStopped(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return stopped_; });
}

bool SimulatedInstrument::Publish(const VeskProtocolMessage::ServerPublishMessage& envelope) {
  std::lock_guard<std::mutex> lock(publisher_mutex_);
  return loop_->publisher && loop_->publisher->Publish(envelope);
}

bool SimulatedInstrument::PublishQuitting() {
  std::lock_guard<std::mutex> lock(publisher_mutex_);
  return loop_->publisher && loop_->publisher->PublishQuitting();
}

void SimulatedInstrument::SetHeartbeat(bool enabled) {
  std::lock_guard<std::mutex> lock(publisher_mutex_);
  // heartbeat_ is remembered for the next publisher. The current publisher pings only while no
  // answer is held.
  heartbeat_ = enabled;
  if (loop_->publisher) loop_->publisher->SetHeartbeat(enabled && held_answers_ == 0);
}

void SimulatedInstrument::CountHeldAnswer(int change) {
  std::lock_guard<std::mutex> lock(publisher_mutex_);
  // Goes up by one for each kHold answer queued and down by one as each is sent. With two held
  // answers, the heartbeat stays off until both have gone.
  held_answers_ += change;
  if (loop_->publisher) loop_->publisher->SetHeartbeat(heartbeat_ && held_answers_ == 0);
}

int SimulatedInstrument::Subscribers() const {
  std::lock_guard<std::mutex> lock(publisher_mutex_);
  return loop_->publisher ? loop_->publisher->Subscribers() : 0;
}

std::string SimulatedInstrument::AnnouncedName() const { return loop_->announcement.ConfirmedName(); }

//==============================================================================
void SimulatedInstrument::OpenSockets(int port) {
  // A restart binds the same pair again, so the pair is chosen once. ZeroMQ
  // closes the previous listeners on its own I/O thread, so a fixed pair can
  // still be taken for a moment after a restart closed it: try it again for a
  // while before giving up.
  //
  // A free pair is looked for below the range the system hands out to
  // outgoing connections: ports there are taken for a minute by every
  // connection a client closed (TIME_WAIT), and a neighbour of a port the
  // system picked is most often one of them.
  const int attempts = port == 0 ? 200 : 50;
  // Port 0 draws the RPC port from min(10000, low/2) up to low - 2, so the port above it also
  // stays below the outgoing range. With low 32768, that range is 10000 to 32766.
  std::mt19937 random(std::random_device{}());
  const int below = EphemeralPorts().low;
  std::uniform_int_distribution<int> candidates(std::min(10000, below / 2), below - 2);
  for (int attempt = 1;; ++attempt) {
    // The port being bound, for the error.
    int binding = port;
    try {
      auto router = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::router);
      router->set(zmq::sockopt::linger, kLingerMs);
      router->set(zmq::sockopt::maxmsgsize, kMaxRequestBytes);
      router->bind("tcp://" + settings_.bind_address + ":" +
                   std::to_string(port == 0 ? candidates(random) : port));
      const std::string endpoint = router->get(zmq::sockopt::last_endpoint);
      const int bound = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
      // 65535 leaves no port for notifications, so this socket is dropped and another attempt is
      // made.
      if (bound >= 65535) continue;  // no port above it
      // From here on, an error concerns the notifications port, and binding names it.
      binding = bound + 1;
      Test::TestPublisher::Options options;
      options.endpoint = "tcp://" + settings_.bind_address + ":" + std::to_string(bound + 1);
      options.linger = std::chrono::milliseconds(kLingerMs);
      // Guards heartbeat_ and the swap of the publisher that PublishAll and the other publisher
      // calls read.
      std::lock_guard<std::mutex> lock(publisher_mutex_);
      options.heartbeat = heartbeat_;
      loop_->publisher = std::make_unique<Test::TestPublisher>(*context_, options);
      loop_->router = std::move(router);
      rpc_port_ = bound;
      return;
    } catch (const zmq::error_t& error) {
      // A fixed port still taken after 50 tries, about 2 s at 40 ms apart, gets the explanation.
      // binding != port marks the notifications port as the one taken.
      if (port != 0 && error.num() == EADDRINUSE && attempt >= attempts)
        throw std::runtime_error(PortTaken(settings_.bind_address, binding, binding != port));
      // On a fixed port, other errors are thrown at once. Port 0 retries any error with a fresh
      // random port, up to 200 times, without pausing.
      if (attempt >= attempts || (port != 0 && error.num() != EADDRINUSE)) throw;
      if (port != 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }
}

void SimulatedInstrument::CloseSockets(bool quitting) {
  Loop& loop = *loop_;
  // Workers are joined first so that none finishes into closed sockets. Queued answers and a
  // pending restart are dropped along with them.
  AbandonWork();
  loop.announcement.Withdraw();
  loop.delayed.clear();
  loop.restart_at.reset();
  {
    // The answers held back are gone with the sockets; the next publisher
    // pings as set.
    std::lock_guard<std::mutex> lock(publisher_mutex_);
    held_answers_ = 0;
  }
  if (loop.publisher) {
    if (quitting) {
      // A quitting instrument tells subscribers and waits up to 500 ms for that notice to go out.
      loop.publisher->PublishQuitting();
      loop.publisher->WaitUntilSent(std::chrono::milliseconds(kLingerMs));
    }
    std::lock_guard<std::mutex> lock(publisher_mutex_);
    loop.publisher.reset();
  }
  if (loop.router) {
    // Without quitting, linger 0 discards replies still queued instead of sending them.
    if (!quitting) loop.router->set(zmq::sockopt::linger, 0);
    loop.router.reset();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  serving_ = false;
  changed_.notify_all();
}

void SimulatedInstrument::Announce() {
  if (!settings_.announce) return;
  std::string error;
  // A failed registration is only logged, and the instrument serves unannounced.
  if (loop_->announcement.Register(settings_.instance_name, static_cast<std::uint16_t>(rpc_port_),
                                   services_->CurrentIdentity().product_name, &error)) {
    Log("announcing \"" + settings_.instance_name + "\" as " + DnsSdAnnouncement::kServiceType);
  } else {
    Log(error);
  }
}

void SimulatedInstrument::Log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

//==============================================================================
void SimulatedInstrument::Run() {
  Log("serving " + services_->CurrentIdentity().product_name + " " + services_->InstalledVersion() + " on " +
      settings_.bind_address + ":" + std::to_string(rpc_port_) + " (notifications on port " +
      std::to_string(rpc_port_ + 1) + "), storage " + folder_->Root());
  try {
    Announce();
    for (;;) {
      const Next next = Serve();
      if (next == Next::kDie) {
        Log("died");
        CloseSockets(false);
        break;
      }
      if (next == Next::kStop) {
        Log("stopped");
        CloseSockets(true);
        break;
      }
      Log("restarting; back in " + std::to_string(settings_.restart_time.count()) + " ms");
      const std::string version = loop_->version_after_restart;
      CloseSockets(true);
      // A stop or die during the pause ends the loop without reopening the sockets.
      if (!SleepThroughRestart()) break;
      services_->Boot(version);
      // Binds the same rpc_port_ again, so clients keep their endpoints.
      OpenSockets(rpc_port_);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        serving_ = true;
        // WaitUntilServing compares against this count of completed restarts.
        ++restarts_;
        changed_.notify_all();
      }
      Log("back with version " + services_->InstalledVersion());
      Announce();
    }
  } catch (const std::exception& error) {
    Log(std::string("stopped by an error: ") + error.what());
    // An error tears down whatever exists without a quitting notice. The lines after it mark the
    // instrument stopped either way, which releases every waiter.
    AbandonWork();
    loop_->announcement.Withdraw();
    {
      std::lock_guard<std::mutex> lock(publisher_mutex_);
      loop_->publisher.reset();
    }
    loop_->router.reset();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  serving_ = false;
  stopped_ = true;
  changed_.notify_all();
}

SimulatedInstrument::Next SimulatedInstrument::Serve() {
  Loop& loop = *loop_;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (die_requested_) return Next::kDie;
      if (stop_requested_) return Next::kStop;
      // exchange clears the flag, so one request makes one restart. Since it is due now, the
      // restart happens on this pass, after queued tasks and finished work.
      if (std::exchange(restart_requested_, false)) {
        loop.restart_at = Clock::now();
        loop.version_after_restart = restart_version_.value_or(services_->InstalledVersion());
        restart_version_.reset();
      }
    }
    // Tasks run one at a time with mutex_ released, because each task takes mutex_ to mark itself
    // done.
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty()) break;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
    DeliverFinishedWork();
    const auto now = Clock::now();
    // A due restart is checked before due answers are sent, so those answers are dropped by
    // CloseSockets.
    if (loop.restart_at && now >= *loop.restart_at) return Next::kRestart;
    while (!loop.delayed.empty() && loop.delayed.front().due <= now) {
      const Loop::Pending& pending = loop.delayed.front();
      Reply(*loop.router, pending.request, pending.header, pending.payload);
      const bool held = pending.held;
      loop.delayed.pop_front();
      if (held) CountHeldAnswer(-1);
    }

    // The poll waits at most 1 s, cut short to reach the next due answer or restart. The added 1
    // ms covers truncation to milliseconds: 2.7 ms left gives 2 + 1 = 3 ms, and a time well past
    // gives 0.
    auto timeout = std::chrono::milliseconds(1000);
    auto shorten = [&](Clock::time_point when) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(when - now) + std::chrono::milliseconds(1);
      timeout = std::max(std::chrono::milliseconds(0), std::min(timeout, left));
    };
    if (!loop.delayed.empty()) shorten(loop.delayed.front().due);
    if (loop.restart_at) shorten(*loop.restart_at);
    // The indices below rely on this order: router, eventfd, then the DNS-SD socket when there is
    // one.
    std::vector<zmq::pollitem_t> items = {{loop.router->handle(), 0, ZMQ_POLLIN, 0},
                                          {nullptr, loop.wake_fd, ZMQ_POLLIN, 0}};
    const int dns_fd = loop.announcement.SocketFd();
    if (dns_fd >= 0) items.push_back({nullptr, dns_fd, ZMQ_POLLIN, 0});
    try {
      zmq::poll(items, timeout);
    } catch (const zmq::error_t& error) {
      // A signal restarts the pass, which rechecks the flags.
      if (error.num() == EINTR) continue;
      throw;
    }
    if (items[1].revents & ZMQ_POLLIN) Drain(loop.wake_fd);
    if (items.size() > 2 && (items[2].revents & ZMQ_POLLIN)) {
      // Taken before processing, to tell whether processing confirmed a new name.
      const std::string confirmed = loop.announcement.ConfirmedName();
      const bool alive = loop.announcement.ProcessResult();
      const std::string failure = loop.announcement.TakeFailure();
      if (!failure.empty()) {
        // A refused name stays refused; the instrument serves on unannounced.
        Log(failure);
        loop.announcement.Withdraw();
      } else if (!alive) {
        Log("lost the DNS-SD daemon; the announcement is withdrawn");
        loop.announcement.Withdraw();
      } else if (loop.announcement.ConfirmedName() != confirmed &&
                 !loop.announcement.ConfirmedName().empty()) {
        // Tests of discovery time it from this line (support/dnssd_network.h).
        Log("announcement confirmed as \"" + loop.announcement.ConfirmedName() + "\"");
        // The daemon renames a service whose name another one already has.
        if (loop.announcement.ConfirmedName() != settings_.instance_name)
          Log(DnsSdAnnouncement::TakenName(settings_.instance_name) + "; announced as \"" +
              loop.announcement.ConfirmedName() + "\" instead (--name or --serial choose another)");
      }
    }
    // Every waiting request, one at a time.
    Test::RpcRequest request;
    // A handler that returns anything other than kServe leaves the remaining requests queued.
    while (ReceiveRequest(*loop.router, &request)) {
      const Next next = HandleRequest(request);
      if (next != Next::kServe) return next;
    }
  }
}

SimulatedInstrument::Next SimulatedInstrument::HandleRequest(Test::RpcRequest& request) {
  Loop& loop = *loop_;
  const Verdict verdict = Judge(request);
  if (!verdict.replyable) {
    Log("dropped a message that is no request");
    return Next::kServe;
  }
  if (verdict.error != 0) {
    Log("answered a malformed request: " + verdict.text);
    Reply(*loop.router, request, ErrorHeader(verdict.error, verdict.text), std::string());
    return Next::kServe;
  }

  const std::string service = request.header.service();
  const std::string method = request.header.method();
  const std::string name = service + "." + method;
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = faults_.find(name);
    // A "Service.Method" entry wins over one for the bare method.
    if (found == faults_.end()) found = faults_.find(method);
    if (found != faults_.end()) {
      fault = found->second;
      // times counts uses down: a fault with times 2 acts on two calls and is then removed, while
      // one with 0 or less stays.
      if (found->second.times > 0 && --found->second.times == 0) faults_.erase(found);
    }
  }
  if (fault) {
    switch (fault->kind) {
      // These four act before the call is carried out, so the services' state is left untouched.
      // Delay, hold, pad and garbled act on the answer afterwards.
      case Fault::Kind::kDie:
        Log(name + ": dying at once");
        return Next::kDie;
      case Fault::Kind::kDrop:
        Log(name + ": dropped");
        return Next::kServe;
      case Fault::Kind::kGarbage:
        Log(name + ": answered with garbage");
        Reply(*loop.router, request, Header(), kGarbage);
        return Next::kServe;
      case Fault::Kind::kErrorHeader:
        Log(name + ": answered with error " + std::to_string(fault->application_error));
        Reply(*loop.router, request, ErrorHeader(fault->application_error, fault->error_text), std::string());
        return Next::kServe;
      case Fault::Kind::kDelay:
      case Fault::Kind::kHold:
      case Fault::Kind::kPad:
      case Fault::Kind::kGarbled:
        break;
    }
  }

  Answer answer;
  try {
    // Any exception from the services becomes an internal-error answer, so a failing handler never
    // ends the loop.
    answer = services_->Handle(service, method, request.payload);
  } catch (const std::exception& error) {
    answer = Answer::Error(Header::METHOD_NOT_IMPLEMENTED, std::string("internal error: ") + error.what());
  }
  // An answer with a finish function is completed on a worker thread and carries the fault along
  // to its delivery.
  if (answer.finish) {
    StartWork(std::move(request), fault, name, std::move(answer));
  } else {
    Deliver(request, std::move(answer), fault, name);
  }
  return Next::kServe;
}

void SimulatedInstrument::StartWork(Test::RpcRequest request, const std::optional<Fault>& fault,
                                    const std::string& name, Answer answer) {
  auto work = std::make_unique<Loop::Working>();
  work->request = std::move(request);
  work->fault = fault;
  work->name = name;
  // finish is moved out and cleared, so the stored answer is later delivered as an ordinary one.
  auto finish = std::move(answer.finish);
  answer.finish = nullptr;
  work->answer = std::move(answer);
  Loop::Working* running = work.get();
  // running stays valid: the Working leaves working only after DeliverFinishedWork or AbandonWork
  // has joined this thread.
  running->thread = std::thread([this, running, finish = std::move(finish)] {
    try {
      finish(&running->answer, loop_->cancel_work);
    } catch (const std::exception& error) {
      running->answer =
          Answer::Error(Header::METHOD_NOT_IMPLEMENTED, std::string("internal error: ") + error.what());
    }
    // done is set only after the answer is written. The wake makes Serve deliver it on its next
    // pass.
    running->done = true;
    Wake(loop_->wake_fd);
  });
  loop_->working.push_back(std::move(work));
}

void SimulatedInstrument::DeliverFinishedWork() {
  auto& working = loop_->working;
  for (auto work = working.begin(); work != working.end();) {
    if (!(*work)->done) {
      ++work;
      continue;
    }
    (*work)->thread.join();
    // done is set just before the thread ends, so the join is brief. The answer is then delivered
    // with its fault, as if it had been answered at once.
    Deliver((*work)->request, std::move((*work)->answer), (*work)->fault, (*work)->name);
    work = working.erase(work);
  }
}

void SimulatedInstrument::AbandonWork() {
  Loop& loop = *loop_;
  // cancel_work is raised for every running finish, each thread is joined, and its answer is
  // discarded without a reply. The flag is lowered again so later work runs uncancelled.
  loop.cancel_work = true;
  for (const auto& work : loop.working) {
    work->thread.join();
    Log(work->name + ": left unanswered");
  }
  loop.working.clear();
  loop.cancel_work = false;
}

void SimulatedInstrument::Deliver(Test::RpcRequest& request, Answer answer, const std::optional<Fault>& fault,
                                  const std::string& name) {
  Loop& loop = *loop_;
  const bool ok = answer.header.status() == Header::OK;
  // Every call is logged when log_calls is set; otherwise only errors and answers with a note are
  // logged.
  if (settings_.log_calls || !ok || !answer.note.empty()) {
    std::string line = name;
    if (!ok)
      line += ": error " + std::to_string(answer.header.application_error()) + " " + answer.header.error();
    if (!answer.note.empty()) line += ": " + answer.note;
    Log(line);
  }
  if (answer.restart) {
    // The grace lets this reply go out before the restart; Serve keeps serving other calls until
    // then.
    loop.restart_at = Clock::now() + kRestartGrace;
    loop.version_after_restart = answer.version_after_restart;
  }
  // Error answers carry no payload, and only successful ones are padded.
  std::string payload = ok ? std::move(answer.payload) : std::string();
  if (ok && fault && fault->kind == Fault::Kind::kPad) Pad(&payload, fault->padded_size);
  // Unlike kGarbage, garbled replaces header and payload after the services have already acted on
  // the call.
  if (fault && fault->kind == Fault::Kind::kGarbled) {
    Log(name + ": answered with garbage after carrying it out");
    answer.header = Header();
    payload = kGarbage;
  }
  if (fault && (fault->kind == Fault::Kind::kDelay || fault->kind == Fault::Kind::kHold)) {
    const bool held = fault->kind == Fault::Kind::kHold;
    if (held) {
      Log(name + ": answer held back for " + std::to_string(fault->delay.count()) +
          " ms, no heartbeat meanwhile");
      CountHeldAnswer(1);
    }
    // request is moved into the queue because the reply is routed by it later.
    loop.delayed.push_back(
        {Clock::now() + fault->delay, std::move(request), answer.header, std::move(payload), held});
  } else {
    Reply(*loop.router, request, answer.header, payload);
  }
  // Notices are published at once even when the reply waits, so subscribers can see a change
  // before its answer arrives.
  PublishAll(answer.notices);
}

// Waits for restart_time with the sockets closed, woken early only to recheck the flags. Returns
// false when a stop or die was asked for meanwhile.
bool SimulatedInstrument::SleepThroughRestart() {
  const auto back = Clock::now() + settings_.restart_time;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_ && !die_requested_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(back - Clock::now());
    if (left.count() <= 0) {
      // Restart requests made during the pause are dropped, since this restart already covers
      // them.
      restart_requested_ = false;
      return true;
    }
    // mutex_ is released during the poll so other threads can set flags and wake it.
    lock.unlock();
    std::vector<zmq::pollitem_t> items = {{nullptr, loop_->wake_fd, ZMQ_POLLIN, 0}};
    try {
      zmq::poll(items, left);
    } catch (const zmq::error_t& error) {
      if (error.num() != EINTR) throw;
    }
    if (items[0].revents & ZMQ_POLLIN) Drain(loop_->wake_fd);
    lock.lock();
  }
  return false;
}

}  // namespace Orrery::Simulator
