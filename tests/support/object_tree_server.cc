#include "support/object_tree_server.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "API/Message/ClientMessages.pb.h"
#include "API/Message/ObjectMessages.pb.h"
#include "API/Message/ParameterDescriptorMessages.pb.h"
#include "API/Message/ServerMessages.pb.h"
#include "support/test_server.h"
#include "vrpc/proto/vrpc.pb.h"

namespace Orrery::Test {

namespace VPM = VeskProtocolMessage;
using Header = vrpc::rpc_response_header;

namespace {

const char kItem[] = "Item ";
const char kChain[] = "Chain ";
const char kLevel[] = "Level ";

// The number after `prefix` in `text`, or -1.
int NumberAfter(const std::string& text, const char* prefix) {
  const std::string start(prefix);
  if (text.compare(0, start.size(), start) != 0 || text.size() == start.size()) return -1;
  int value = 0;
  for (size_t i = start.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || value > 100000000) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

ObjectTreeServer::ObjectTreeServer(Shape shape)
    : shape_(shape), context_(1), router_(context_, zmq::socket_type::router) {
  router_.set(zmq::sockopt::linger, 0);
  router_.set(zmq::sockopt::sndhwm, 0);
  router_.set(zmq::sockopt::rcvhwm, 0);
  router_.bind("tcp://127.0.0.1:*");
  endpoint_ = router_.get(zmq::sockopt::last_endpoint);
  thread_ = std::thread([this] { Run(); });
}

ObjectTreeServer::~ObjectTreeServer() {
  stop_ = true;
  thread_.join();
}

std::string ObjectTreeServer::ChainPath(int chain, int level) const {
  std::string path = "|" + std::string(kChain) + std::to_string(chain);
  for (int l = 1; l <= level; ++l) path += "|" + std::string(kLevel) + std::to_string(l);
  return path;
}

ObjectTreeServer::Node ObjectTreeServer::Locate(std::int64_t id) const {
  Node node;
  if (id == kRootId) {
    node.kind = Node::Kind::kRoot;
  } else if (id >= kFirstId && id < kFirstId + shape_.wide) {
    node.kind = Node::Kind::kLeaf;
    node.index = static_cast<int>(id - kFirstId);
  } else if (shape_.depth > 0 && id >= kFirstId + shape_.wide &&
             id < kFirstId + shape_.wide + static_cast<std::int64_t>(shape_.chains) * shape_.depth) {
    const std::int64_t offset = id - kFirstId - shape_.wide;
    node.kind = Node::Kind::kChain;
    node.index = static_cast<int>(offset / shape_.depth);
    node.level = static_cast<int>(offset % shape_.depth);
  }
  return node;
}

ObjectTreeServer::Node ObjectTreeServer::LocatePath(const std::string& path) const {
  Node node;
  if (path == "|") {
    node.kind = Node::Kind::kRoot;
    return node;
  }
  std::vector<std::string> components;
  size_t begin = 0;
  while (begin < path.size() && path[begin] == '|') {
    const size_t end = std::min(path.find('|', begin + 1), path.size());
    components.push_back(path.substr(begin + 1, end - begin - 1));
    begin = end;
  }
  if (components.empty() || begin != path.size()) return node;
  const int item = NumberAfter(components[0], kItem);
  if (item >= 0 && item < shape_.wide && components.size() == 1) {
    node.kind = Node::Kind::kLeaf;
    node.index = item;
    return node;
  }
  const int chain = NumberAfter(components[0], kChain);
  if (chain < 0 || chain >= shape_.chains || static_cast<int>(components.size()) > shape_.depth) return node;
  for (size_t l = 1; l < components.size(); ++l) {
    if (NumberAfter(components[l], kLevel) != static_cast<int>(l)) return node;
  }
  node.kind = Node::Kind::kChain;
  node.index = chain;
  node.level = static_cast<int>(components.size()) - 1;
  return node;
}

std::int64_t ObjectTreeServer::IdOf(const Node& node) const {
  switch (node.kind) {
    case Node::Kind::kRoot:
      return kRootId;
    case Node::Kind::kLeaf:
      return LeafId(node.index);
    case Node::Kind::kChain:
      return ChainId(node.index, node.level);
    default:
      return 0;
  }
}

bool ObjectTreeServer::FillDigest(const Node& node, VPM::GetDigestResponse* digest) const {
  digest->set_object_id(IdOf(node));
  digest->set_enabled(true);
  switch (node.kind) {
    case Node::Kind::kRoot:
      digest->set_full_path("|");
      for (int i = 0; i < shape_.wide; ++i) digest->add_child_id(LeafId(i));
      for (int c = 0; c < shape_.chains && shape_.depth > 0; ++c) digest->add_child_id(ChainId(c, 0));
      return true;
    case Node::Kind::kLeaf:
      digest->set_name(kItem + std::to_string(node.index));
      digest->set_full_path("|" + digest->name());
      digest->add_parent_id(kRootId);
      if (shape_.values) {
        // Each digest another kind, as after the instrument changed the object.
        const int kind = static_cast<int>(digest_calls_.load() % 2);
        digest->set_storage_type_name("Kind " + std::to_string(kind));
        digest->set_child_storage_type_name("Child kind " + std::to_string(kind));
        digest->add_database_type(kind + 1);
      }
      if (shape_.values && node.index == 0) {
        digest->mutable_value()->set_int_64_value(AliasTarget());
        digest->set_value_descriptor_id(kAliasDescriptorId);
      } else if (shape_.values) {
        digest->mutable_value()->set_int_value(node.index);
        digest->set_value_descriptor_id(kLeafDescriptorId);
      }
      return true;
    case Node::Kind::kChain:
      digest->set_name(node.level == 0 ? kChain + std::to_string(node.index)
                                       : kLevel + std::to_string(node.level));
      digest->set_full_path(ChainPath(node.index, node.level));
      if (node.level + 1 < shape_.depth) digest->add_child_id(ChainId(node.index, node.level + 1));
      for (int l = node.level - 1; l >= 0; --l) digest->add_parent_id(ChainId(node.index, l));
      digest->add_parent_id(kRootId);
      return true;
    default:
      return false;
  }
}

void ObjectTreeServer::Hold(int delayMs) {
  holding_ = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
  while (!stop_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  holding_ = false;
}

void ObjectTreeServer::Run() {
  while (!stop_) {
    zmq::pollitem_t item{router_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(50)) <= 0) continue;
    const RpcRequest request = RpcRouterCodec::Decode(RpcRouterCodec::ReceiveFrames(router_));
    if (!request.well_formed) continue;
    ++calls_;
    const std::string call = request.header.service() + "." + request.header.method();
    std::string payload;
    bool known = true;
    if (call == "ClientService.IdentifyServer") {
      VPM::ClientIdentifyServerResponse response;
      response.set_product_name("object tree");
      payload = response.SerializeAsString();
      if (const int delay = held_identify_ms_.exchange(0); delay != 0) Hold(delay);
    } else if (call == "ClientService.Add") {
      VPM::ClientAddResponse response;
      response.set_client_id(1);
      payload = response.SerializeAsString();
    } else if (call == "ClientService.Remove") {
      payload = VPM::ClientRemoveResponse().SerializeAsString();
    } else if (call == "ObjectService.GetDigest") {
      ++digest_calls_;
      VPM::GetDigestRequest digestRequest;
      digestRequest.ParseFromString(request.payload);
      const VPM::ObjectPath& path = digestRequest.object_path();
      const Node node =
          path.object_path_type_case() == VPM::ObjectPath::kId ? Locate(path.id()) : LocatePath(path.path());
      VPM::GetDigestResponse response;
      if (!FillDigest(node, &response)) response.set_result(VPM::RESULT_NO_OBJECT);
      payload = response.SerializeAsString();
      std::int64_t held = IdOf(node);
      if (held != 0 && held_id_.compare_exchange_strong(held, 0)) Hold(held_delay_ms_.load());
    } else if (call == "ParameterDescriptorService.GetDigest" && shape_.values) {
      VPM::GetParameterDescriptorDigestRequest descriptorRequest;
      descriptorRequest.ParseFromString(request.payload);
      VPM::GetParameterDescriptorDigestResponse response;
      const std::int64_t id = descriptorRequest.value_descriptor_id();
      if (id == kLeafDescriptorId) {
        {
          std::lock_guard<std::mutex> lock(leaf_descriptor_mutex_);
          response.mutable_value_descriptor()->set_name(leaf_descriptor_name_);
        }
        response.mutable_value_descriptor()->set_type(VPM::ParameterDescriptor::NUMERIC_INT);
        response.set_associated_root_object_id(AliasTarget());
        response.add_associated_database_type(static_cast<int>(leaf_descriptor_digests_++ % 2) + 1);
      } else if (id == kAliasDescriptorId) {
        response.mutable_value_descriptor()->set_name("Alias");
        response.mutable_value_descriptor()->set_type(VPM::ParameterDescriptor::OBJECT_ALIAS);
      } else {
        response.set_result(VPM::RESULT_NO_OBJECT);
      }
      payload = response.SerializeAsString();
    } else if (call == "ObjectService.GetID") {
      VPM::GetIDRequest idRequest;
      idRequest.ParseFromString(request.payload);
      VPM::GetIDResponse response;
      const std::int64_t id = IdOf(LocatePath(idRequest.object_path()));
      if (id == 0) response.set_result(VPM::RESULT_NO_OBJECT);
      response.set_object_id(id);
      payload = response.SerializeAsString();
    } else {
      known = false;
    }
    RpcRouterCodec::Send(
        router_, request.identity,
        known ? RpcRouterCodec::Ok(request, payload)
              : RpcRouterCodec::Error(request, Header::APPLICATION_ERROR, Header::METHOD_NOT_IMPLEMENTED,
                                      "Not implemented: " + call));
  }
}

VPM::ServerPublishMessage Renamed(std::int64_t id, const std::string& name) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  message.mutable_object_renamed()->set_name(name);
  return message;
}

}  // namespace Orrery::Test
