// Exceptions the transport raises to its callers.
#pragma once

#include <stdexcept>
#include <string>

#include "vrpc/rpc.h"

namespace vrpc {

// Raised by the blocking stubs when a call did not end with status OK; its
// message is the call's text form.
class rpc_error : public std::runtime_error {
public:
  explicit rpc_error(const rpc& call);

  rpc::status get_status() const { return status_; }
  const std::string& get_error_message() const { return error_message_; }
  int get_application_error_code() const { return application_error_code_; }

private:
  rpc::status status_;
  std::string error_message_;
  int application_error_code_;
};

// Raised when a request message cannot be serialised; nothing was sent.
class invalid_message_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

}  // namespace vrpc
