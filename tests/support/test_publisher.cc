#include "support/test_publisher.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace Orrery::Test {

TestPublisher::TestPublisher() : TestPublisher(Options{}) {}

TestPublisher::TestPublisher(Options options)
    : owned_context_(std::make_unique<zmq::context_t>(1)), context_(owned_context_.get()) {
  Init(std::move(options));
}

TestPublisher::TestPublisher(zmq::context_t& context, Options options) : context_(&context) {
  Init(std::move(options));
}

TestPublisher::~TestPublisher() { Stop(); }

void TestPublisher::Init(Options options) {
  options_ = std::move(options);
  heartbeat_ = options_.heartbeat;

  socket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::xpub);
  // Set before binding so that closing is bounded whatever happens later.
  socket_->set(zmq::sockopt::linger, static_cast<int>(options_.linger.count()));
  socket_->set(zmq::sockopt::sndhwm, options_.send_high_water_mark);
  // Every subscription and unsubscription is reported, not only the first
  // and last per prefix, so that subscribers can be counted.
  socket_->set(zmq::sockopt::xpub_verboser, 1);
  socket_->bind(options_.endpoint);
  endpoint_ = socket_->get(zmq::sockopt::last_endpoint);
  const auto colon = endpoint_.rfind(':');
  if (endpoint_.rfind("tcp://", 0) == 0 && colon != std::string::npos) {
    port_ = std::stoi(endpoint_.substr(colon + 1));
  }

  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");

  thread_ = std::thread([this] { Run(); });
}

//==============================================================================
bool TestPublisher::Publish(const VeskProtocolMessage::ServerPublishMessage& envelope) {
  std::string bytes;
  if (!envelope.SerializeToString(&bytes)) return false;
  return Enqueue({std::move(bytes)});
}

bool TestPublisher::PublishQuitting(std::int64_t object_id) {
  VeskProtocolMessage::ServerPublishMessage envelope;
  envelope.set_object_id(object_id);
  envelope.mutable_server_quitting();
  return Publish(envelope);
}

bool TestPublisher::PublishPing(std::int64_t object_id) {
  VeskProtocolMessage::ServerPublishMessage envelope;
  envelope.set_object_id(object_id);
  envelope.mutable_server_ping();
  return Publish(envelope);
}

bool TestPublisher::PublishRaw(std::string frame) { return Enqueue({std::move(frame)}); }

bool TestPublisher::PublishMultipart(std::vector<std::string> frames) {
  if (frames.empty()) return false;
  return Enqueue(std::move(frames));
}

bool TestPublisher::Enqueue(Frames frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || stopped_) return false;
  queue_.push_back(std::move(frames));
  ++queued_total_;
  WakeLocked();
  return true;
}

void TestPublisher::SetHeartbeat(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (enabled && !heartbeat_) heartbeat_resumed_ = true;
  heartbeat_ = enabled;
  WakeLocked();
}

// Called with mutex_ held, which keeps wake_fd_ open for the write.
void TestPublisher::WakeLocked() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  // Can only fail when the counter is saturated, and then the thread is due to wake anyway.
  [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
}

//==============================================================================
int TestPublisher::Subscribers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscribers_;
}

bool TestPublisher::WaitForSubscribers(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscribers_ >= count; });
}

bool TestPublisher::WaitForSubscribersAtMost(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return subscribers_ <= count; });
}

bool TestPublisher::WaitUntilSent(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = queued_total_;
  return changed_.wait_for(lock, timeout, [&] { return sent_total_ >= target || stopped_; }) &&
         sent_total_ >= target;
}

bool TestPublisher::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopping_ && !stopped_;
}

void TestPublisher::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    WakeLocked();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (wake_fd_ >= 0) {
    ::close(wake_fd_);
    wake_fd_ = -1;
  }
}

//==============================================================================
void TestPublisher::Run() {
  try {
    Loop();
  } catch (const zmq::error_t&) {
    // The shared context was terminated under us, or the socket failed:
    // either way this publisher is finished, and says so through Running().
  }
  socket_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    queue_.clear();
  }
  changed_.notify_all();
}

void TestPublisher::Loop() {
  using Clock = std::chrono::steady_clock;
  const auto interval = std::max(options_.heartbeat_interval, std::chrono::milliseconds(1));
  auto next_ping = Clock::now() + interval;

  for (;;) {
    bool stopping = false;
    bool heartbeat = false;
    bool resumed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
      heartbeat = heartbeat_;
      resumed = std::exchange(heartbeat_resumed_, false);
    }
    // What was queued before Stop still goes out, so a quitting notice
    // published just before stopping is not lost.
    SendQueued();
    if (stopping) return;

    auto now = Clock::now();
    if (resumed) next_ping = now;
    if (heartbeat && now >= next_ping) {
      SendPing();
      next_ping += interval;
      if (next_ping <= now) next_ping = now + interval;  // fell behind: no burst of pings
    }

    // Without a heartbeat the thread still wakes now and then; Stop, Publish
    // and SetHeartbeat wake it at once through the event descriptor.
    auto timeout = std::chrono::milliseconds(1000);
    if (heartbeat) {
      timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - now) +
                                      std::chrono::milliseconds(1));
    }
    std::vector<zmq::pollitem_t> items = {{socket_->handle(), 0, ZMQ_POLLIN, 0},
                                          {nullptr, wake_fd_, ZMQ_POLLIN, 0}};
    try {
      zmq::poll(items, timeout);
    } catch (const zmq::error_t& error) {
      if (error.num() == EINTR) continue;
      throw;
    }
    if (items[0].revents & ZMQ_POLLIN) ReadSubscriptions();
    if (items[1].revents & ZMQ_POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wake_fd_, &count, sizeof count);
    }
  }
}

void TestPublisher::SendQueued() {
  for (;;) {
    Frames frames;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) return;
      frames = std::move(queue_.front());
      queue_.pop_front();
    }
    SendFrames(frames);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++sent_total_;
    }
    changed_.notify_all();
  }
}

void TestPublisher::SendFrames(const Frames& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool last = i + 1 == frames.size();
    // A publish socket never blocks: past its high-water mark it drops, as a
    // real server's would.
    socket_->send(zmq::buffer(frames[i]),
                  last ? zmq::send_flags::dontwait : zmq::send_flags::dontwait | zmq::send_flags::sndmore);
  }
  ++messages_sent_;
}

void TestPublisher::SendPing() {
  VeskProtocolMessage::ServerPublishMessage envelope;
  envelope.set_object_id(options_.ping_object_id);
  envelope.mutable_server_ping();
  // Counted before it goes out, so a subscriber that received it sees it counted.
  ++pings_sent_;
  SendFrames({envelope.SerializeAsString()});
}

void TestPublisher::ReadSubscriptions() {
  bool changed = false;
  zmq::message_t message;
  while (socket_->recv(message, zmq::recv_flags::dontwait)) {
    if (message.size() == 0) continue;
    // First byte 1 subscribes, 0 unsubscribes; the rest is the prefix.
    const auto kind = static_cast<const unsigned char*>(message.data())[0];
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == 1) {
      ++subscribers_;
      changed = true;
    } else if (kind == 0 && subscribers_ > 0) {
      --subscribers_;
      changed = true;
    }
  }
  if (changed) changed_.notify_all();
}

}  // namespace Orrery::Test
