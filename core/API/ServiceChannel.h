// The channels of one connection's service stubs. The connection's close
// shuts them all at once: from then on a call through any of its stubs,
// whoever holds one, ends at once as a call on a closed connection and is
// never sent. A call already sent ends as the transport ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vrpc/connection_manager.h"
#include "vrpc/rpc_channel.h"

namespace Orrery {

// Shared by the channels of one connection. While the connection is being
// made only the connecting thread's calls pass; once it is accepted every
// caller's do, until its close. A call that passes is handed to the transport
// before the gate can shut: the check and the hand-over are one step.
class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
public:
  // For the connection `attempt` is making.
  explicit ConnectionGate(std::thread::id attempt) : attemptThread(attempt) {}
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // The connection was accepted: every caller's calls pass.
  void Open();
  // Every call from now on ends at once. Returns once the calls that passed
  // have been handed to the transport (serialised and queued there: bounded,
  // never an answer), so that nothing is sent after it returns.
  void Shut();
  // Shuts, and ends at once the calls already sent (TERMINATED), by closing
  // the channels' connections: for an attempt given up. Makes no socket (the
  // transport closes through sockets it has), so a close ends an attempt
  // also when the process has none left.
  void Abort();

  // For the channels: Enter says whether a call may go; one that may is
  // handed over, then Leave is called.
  bool Enter();
  void Leave();
  // A channel's connection, for Abort.
  void AddConnection(const vrpc::connection& connection);

  // The one call of an attempt that an Abort does not end (made through a
  // kNotAborted channel, since its answer may hold something to give back):
  // started with the closure NewAwaitedCallEnd() returns as its `done`, it
  // is awaited by AwaitCall until it has ended, but after an Abort for at
  // most `grace` more, so that a cancelled attempt ends soon whatever the
  // peer does. False when the wait was cut short: the caller then ends the
  // call itself (closing its channel ends it at once) and waits for that
  // before it lets the call go. One such call per gate.
  vrpc::closure* NewAwaitedCallEnd();
  bool AwaitCall(std::chrono::milliseconds grace);

private:
  enum class State { kAttempt, kOpen, kShut };

  void AwaitedCallEnded();

  // Guards the members below; a leaf.
  std::mutex mutex;
  // Told when a hand-over ends, on an Abort and when the awaited call ends.
  std::condition_variable changed;
  State state = State::kAttempt;
  const std::thread::id attemptThread;
  int handOvers = 0;
  std::vector<vrpc::connection> connections;
  bool aborted = false;
  std::chrono::steady_clock::time_point abortedAt;
  bool awaitedCallEnded = false;
};

class GatedChannel : public vrpc::rpc_channel {
public:
  // Whether the gate's Abort ends the calls this channel has sent.
  enum Abortion { kAborted, kNotAborted };
  // Owns `channel`.
  GatedChannel(vrpc::rpc_channel* channel, std::shared_ptr<ConnectionGate> gate,
               Abortion abortion = kAborted);

  void call_method(const std::string& service_name, const google::protobuf::MethodDescriptor* method,
                   const google::protobuf::Message& request, google::protobuf::Message* response,
                   vrpc::rpc* rpc, vrpc::closure* done) override;
  void call_method0(const std::string& service_name, const std::string& method_name,
                    const std::string& request, std::string* response, vrpc::rpc* rpc,
                    vrpc::closure* done) override;

  // For tests: called on the calling thread after a call has passed the
  // gate and before it is handed over, the gate held; null in the product.
  static std::atomic<void (*)()> afterPassingGate;

private:
  // Ends `rpc` TERMINATED, as a call whose connection went, and runs `done`.
  static void EndUnsent(vrpc::rpc* rpc, vrpc::closure* done);

  const std::unique_ptr<vrpc::rpc_channel> channel;
  const std::shared_ptr<ConnectionGate> gate;
};

// Whether `rpc` ended because its connection was already closed, so that
// nothing was sent: unlike a call cut by a drop, the peer never saw it.
bool EndedUnsent(const vrpc::rpc& rpc);

}  // namespace Orrery
