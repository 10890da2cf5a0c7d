// The shared test publisher, received by a plain SUB socket as a client would.
#include "support/test_publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "API/Message/ServerMessages.pb.h"

namespace {

using Orrery::Test::TestPublisher;
using VeskProtocolMessage::ServerPublishMessage;
using namespace std::chrono_literals;

constexpr auto kGenerous = 10s;

TestPublisher::Options Quiet() {
  TestPublisher::Options options;
  options.heartbeat = false;
  return options;
}

// A subscriber that takes every message, as the client's notification socket does.
class Subscriber {
public:
  // Linger 0 keeps closing this socket from waiting on unsent frames. The receive timeout makes a
  // missing message come back empty instead of hanging. The empty subscribe prefix matches every
  // message, including one whose payload is empty.
  Subscriber(zmq::context_t& context, const std::string& endpoint) : socket_(context, zmq::socket_type::sub) {
    socket_.set(zmq::sockopt::linger, 0);
    // ZeroMQ takes the receive timeout as an int count of milliseconds, so kGenerous of 10 s
    // becomes 10000.
    socket_.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::chrono::milliseconds(kGenerous).count()));
    socket_.set(zmq::sockopt::subscribe, "");
    socket_.connect(endpoint);
  }

  // The frames of the next message; empty when none came in time.
  std::vector<std::string> Receive() {
    // Frames are gathered until one reports no further part. A timeout drops any frames already
    // read and yields an empty vector. A message holding one empty frame yields {""}, so a timeout
    // stays distinct from an empty payload.
    std::vector<std::string> frames;
    for (;;) {
      zmq::message_t frame;
      if (!socket_.recv(frame, zmq::recv_flags::none)) return {};
      frames.push_back(frame.to_string());
      if (!frame.more()) return frames;
    }
  }

  // The next message, which must be one frame holding one envelope.
  ServerPublishMessage ReceiveEnvelope() {
    // EXPECT is used here rather than ASSERT because ASSERT cannot return from a function that
    // returns a value. A missing or malformed message records a failure and hands back a default
    // envelope whose type case is unset, so the caller's own checks fail as well.
    const auto frames = Receive();
    ServerPublishMessage envelope;
    EXPECT_EQ(frames.size(), 1u);
    if (frames.size() == 1) {
      EXPECT_TRUE(envelope.ParseFromString(frames[0]));
    }
    return envelope;
  }

  zmq::socket_t& socket() { return socket_; }

private:
  zmq::socket_t socket_;
};

//==============================================================================
TEST(TestPublisher, ScriptedMessagesArriveInOrderOneFrameEach) {
  // Default options bind TCP on loopback, and Endpoint is expected to be built from the chosen
  // port.
  TestPublisher publisher(Quiet());
  EXPECT_GT(publisher.Port(), 0);
  EXPECT_EQ(publisher.Endpoint(), "tcp://127.0.0.1:" + std::to_string(publisher.Port()));

  zmq::context_t context(1);
  Subscriber subscriber(context, publisher.Endpoint());
  // A PUB socket drops what it publishes before a subscriber has joined, so every scripted message
  // waits until the subscription is seen.
  ASSERT_TRUE(publisher.WaitForSubscribers(1, kGenerous));

  ServerPublishMessage renamed;
  renamed.set_object_id(42);
  renamed.mutable_object_renamed()->set_name("abc");
  // The length is given explicitly so the string holds exactly those ten bytes.
  const std::string garbage("\x0F\xFF garbage", 10);
  ASSERT_TRUE(publisher.Publish(renamed));
  ASSERT_TRUE(publisher.PublishQuitting(3));
  ASSERT_TRUE(publisher.PublishRaw(garbage));
  // An empty payload still goes out as one frame of its own.
  ASSERT_TRUE(publisher.PublishRaw(""));
  ASSERT_TRUE(publisher.PublishMultipart({"first", "second"}));

  // Publish is expected to send the envelope's serialization byte for byte as a single frame.
  const auto first = subscriber.Receive();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], renamed.SerializeAsString());

  const auto quitting = subscriber.ReceiveEnvelope();
  EXPECT_EQ(quitting.server_message_type_case(), ServerPublishMessage::kServerQuitting);
  EXPECT_EQ(quitting.object_id(), 3);

  const auto raw = subscriber.Receive();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0], garbage);
  ServerPublishMessage unparsable;
  // This proves the raw payload really is unparsable as an envelope, so it passed through without
  // being wrapped.
  EXPECT_FALSE(unparsable.ParseFromString(raw[0]));

  const auto empty = subscriber.Receive();
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], "");

  // The two parts arrive as one message, in the order given.
  EXPECT_EQ(subscriber.Receive(), (std::vector<std::string>{"first", "second"}));
  // Counts are read only after everything has left. The five are Publish, PublishQuitting, two
  // PublishRaw calls and the multipart message, which counts once. The ping count is 0 because the
  // heartbeat is off.
  EXPECT_TRUE(publisher.WaitUntilSent(kGenerous));
  EXPECT_EQ(publisher.MessagesSent(), 5u);
  EXPECT_EQ(publisher.PingsSent(), 0u);
}

// With a 20 ms interval, three pings arrive well inside the timeout. There is no wait for the
// subscriber, because pings repeat and any sent before the join are simply lost.
TEST(TestPublisher, SendsPingsWhileRunning) {
  TestPublisher::Options options;
  options.heartbeat_interval = 20ms;
  options.ping_object_id = 9;
  TestPublisher publisher(options);

  zmq::context_t context(1);
  Subscriber subscriber(context, publisher.Endpoint());
  for (int i = 0; i < 3; ++i) {
    const auto ping = subscriber.ReceiveEnvelope();
    EXPECT_EQ(ping.server_message_type_case(), ServerPublishMessage::kServerPing);
    EXPECT_EQ(ping.object_id(), 9);
    // These are the exact wire bytes expected for a ping carrying object id 9.
    EXPECT_EQ(ping.SerializeAsString(), std::string("\x08\x09\x5A\x00", 4));
  }
}

// Default options keep the heartbeat on, and pings carry object id 0.
TEST(TestPublisher, DefaultHeartbeatReachesASubscriber) {
  TestPublisher publisher;
  zmq::context_t context(1);
  Subscriber subscriber(context, publisher.Endpoint());
  const auto ping = subscriber.ReceiveEnvelope();
  EXPECT_EQ(ping.server_message_type_case(), ServerPublishMessage::kServerPing);
  EXPECT_EQ(ping.object_id(), 0);
}

TEST(TestPublisher, ResumedHeartbeatPingsAtOnce) {
  TestPublisher::Options options = Quiet();
  options.heartbeat_interval = 1h;  // only the ping sent on resuming can arrive
  TestPublisher publisher(options);
  zmq::context_t context(1);
  Subscriber subscriber(context, publisher.Endpoint());
  ASSERT_TRUE(publisher.WaitForSubscribers(1, kGenerous));

  // Turning the heartbeat on is expected to ping immediately. With a one-hour interval, any ping
  // arriving within 10 s proves that.
  publisher.SetHeartbeat(true);
  EXPECT_EQ(subscriber.ReceiveEnvelope().server_message_type_case(), ServerPublishMessage::kServerPing);
  EXPECT_EQ(publisher.PingsSent(), 1u);
}

TEST(TestPublisher, CountsSubscribersComingAndGoing) {
  TestPublisher publisher(Quiet());
  EXPECT_EQ(publisher.Subscribers(), 0);
  zmq::context_t context(1);
  {
    // Leaving this scope closes both subscriber sockets.
    Subscriber first(context, publisher.Endpoint());
    Subscriber second(context, publisher.Endpoint());
    EXPECT_TRUE(publisher.WaitForSubscribers(2, kGenerous));
  }
  // Disconnects are noticed asynchronously, so the count is waited for instead of read once.
  EXPECT_TRUE(publisher.WaitForSubscribersAtMost(0, kGenerous));
}

//==============================================================================
TEST(TestPublisher, BindsAGivenEndpointOnASharedContext) {
  zmq::context_t context(1);
  TestPublisher::Options options = Quiet();
  // Adding the process id keeps the inproc name apart from other test processes. A non-TCP
  // endpoint reports port 0.
  options.endpoint = "inproc://test-publisher-given-" + std::to_string(::getpid());
  TestPublisher publisher(context, options);
  EXPECT_EQ(publisher.Endpoint(), options.endpoint);
  EXPECT_EQ(publisher.Port(), 0);

  // An inproc endpoint is reachable only from the same context, which is why the publisher takes
  // the shared one.
  Subscriber subscriber(context, options.endpoint);
  ASSERT_TRUE(publisher.WaitForSubscribers(1, kGenerous));
  ASSERT_TRUE(publisher.PublishPing(4));
  EXPECT_EQ(subscriber.ReceiveEnvelope().object_id(), 4);
}

TEST(TestPublisher, EndpointInUseFailsAtConstruction) {
  TestPublisher first(Quiet());
  TestPublisher::Options options = Quiet();
  options.endpoint = first.Endpoint();
  // A second bind to an endpoint already in use is expected to throw from the constructor.
  EXPECT_THROW(TestPublisher second(options), zmq::error_t);
}

TEST(TestPublisher, PublishesFromManyThreadsInEachThreadsOrder) {
  TestPublisher publisher(Quiet());
  zmq::context_t context(1);
  Subscriber subscriber(context, publisher.Endpoint());
  ASSERT_TRUE(publisher.WaitForSubscribers(1, kGenerous));

  constexpr int kThreads = 4;
  constexpr int kEach = 200;  // all of them fit in the sockets' queues
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&publisher, t] {
      for (int i = 0; i < kEach; ++i) {
        ServerPublishMessage envelope;
        // object_id encodes thread and sequence, and checkpoint_id carries the thread. For
        // example, thread 2's sixth message has id 2005 and checkpoint 2. Keeping kEach below 1000
        // keeps the ids unambiguous.
        envelope.set_object_id(t * 1000 + i);
        envelope.mutable_checkpoint()->set_checkpoint_id(static_cast<std::uint32_t>(t));
        EXPECT_TRUE(publisher.Publish(envelope));
      }
    });
  }
  // All 800 messages are queued before any is read.
  for (auto& thread : threads) thread.join();

  // next[t] is the sequence number expected next from thread t. Order across threads is free, but
  // each thread's own order must hold.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto envelope = subscriber.ReceiveEnvelope();
    ASSERT_EQ(envelope.server_message_type_case(), ServerPublishMessage::kCheckpoint);
    const int t = static_cast<int>(envelope.checkpoint().checkpoint_id());
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(envelope.object_id(), t * 1000 + next[t]);
    ++next[t];
  }
  // Every thread is expected to have delivered all 200 of its messages.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

//==============================================================================
TEST(TestPublisher, WhatWasQueuedGoesOutOnStop) {
  TestPublisher::Options options = Quiet();
  // Stop is called right after queuing, so only the linger lets the 101 queued frames reach the
  // subscriber.
  options.linger = kGenerous;  // time for the last frames to leave; closing waits for no peer
  TestPublisher publisher(options);
  zmq::context_t context(1);
  Subscriber subscriber(context, publisher.Endpoint());
  ASSERT_TRUE(publisher.WaitForSubscribers(1, kGenerous));

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(publisher.PublishPing(i));
  ASSERT_TRUE(publisher.PublishQuitting());
  publisher.Stop();

  for (int i = 0; i < 100; ++i) ASSERT_EQ(subscriber.ReceiveEnvelope().object_id(), i);
  // The quitting notice, queued last, must arrive after all 100 pings.
  EXPECT_EQ(subscriber.ReceiveEnvelope().server_message_type_case(), ServerPublishMessage::kServerQuitting);
}

// A subscriber that never reads must not hold up stopping, nor the shared
// context's end afterwards.
TEST(TestPublisher, StopNeverWaitsForASubscriber) {
  zmq::context_t context(1);
  {
    TestPublisher publisher(context, Quiet());
    Subscriber stalled(context, publisher.Endpoint());
    ASSERT_TRUE(publisher.WaitForSubscribers(1, kGenerous));
    // 3000 frames of 4 KiB, about 12 MB, go to a subscriber that never reads. A PUB socket drops
    // frames rather than blocking when a queue fills, so every PublishRaw still returns true.
    const std::string big(4 * 1024, 'x');
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(publisher.PublishRaw(big));

    publisher.Stop();
    // Once stopped, the publisher reports not running, and every publish call returns false.
    EXPECT_FALSE(publisher.Running());
    EXPECT_FALSE(publisher.PublishQuitting());
    EXPECT_FALSE(publisher.PublishRaw("late"));
    publisher.Stop();  // again: nothing happens
  }
  context.close();  // returns: no socket is left open on it
}

}  // namespace
