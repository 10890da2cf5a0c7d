// Holding a client's thread at a known point, and looking at what it has
// done as it reaches one: what the tests of the client's view share to
// order the client thread's work against the instrument's, without timing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"
#include "support/object_tree_server.h"

namespace Orrery::Test {

// A listener that holds the client thread until let go, so that a look-up
// on another thread runs before the client hears what was published after.
class HeldClientThread : public ServerMessageListener {
public:
  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage&) override {
    entered.set_value();
    release.get_future().wait();
  }
  std::promise<void> entered;
  std::promise<void> release;
};

// Holds the client thread in a listener call of a notice to an id no object
// has, from construction until Release, so that what the instrument does
// meanwhile is heard only after what the test does.
class ClientThreadHeld {
public:
  ClientThreadHeld(Client& client, ObjectTreeServer& server) : client(client) {
    using namespace std::chrono_literals;
    client.AddServerMessageListener(kHeldId, &held);
    VeskProtocolMessage::ServerPublishMessage message;
    message.set_object_id(static_cast<std::int64_t>(kHeldId));
    message.mutable_object_info_changed();
    // Published again until heard, as a sentinel is.
    bool entered = false;
    auto entry = held.entered.get_future();
    for (int attempt = 0; attempt < 20 && !entered; ++attempt) {
      EXPECT_TRUE(server.Publish(message));
      entered = entry.wait_for(500ms) == std::future_status::ready;
    }
    EXPECT_TRUE(entered);
  }
  ~ClientThreadHeld() { Release(); }
  void Release() {
    if (released) return;
    released = true;
    held.release.set_value();
    client.RemoveServerMessageListener(kHeldId, &held);
  }

private:
  static constexpr std::uint64_t kHeldId = 555555;  // no object's
  Client& client;
  HeldClientThread held;
  bool released = false;
};

// Runs `look` on the client thread as it hands over each marker, a notice
// to an id no object has, after the notices published before it, and keeps
// what it found.
class Marker : public ServerMessageListener {
public:
  Marker(Client& client, ObjectTreeServer& server, std::function<std::uint64_t()> look)
      : client(client), server(server), look(std::move(look)) {
    client.AddServerMessageListener(kId, this);
  }
  ~Marker() override { client.RemoveServerMessageListener(kId, this); }
  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage&) override {
    const std::uint64_t value = look();
    std::lock_guard<std::mutex> lock(mutex);
    found.push_back(value);
    heard.notify_all();
  }
  bool Publish() {
    VeskProtocolMessage::ServerPublishMessage message;
    message.set_object_id(static_cast<std::int64_t>(kId));
    message.mutable_object_info_changed();
    return server.Publish(message);
  }
  // What `look` found at the first marker handed over; nullopt when none
  // came within a minute.
  std::optional<std::uint64_t> First() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!heard.wait_for(lock, std::chrono::minutes(1), [&] { return !found.empty(); })) return std::nullopt;
    return found.front();
  }

private:
  static constexpr std::uint64_t kId = 555556;  // no object's
  Client& client;
  ObjectTreeServer& server;
  std::function<std::uint64_t()> look;
  std::mutex mutex;  // guards found; a leaf lock
  std::condition_variable heard;
  std::vector<std::uint64_t> found;
};

}  // namespace Orrery::Test
