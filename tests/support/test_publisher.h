// A notification publisher written directly on cppzmq: what the instrument's
// server does on its notification channel, scriptable from tests and reusable
// by the simulated instrument.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "API/Message/ServerMessages.pb.h"

namespace Orrery::Test {

//==============================================================================
// Publishes one ServerPublishMessage per single-frame message on a bound
// publish socket, plus a `server_ping` every heartbeat interval while running.
//
// The socket is an XPUB: on the wire it is a publisher like any other, and it
// also reports subscriptions, so a test can wait until its subscriber is really
// listening instead of losing the first messages to the slow-joiner race.
//
// All public methods are thread-safe. The socket is used only by the
// publisher's own thread; Publish* queue the frames and return at once, and
// frames go out in the order they were queued. Stop (and the destructor) sends
// what is still queued, closes the socket with a bounded linger and joins the
// thread; it never waits on a peer.
class TestPublisher {
public:
  struct Options {
    // "tcp://127.0.0.1:*" picks a free port; the simulated instrument can name
    // a fixed endpoint instead.
    std::string endpoint = "tcp://127.0.0.1:*";
    std::chrono::milliseconds heartbeat_interval{VeskProtocolMessage::SERVER_HEARTBEAT_INTERVAL_MS};
    bool heartbeat = true;
    // object_id of the heartbeat envelopes; receivers do not read it.
    std::int64_t ping_object_id = 0;
    // Upper bound on how long unsent frames may hold up closing the context.
    std::chrono::milliseconds linger{100};
    // Frames queued per subscriber before more are dropped for it, as
    // ZeroMQ's publishers do by default; 0 queues without a bound.
    int send_high_water_mark = 1000;
  };

  // Owns a ZeroMQ context of its own.
  TestPublisher();
  explicit TestPublisher(Options options);
  // Shares the caller's context, which must outlive the publisher.
  TestPublisher(zmq::context_t& context, Options options);
  ~TestPublisher();

  TestPublisher(const TestPublisher&) = delete;
  TestPublisher& operator=(const TestPublisher&) = delete;

  // The bound endpoint with the real port, e.g. "tcp://127.0.0.1:40123".
  const std::string& Endpoint() const { return endpoint_; }
  int Port() const { return port_; }

  //==============================================================================
  // Each returns false once the publisher has stopped (nothing is queued then).
  bool Publish(const VeskProtocolMessage::ServerPublishMessage& envelope);
  bool PublishQuitting(std::int64_t object_id = 0);
  bool PublishPing(std::int64_t object_id = 0);
  // Any bytes as one frame, e.g. bytes that do not parse as an envelope.
  bool PublishRaw(std::string frame);
  // Several frames as one multipart message (not what a conforming server sends).
  bool PublishMultipart(std::vector<std::string> frames);

  // Pauses or resumes the heartbeat, to simulate a server that falls silent.
  // Resuming sends a ping at once and keeps the interval from there.
  void SetHeartbeat(bool enabled);

  //==============================================================================
  // Subscriptions minus unsubscriptions seen so far; a subscriber that
  // subscribes to the empty prefix once counts once, and counts no more after
  // it unsubscribes or disconnects.
  int Subscribers() const;
  // Wait until at least / at most `count` subscribers are listening; false on
  // time-out.
  bool WaitForSubscribers(int count, std::chrono::milliseconds timeout) const;
  bool WaitForSubscribersAtMost(int count, std::chrono::milliseconds timeout) const;

  // Messages handed to the socket so far (pings included), and pings alone.
  std::uint64_t MessagesSent() const { return messages_sent_.load(); }
  std::uint64_t PingsSent() const { return pings_sent_.load(); }
  // Waits until every message queued before the call has been handed to the
  // socket; false on time-out.
  bool WaitUntilSent(std::chrono::milliseconds timeout) const;

  // Idempotent; also called by the destructor.
  void Stop();
  bool Running() const;

private:
  using Frames = std::vector<std::string>;

  void Init(Options options);
  bool Enqueue(Frames frames);
  void WakeLocked();
  void Run();
  void Loop();
  void SendQueued();
  void SendFrames(const Frames& frames);
  void SendPing();
  void ReadSubscriptions();

  std::unique_ptr<zmq::context_t> owned_context_;
  zmq::context_t* context_;
  Options options_;
  std::unique_ptr<zmq::socket_t> socket_;
  std::string endpoint_;
  int port_ = 0;
  int wake_fd_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Frames> queue_;
  std::uint64_t queued_total_ = 0;  // messages ever queued
  std::uint64_t sent_total_ = 0;    // of those, handed to the socket
  bool stopping_ = false;
  bool stopped_ = false;
  bool heartbeat_ = true;
  bool heartbeat_resumed_ = false;
  int subscribers_ = 0;

  std::atomic<std::uint64_t> messages_sent_{0};
  std::atomic<std::uint64_t> pings_sent_{0};
  std::mutex stop_mutex_;  // serialises concurrent Stop calls around join
  std::thread thread_;
};

}  // namespace Orrery::Test
