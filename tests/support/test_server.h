// An RPC server written directly on cppzmq and the generated header messages,
// not on our transport, so that the two check each other on the wire.
//
// RpcRouterCodec is the wire half alone (decode a request as a ROUTER sees it,
// encode a reply); TestServer adds a ROUTER, a thread and scripted replies per
// (service, method). The simulated instrument reuses the codec.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "vrpc/proto/vrpc.pb.h"

namespace Orrery::Test {

//==============================================================================
// One request as a bound ROUTER receives it: identity, delimiter, event id,
// request header, payload.
struct RpcRequest {
  std::string identity;
  // Every frame after the identity, exactly as received.
  std::vector<std::string> frames;
  // Delimiter empty, an 8-byte event id, a header that parses and a payload
  // frame, and nothing more.
  bool well_formed = false;
  std::string event_id_bytes;  // the raw event-id frame (any length)
  std::uint64_t event_id = 0;  // little-endian value when 8 bytes long
  vrpc::rpc_request_header header;
  std::string header_bytes;
  std::string payload;
};

class RpcRouterCodec {
public:
  using Frames = std::vector<std::string>;

  // Frames of one message, identity first.
  static RpcRequest Decode(Frames frames);
  // Reads one whole message from a ROUTER (blocking).
  static Frames ReceiveFrames(zmq::socket_t& router);
  // Sends `frames` to the peer named by `identity`.
  static void Send(zmq::socket_t& router, const std::string& identity, const Frames& frames);

  // Reply frames (after the identity): delimiter, the request's event-id
  // bytes, the serialised header, the payload.
  static Frames Reply(const RpcRequest& request, const vrpc::rpc_response_header& header,
                      const std::string& payload);
  static Frames Ok(const RpcRequest& request, const std::string& payload);
  static Frames Error(const RpcRequest& request, vrpc::rpc_response_header_status_code status,
                      int application_error, const std::string& text);
  // Delimiter and event id followed by `rest`, for replies no real server
  // sends (no header, garbage, a header with no payload).
  static Frames Raw(const RpcRequest& request, const Frames& rest);
};

//==============================================================================
class TestServer {
public:
  using Frames = RpcRouterCodec::Frames;
  // Frames to send after the identity; an empty result sends nothing.
  using Responder = std::function<Frames(const RpcRequest&)>;

  struct Script {
    Responder respond;  // null: stay silent
    std::chrono::milliseconds delay{0};
    int copies = 1;  // 2 sends a duplicate of every reply
    // With batch > 1, requests are held until `batch` have arrived; the batch
    // is then answered in an order shuffled with `shuffle_seed`.
    std::size_t batch = 0;
    unsigned shuffle_seed = 1;
  };

  // Common responders.
  static Responder Ok(std::string payload);
  static Responder Echo();  // OK, the request payload as the response payload
  static Responder Error(vrpc::rpc_response_header_status_code status, int application_error,
                         std::string text);
  static Responder Raw(Frames rest);  // see RpcRouterCodec::Raw
  static Script Silent() { return Script{}; }

  // Binds "tcp://127.0.0.1:*" in a context of its own and starts serving.
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& Endpoint() const { return endpoint_; }

  // Scripts for (service, method); requests with no script get `fallback`
  // (silence unless set).
  void SetScript(const std::string& service, const std::string& method, Script script);
  void SetFallback(Script script);

  // Every request received so far, in arrival order.
  std::vector<RpcRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Replies sent so far (each copy counts).
  std::size_t RepliesSent() const;
  bool WaitForReplies(std::size_t count, std::chrono::milliseconds timeout) const;

  // Peers currently connected (from the socket monitor).
  int Connections() const;
  bool WaitForConnections(int count, std::chrono::milliseconds timeout) const;

private:
  struct Outgoing {
    std::chrono::steady_clock::time_point due;
    std::string identity;
    Frames frames;
    int copies;
  };

  void Run();
  void Serve(RpcRequest request);
  void Answer(const Script& script, const RpcRequest& request);
  void SendDue();
  void ReadMonitor();

  zmq::context_t context_;
  zmq::socket_t router_;
  zmq::socket_t monitor_;
  zmq::socket_t wake_receive_;
  zmq::socket_t wake_send_;
  std::string endpoint_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, Script> scripts_;
  Script fallback_;
  std::vector<RpcRequest> requests_;
  std::map<std::pair<std::string, std::string>, std::vector<RpcRequest>> held_;
  std::size_t replies_sent_ = 0;
  int connections_ = 0;
  bool stopping_ = false;

  // Used by the server thread only.
  std::vector<Outgoing> outgoing_;

  std::thread thread_;
};

}  // namespace Orrery::Test
