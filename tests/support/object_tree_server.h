// A server of a generated object tree, for measuring and testing the client's
// object directory on trees wider or deeper than the simulated instrument's.
// Below the root "|" it serves `wide` leaves ("|Item 0", "|Item 1", ...) and
// `chains` chains of `depth` objects each ("|Chain 0|Level 1|Level 2", ...).
// Each digest lists every ancestor, the direct parent first, as the
// instrument's do. It answers the client service (identification with no API
// name, registration) and the object service's GetDigest and GetID; any other
// call gets METHOD_NOT_IMPLEMENTED. Notifications: the heartbeat only.
// Written on cppzmq and the generated messages, not on our transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "support/test_publisher.h"

namespace VeskProtocolMessage {
class GetDigestResponse;
}

namespace Orrery::Test {

class ObjectTreeServer {
public:
  struct Shape {
    int wide = 0;
    int chains = 0;
    int depth = 0;
  };

  static constexpr std::int64_t kRootId = 100;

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

  // A notification, as the instrument would publish it; false once stopped.
  bool Publish(const VeskProtocolMessage::ServerPublishMessage& message) {
    return publisher_.Publish(message);
  }

  // GetDigest calls answered so far.
  std::uint64_t DigestCalls() const { return digest_calls_.load(); }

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
  std::thread thread_;
};

}  // namespace Orrery::Test
