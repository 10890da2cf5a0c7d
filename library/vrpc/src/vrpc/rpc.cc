/*
 * Keeps the caller's view of one call: an atomic status, an error code and message filled in when
 * the call ends, and an owned completion event that wait() blocks on until the transport signals
 * it. to_string formats that state, and rpc_error copies it into an exception.
 */
#include "vrpc/rpc.h"

#include <google/protobuf/stubs/logging.h>

#include "vrpc/errors.h"

namespace vrpc {

namespace {

// Names as the fatal check's text reports them.
typedef rpc_response_header status;

// An INACTIVE call was never handed to the transport, so nothing would signal its event; the
// program stops here instead of blocking in wait().
void check_sent(rpc_response_header_status_code status) {
  GOOGLE_CHECK_NE(status, status::INACTIVE) << "Request must be sent before calling wait()";
}

}  // namespace

rpc::rpc()
    : status_(rpc_response_header::INACTIVE),
      application_error_code_(0),
      deadline_ms_(-1),
      completion_(new sync_event) {}

rpc::~rpc() = default;

void rpc::set_failed(int application_error_code, const std::string& message) {
  set_status(rpc_response_header::APPLICATION_ERROR);
  application_error_code_ = application_error_code;
  error_message_ = message;
}

void rpc::set_ended(status value, const std::string& message) {
  set_status(value);
  error_message_ = message;
}

void rpc::wait() {
  check_sent(get_status());
  completion_->wait();
}

std::string rpc::to_string() const {
  const status current = get_status();
  std::string text = "status: " + rpc_response_header_status_code_Name(current);
  // For example, APPLICATION_ERROR with code 7 and message "bad" gives "status:
  // APPLICATION_ERROR(7): bad".
  if (current == rpc_response_header::APPLICATION_ERROR)
    text += "(" + std::to_string(application_error_code_) + ")";
  if (!error_message_.empty()) text += ": " + error_message_;
  return text;
}

//==============================================================================
rpc_error::rpc_error(const rpc& call)
    : std::runtime_error(call.to_string()),
      status_(call.get_status()),
      error_message_(call.get_error_message()),
      application_error_code_(call.get_application_error_code()) {}

}  // namespace vrpc
