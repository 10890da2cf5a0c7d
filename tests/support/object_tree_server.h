// A server of a generated object tree, for measuring and testing the client's
// object directory on trees wider or deeper than the simulated instrument's.
// Below the root "|" it serves `wide` leaves ("|Item 0", "|Item 1", ...) and
// `chains` chains of `depth` objects each ("|Chain 0|Level 1|Level 2", ...).
// Each digest lists every ancestor, the direct parent first, as the
// instrument's do. It answers the client service (identification with no API
// name, registration) and the object service's GetDigest and GetID; any other
// call gets METHOD_NOT_IMPLEMENTED (and counts, as every call does).
// Notifications: the heartbeat, and what a test publishes.
// With `values`, the leaves carry values and the parameter-descriptor
// service's GetDigest answers for their two descriptors (below).
// Written on cppzmq and the generated messages, not on our transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "support/test_publisher.h"

namespace VeskProtocolMessage {
class GetDigestResponse;
class ServerPublishMessage;
}  // namespace VeskProtocolMessage

namespace Orrery::Test {

class ObjectTreeServer {
public:
  struct Shape {
    int wide = 0;
    int chains = 0;
    int depth = 0;
    // Leaf i holds the integer i, described by kLeafDescriptorId, whose
    // associated root object is AliasTarget(); leaf 0 instead holds an alias
    // of AliasTarget() (kAliasDescriptorId). Needs a chain. Their storage
    // type names and database types alternate from one digest to the next,
    // as do the leaves' descriptor's database types from one of its digests
    // to the next.
    bool values = false;
  };

  static constexpr std::int64_t kRootId = 100;
  static constexpr std::int64_t kLeafDescriptorId = 7;
  static constexpr std::int64_t kAliasDescriptorId = 8;

  explicit ObjectTreeServer(Shape shape);
  ~ObjectTreeServer();
  ObjectTreeServer(const ObjectTreeServer&) = delete;
  ObjectTreeServer& operator=(const ObjectTreeServer&) = delete;

  const std::string& RpcEndpoint() const { return endpoint_; }
  const std::string& PublishEndpoint() const { return publisher_.Endpoint(); }
  bool WaitForSubscribers(int count, std::chrono::milliseconds timeout) const {
    return publisher_.WaitForSubscribers(count, timeout);
  }

  std::int64_t LeafId(int index) const { return kFirstId + index; }
  // Level 0 is the chain's head, a child of the root.
  std::int64_t ChainId(int chain, int level) const {
    return kFirstId + shape_.wide + static_cast<std::int64_t>(chain) * shape_.depth + level;
  }
  std::string ChainPath(int chain, int level) const;
  // The last level of chain 0.
  std::int64_t AliasTarget() const { return ChainId(0, shape_.depth - 1); }

  // The next digest asked for `id` is answered only after `delay`, during
  // which the server answers nothing else.
  void HoldBackDigest(std::int64_t id, std::chrono::milliseconds delay) {
    held_delay_ms_ = static_cast<int>(delay.count());
    held_id_ = id;
  }
  // The same for the next identification. A long delay stands for a server
  // that does not answer (it ends with the server).
  void HoldBackIdentify(std::chrono::milliseconds delay) {
    held_identify_ms_ = static_cast<int>(delay.count());
  }
  // Whether an answer is being held back now.
  bool Holding() const { return holding_.load(); }

  // A notification, as the instrument would publish it; false once stopped.
  bool Publish(const VeskProtocolMessage::ServerPublishMessage& message) {
    return publisher_.Publish(message);
  }

  // The name of the leaves' descriptor in the digests answered from now on
  // ("Leaf" at first), as the instrument renames it; its change notice tells
  // the client to fetch the digest again.
  void RenameLeafDescriptor(const std::string& name) {
    std::lock_guard<std::mutex> lock(leaf_descriptor_mutex_);
    leaf_descriptor_name_ = name;
  }

  // GetDigest calls answered so far.
  std::uint64_t DigestCalls() const { return digest_calls_.load(); }
  // Requests of any service and method received so far.
  std::uint64_t Calls() const { return calls_.load(); }

  // The notice that the server is going away.
  bool PublishQuitting() { return publisher_.PublishQuitting(); }
  // Pauses or resumes the heartbeat: a server fallen silent.
  void SetHeartbeat(bool enabled) { publisher_.SetHeartbeat(enabled); }

private:
  static constexpr std::int64_t kFirstId = 1000;

  struct Node {
    enum class Kind { kNone, kRoot, kLeaf, kChain } kind = Kind::kNone;
    int index = 0;  // leaf index or chain number
    int level = 0;  // in a chain
  };

  Node Locate(std::int64_t id) const;
  Node LocatePath(const std::string& path) const;
  std::int64_t IdOf(const Node& node) const;
  // Answers nothing for `delayMs`, or until the server stops.
  void Hold(int delayMs);
  // False when the node does not exist.
  bool FillDigest(const Node& node, VeskProtocolMessage::GetDigestResponse* digest) const;
  void Run();

  const Shape shape_;
  zmq::context_t context_;
  zmq::socket_t router_;
  std::string endpoint_;
  TestPublisher publisher_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> digest_calls_{0};
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::int64_t> held_id_{0};
  std::atomic<int> held_delay_ms_{0};
  std::atomic<int> held_identify_ms_{0};
  std::atomic<bool> holding_{false};
  std::uint64_t leaf_descriptor_digests_ = 0;  // on the server's thread only
  std::mutex leaf_descriptor_mutex_;           // guards the name; a leaf lock
  std::string leaf_descriptor_name_ = "Leaf";
  std::thread thread_;
};

// The notice that object `id` is now called `name`.
VeskProtocolMessage::ServerPublishMessage Renamed(std::int64_t id, const std::string& name);

}  // namespace Orrery::Test
