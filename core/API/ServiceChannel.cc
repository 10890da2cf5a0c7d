/*
 * Gates a connection's RPC calls and wraps a transport channel behind that gate. Each call_method
 * or call_method0 enters the gate through a HandOver. A call that passes is forwarded while the
 * gate's hand-over count includes it, and Shut waits for that count to reach zero. A refused call
 * is ended locally with TERMINATED and the text that EndedUnsent checks. Abort also closes the
 * recorded connections, and AwaitCall waits for the awaited call's closure, with a grace period
 * counted from the first abort.
 */
#include "API/ServiceChannel.h"

#include <utility>

#include "vrpc/rpc.h"
#include "vrpc/rpc_channel_impl.h"

namespace Orrery {

namespace {

// EndUnsent sets this text and EndedUnsent compares against it, so both must use this exact
// string.
const char kConnectionClosed[] = "connection closed";

// Holds the gate across one hand-over.
class HandOver {
public:
  // Leave runs in the destructor only when Enter counted this hand-over. The test hook runs with
  // the count held, so a test can race Shut against a call in flight.
  explicit HandOver(ConnectionGate& gate) : gate(gate), entered(gate.Enter()) {
    if (!entered) return;
    if (void (*hook)() = GatedChannel::afterPassingGate.load()) hook();
  }
  ~HandOver() {
    if (entered) gate.Leave();
  }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
  bool Entered() const { return entered; }

private:
  ConnectionGate& gate;
  const bool entered;
};

}  // namespace

//==============================================================================
void ConnectionGate::Open() {
  std::lock_guard<std::mutex> lock(mutex);
  // Only an attempt can become open, so an Open that comes after Shut leaves the gate shut.
  if (state == State::kAttempt) state = State::kOpen;
}

void ConnectionGate::Shut() {
  std::unique_lock<std::mutex> lock(mutex);
  state = State::kShut;
  // Setting kShut first stops new entries. The wait then drains the hand-overs already counted,
  // each of which signals from Leave.
  changed.wait(lock, [this] { return handOvers == 0; });
}

void ConnectionGate::Abort() {
  // Shutting first means no call is handed over after the connections are taken, and AddConnection
  // records none once the state is kShut.
  Shut();
  std::vector<vrpc::connection> sent;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The list is taken under the lock but closed after the lock is released, so the transport's
    // close never runs with the gate's mutex held.
    sent.swap(connections);
    // Only the first Abort sets abortedAt, so repeating Abort does not extend AwaitCall's grace.
    if (!aborted) {
      aborted = true;
      abortedAt = std::chrono::steady_clock::now();
      changed.notify_all();
    }
  }
  for (const vrpc::connection& connection : sent) connection.close();
}

bool ConnectionGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex);
  const bool passes =
      state == State::kOpen || (state == State::kAttempt && std::this_thread::get_id() == attemptThread);
  if (passes) ++handOvers;
  return passes;
}

void ConnectionGate::Leave() {
  // Told under the lock: a Shut that wakes may let the gate go at once.
  std::lock_guard<std::mutex> lock(mutex);
  --handOvers;
  changed.notify_all();
}

void ConnectionGate::AddConnection(const vrpc::connection& connection) {
  std::lock_guard<std::mutex> lock(mutex);
  // Once the gate is shut, the connection is not recorded, so no later Abort closes it.
  if (state != State::kShut) connections.push_back(connection);
}

vrpc::closure* ConnectionGate::NewAwaitedCallEnd() {
  // Runs on a transport thread after the call's waiter may have gone: it
  // keeps the gate.
  class CallEnd : public vrpc::closure {
  public:
    explicit CallEnd(std::shared_ptr<ConnectionGate> gate) : gate(std::move(gate)) {}
    void run() override {
      gate->AwaitedCallEnded();
      delete this;
    }

  private:
    const std::shared_ptr<ConnectionGate> gate;
  };
  // The closure deletes itself in run, so the transport must run it once.
  return new CallEnd(shared_from_this());
}

void ConnectionGate::AwaitedCallEnded() {
  std::lock_guard<std::mutex> lock(mutex);
  awaitedCallEnded = true;
  changed.notify_all();
}

bool ConnectionGate::AwaitCall(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(mutex);
  // This first wait has no limit. The grace applies only after an abort and is measured from the
  // first abort, not from this call. Example: with 500 ms grace and an abort at time t, the wait
  // ends by t+500 ms and returns false if the call has still not ended.
  changed.wait(lock, [this] { return awaitedCallEnded || aborted; });
  if (awaitedCallEnded) return true;
  return changed.wait_until(lock, abortedAt + grace, [this] { return awaitedCallEnded; });
}

//==============================================================================
std::atomic<void (*)()> GatedChannel::afterPassingGate{nullptr};

GatedChannel::GatedChannel(vrpc::rpc_channel* wrapped, std::shared_ptr<ConnectionGate> connectionGate,
                           Abortion abortion)
    : channel(wrapped), gate(std::move(connectionGate)) {
  // Only kAborted channels register their connection, so Abort leaves a kNotAborted channel's call
  // running. A wrapped channel that is not an rpc_channel_impl has no connection to register.
  if (abortion == kNotAborted) return;
  if (const auto* impl = dynamic_cast<const vrpc::rpc_channel_impl*>(wrapped))
    gate->AddConnection(impl->get_connection());
}

void GatedChannel::call_method(const std::string& service_name,
                               const google::protobuf::MethodDescriptor* method,
                               const google::protobuf::Message& request, google::protobuf::Message* response,
                               vrpc::rpc* rpc, vrpc::closure* done) {
  const HandOver handOver(*gate);
  // A refused call is completed here on the calling thread, through the same rpc and done a sent
  // call would use.
  if (!handOver.Entered()) return EndUnsent(rpc, done);
  // The call is forwarded while the HandOver still counts it, so Shut cannot return before the
  // call is queued.
  channel->call_method(service_name, method, request, response, rpc, done);
}

void GatedChannel::call_method0(const std::string& service_name, const std::string& method_name,
                                const std::string& request, std::string* response, vrpc::rpc* rpc,
                                vrpc::closure* done) {
  const HandOver handOver(*gate);
  if (!handOver.Entered()) return EndUnsent(rpc, done);
  channel->call_method0(service_name, method_name, request, response, rpc, done);
}

bool EndedUnsent(const vrpc::rpc& rpc) {
  return rpc.get_status() == vrpc::rpc_response_header::TERMINATED &&
         rpc.get_error_message() == kConnectionClosed;
}

void GatedChannel::EndUnsent(vrpc::rpc* rpc, vrpc::closure* done) {
  // The completion event is signalled before done runs, so both a caller blocked on the event and
  // one relying on done see the end.
  rpc->set_ended(vrpc::rpc_response_header::TERMINATED, kConnectionClosed);
  // The caller may let the rpc go once it is signalled.
  rpc->get_completion_event()->signal();
  if (done != nullptr) done->run();
}

}  // namespace Orrery
