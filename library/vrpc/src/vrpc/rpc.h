// The state of one remote call, from the caller's point of view.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vrpc/proto/vrpc.pb.h"
#include "vrpc/sync_event.h"

namespace vrpc {

// rpc_response_header_status_code is the generated enum of the response
// header; a call's status uses the same values.
class rpc {
public:
  typedef rpc_response_header_status_code status;

  rpc();
  ~rpc();
  rpc(const rpc&) = delete;
  rpc& operator=(const rpc&) = delete;

  status get_status() const { return status_.load(std::memory_order_relaxed); }
  const std::string& get_error_message() const { return error_message_; }
  int get_application_error_code() const { return application_error_code_; }
  std::int64_t get_deadline_ms() const { return deadline_ms_; }

  // Relative milliseconds; -1 means no deadline.
  void set_deadline_ms(std::int32_t deadline_ms) { deadline_ms_ = deadline_ms; }
  void set_status(status value) { status_.store(value, std::memory_order_relaxed); }
  // The call failed: the status becomes APPLICATION_ERROR.
  void set_failed(int application_error_code, const std::string& message);
  // The call ended without a reply, with `value` and the reason why.
  void set_ended(status value, const std::string& message);

  // Blocks until the call has finished. Waiting on a call that was never
  // sent is a programming error (fatal check).
  void wait();

  // "status: NAME", then "(code)" for an application error, then ": message".
  std::string to_string() const;

  // Signalled once by the transport when the call has finished.
  sync_event* get_completion_event() { return completion_.get(); }

private:
  // Atomic because wait() checks it while a worker may be finishing the call;
  // everything else is ordered by the completion event.
  std::atomic<status> status_;
  std::string error_message_;
  int application_error_code_;
  std::int64_t deadline_ms_;
  std::unique_ptr<sync_event> completion_;
};

}  // namespace vrpc
