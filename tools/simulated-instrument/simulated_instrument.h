// A simulated corvalent: the instrument's server as the client sees it on the
// wire, written directly on cppzmq and the generated messages. It answers
// remote calls on a ROUTER socket, publishes notifications on the port above,
// keeps its "storage" in a folder of the host, installs updates written to it
// (restarting as the instrument does) and can announce itself by DNS-SD.
// Tests run it on a thread; tools/simulated-instrument runs it as a program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "API/Message/ServerMessages.pb.h"
#include "instrument_services.h"

namespace zmq {
class context_t;
}

namespace Orrery::Test {
struct RpcRequest;
}

namespace Orrery::Simulator {

// A misbehaviour on demand, for one method.
struct Fault {
  enum class Kind {
    kDelay,        // answer after `delay`, serving other calls meanwhile
    kHold,         // as kDelay, and no heartbeat until the answer has gone (busy with the call)
    kDrop,         // never answer
    kGarbage,      // status OK but a payload that does not parse
    kGarbled,      // carried out, but answered as kGarbage
    kErrorHeader,  // status APPLICATION_ERROR with `application_error` and `error_text`
    kDie,          // stop at once: no answer, no quitting notice, sockets gone
    kPad,          // the true answer, grown to about `padded_size` bytes
  };
  Kind kind = Kind::kDrop;
  std::chrono::milliseconds delay{0};
  // kPad: the payload gets a field that no message has, so it still parses.
  std::size_t padded_size = 0;
  int application_error = vrpc::rpc_response_header::METHOD_NOT_IMPLEMENTED;
  std::string error_text = "simulated error";
  // 0: every call; otherwise only the next `times` calls.
  int times = 0;
};

// Reads "delay:MS", "hold:MS", "drop", "garbage", "garbled", "error[:CODE[:TEXT]]",
// "die" or "pad:BYTES".
bool ParseFault(const std::string& text, Fault* fault, std::string* error);

struct Settings {
  // "127.0.0.1", a host address, or "*" for every interface.
  std::string bind_address = "127.0.0.1";
  // RPC port; notifications go out on port + 1. 0 picks a free pair.
  int port = 50000;
  Identity identity;
  // The folder that stands for the instrument's storage.
  std::string root;
  // How long the instrument stays away when it restarts.
  std::chrono::milliseconds restart_time{5000};
  // Announce "_vesk-synth._tcp" by DNS-SD as `instance_name` (default
  // "Vesk corvalent " + serial).
  bool announce = false;
  std::string instance_name;
  int fail_write_after = -1;
  std::optional<std::string> refuse_update;
  // A refused update restarts the instrument anyway (it comes back unchanged).
  bool restart_after_refusal = false;
  // Added to every object and descriptor id (ObjectIds::kLargeIdOffset puts
  // them above 2^32).
  std::int64_t object_id_offset = 0;
  AddAnswer add_answer = AddAnswer::kAccept;
  // Keyed "Service.Method" or "Method".
  std::map<std::string, Fault> faults;
  // Receives one line per event; null for none. Called on the instrument's thread.
  std::function<void(const std::string&)> log;
  bool log_calls = false;  // one line per call as well
};

class SimulatedInstrument {
public:
  // Binds the sockets, then serves on a thread of its own. Throws
  // zmq::error_t or std::runtime_error when it cannot start.
  explicit SimulatedInstrument(Settings settings);
  // Stops as Stop() does.
  ~SimulatedInstrument();
  SimulatedInstrument(const SimulatedInstrument&) = delete;
  SimulatedInstrument& operator=(const SimulatedInstrument&) = delete;

  int RpcPort() const { return rpc_port_; }
  int PublishPort() const { return rpc_port_ + 1; }
  // tcp endpoints a local client connects to.
  std::string RpcEndpoint() const;
  std::string PublishEndpoint() const;

  //==============================================================================
  // Faults, changeable while running.
  void SetFault(const std::string& method, Fault fault);
  void ClearFaults();
  void SetFailWriteAfter(int chunks) { services_->SetFailWriteAfter(chunks); }
  void SetRefuseUpdate(std::optional<std::string> text, bool restart = false) {
    services_->SetRefuseUpdate(std::move(text), restart);
  }
  void SetBreakUpdateCheck(std::optional<std::string> text) {
    services_->SetBreakUpdateCheck(std::move(text));
  }
  void SetAddAnswer(AddAnswer answer) { services_->SetAddAnswer(answer); }
  // Off: value, info and database changes made by calls go unpublished.
  void SetPublishChanges(bool publish) { services_->SetPublishChanges(publish); }

  //==============================================================================
  // Notifications on demand. Each returns false while the instrument is not
  // serving (nothing is sent then).
  bool Publish(const VeskProtocolMessage::ServerPublishMessage& envelope);
  // The quitting notice alone: the instrument goes on serving.
  bool PublishQuitting();
  // Pauses or resumes the ping every second, also across restarts. An
  // answer held back by a kHold fault keeps it paused until it has gone.
  void SetHeartbeat(bool enabled);
  // Subscribers listening to the notifications now.
  int Subscribers() const;

  // The id an object or descriptor of ObjectIds has on this instrument.
  std::int64_t Id(std::int64_t base) const { return base + settings_.object_id_offset; }

  // Restarts as after an update, keeping the installed version.
  void Restart();
  // Restarts and comes back with `version` installed.
  void RestartWithVersion(const std::string& version);

  //==============================================================================
  // The instrument changes its own tree and publishes the change. False when
  // it is not serving or the object is unknown.
  bool RenameObject(std::int64_t id, const std::string& name);
  bool ReplaceChild(std::int64_t parent, int index);
  // Stops at once, as the fault kDie does.
  void Die();
  // Publishes the quitting notice and stops; idempotent.
  void Stop();

  //==============================================================================
  // True while the sockets are bound and calls are answered.
  bool Serving() const;
  // True once the instrument has stopped for good (Stop, Die or a failure).
  bool Stopped() const;
  // Completed restarts so far.
  int Restarts() const;
  // Waits until the instrument is serving after at least `restarts` restarts.
  bool WaitUntilServing(int restarts, std::chrono::milliseconds timeout) const;
  bool WaitUntilStopped(std::chrono::milliseconds timeout) const;
  // The last DNS-SD error (0 for none) and the name the daemon confirmed.
  std::string AnnouncedName() const;

  std::string InstalledVersion() const { return services_->InstalledVersion(); }

  //==============================================================================
  // The sound library's content and answers, settable while running.
  SoundLibrary& Sounds() { return services_->Sounds(); }

  Observed Observe() const { return services_->Observe(); }

private:
  struct Loop;
  enum class Next { kServe, kStop, kDie, kRestart };

  // Binds the ROUTER on `port` and the publisher on the port above; 0 tries
  // free ports until a neighbouring pair is found. Throws zmq::error_t, or
  // std::runtime_error saying why when a fixed port stays in use.
  void OpenSockets(int port);
  // Withdraws the announcement and closes both sockets; `quitting` says
  // goodbye on the notification channel first and lets answers drain.
  void CloseSockets(bool quitting);
  void Announce();
  void Log(const std::string& line) const;

  void Run();
  // Serves until a stop, death or restart is due.
  Next Serve();
  Next HandleRequest(Test::RpcRequest& request);
  // Sends an answer (after the delay of a fault), restarts when it asks to
  // and publishes its notifications.
  void Deliver(Test::RpcRequest& request, Answer answer, const std::optional<Fault>& fault,
               const std::string& name);
  // Answers made on threads of their own (Answer::finish): started, sent once
  // done, and on going away cancelled, waited for and left unanswered.
  void StartWork(Test::RpcRequest request, const std::optional<Fault>& fault, const std::string& name,
                 Answer answer);
  void DeliverFinishedWork();
  void AbandonWork();
  // Stays away for the restart time; false when stopped meanwhile.
  bool SleepThroughRestart();
  // Runs `task` on the instrument's thread and waits for it; false when the
  // instrument stopped first.
  bool RunOnInstrumentThread(std::function<void()> task);
  void PublishAll(const std::vector<VeskProtocolMessage::ServerPublishMessage>& notices);
  // Adds `change` to the answers held back and pings only while none is.
  void CountHeldAnswer(int change);

  Settings settings_;
  std::unique_ptr<InstrumentFolder> folder_;
  std::unique_ptr<InstrumentServices> services_;
  std::unique_ptr<zmq::context_t> context_;
  std::unique_ptr<Loop> loop_;
  int rpc_port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Fault> faults_;
  bool serving_ = false;
  bool stopped_ = false;
  bool stop_requested_ = false;
  bool die_requested_ = false;
  bool restart_requested_ = false;
  int restarts_ = 0;
  std::string announced_name_;
  // Guards the publisher pointer, which the instrument's thread replaces at
  // restarts, against tests publishing on demand, and the two heartbeat
  // fields below. Nothing else is locked while it is held.
  mutable std::mutex publisher_mutex_;
  bool heartbeat_ = true;
  // Answers held back by kHold faults that have not gone yet.
  int held_answers_ = 0;
  std::optional<std::string> restart_version_;
  // Work for the instrument's thread, which owns the object tree.
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

}  // namespace Orrery::Simulator
