#include "vrpc/rpc_channel_impl.h"

#include <climits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <boost/bind/bind.hpp>

namespace vrpc {

namespace {

// Names as the fatal checks' texts report them.
typedef rpc_response_header status;

const char kSerializationFailed[] = "Request serialization failed.";
const char kConnectionLost[] =
    "connection lost before the reply (the peer closed it, or sent a message over the size limit)";

zmq::message_t* serialize_header(const std::string& service_name, const std::string& method_name) {
  rpc_request_header generic_request;
  generic_request.set_service(service_name);
  generic_request.set_method(method_name);
  const int msg_size = static_cast<int>(generic_request.ByteSizeLong());
  std::unique_ptr<zmq::message_t> msg_out(new zmq::message_t(msg_size));
  GOOGLE_CHECK(generic_request.SerializeToArray(msg_out->data(), msg_size));
  return msg_out.release();
}

zmq::message_t* serialize_request(const google::protobuf::Message& request) {
  // A message missing required fields is refused here rather than by a
  // debug-only assertion inside protobuf.
  if (!request.IsInitialized()) throw invalid_message_error(kSerializationFailed);
  const std::size_t size = request.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) throw invalid_message_error(kSerializationFailed);
  std::unique_ptr<zmq::message_t> frame(new zmq::message_t(size));
  if (!request.SerializeToArray(frame->data(), static_cast<int>(size)))
    throw invalid_message_error(kSerializationFailed);
  return frame.release();
}

}  // namespace

rpc_channel* rpc_channel::create(const connection& connection) { return new rpc_channel_impl(connection); }

//==============================================================================
rpc_channel_impl::rpc_channel_impl(const connection& connection) : connection_(connection) {}

rpc_channel_impl::~rpc_channel_impl() {
  // A destructor must not throw; a failure here only means the manager is
  // already going away, and it closes every socket itself then.
  try {
    connection_.close();
  } catch (const zmq::error_t& error) {
    GOOGLE_LOG(WARNING) << "vrpc: closing a connection failed: " << error.what();
  }
}

void rpc_channel_impl::call_method(const std::string& service_name,
                                   const google::protobuf::MethodDescriptor* method,
                                   const google::protobuf::Message& request,
                                   google::protobuf::Message* response, rpc* rpc, closure* done) {
  call_method_full(service_name, method->name(), &request, std::string(), response, nullptr, rpc, done);
}

void rpc_channel_impl::call_method0(const std::string& service_name, const std::string& method_name,
                                    const std::string& request, std::string* response, rpc* rpc,
                                    closure* done) {
  call_method_full(service_name, method_name, nullptr, request, nullptr, response, rpc, done);
}

void rpc_channel_impl::call_method_full(const std::string& service_name, const std::string& method_name,
                                        const google::protobuf::Message* request_message,
                                        const std::string& request_bytes,
                                        google::protobuf::Message* response_message,
                                        std::string* response_bytes, rpc* rpc, closure* done) {
  vrpc::rpc* rpc_ = rpc;
  GOOGLE_CHECK_EQ(rpc_->get_status(), status::INACTIVE);

  message_vector frames;
  frames.push_back(serialize_header(service_name, method_name));
  frames.push_back(request_message != nullptr ? serialize_request(*request_message)
                                              : string_to_message(request_bytes));

  rpc_->set_status(status::ACTIVE);

  rpc_response_context context;
  context.rpc = rpc_;
  context.response_message = response_message;
  context.response_bytes = response_bytes;
  context.done = done;
  namespace ph = boost::placeholders;
  connection_manager::response_handler handler =
      boost::bind(&rpc_channel_impl::complete_call, context, ph::_1, ph::_2);

  try {
    // Without a closure the completion only fills in the call and wakes the
    // waiting caller, which the manager thread can do itself.
    connection_.send_request(frames, rpc_->get_deadline_ms(), std::move(handler), done == nullptr);
  } catch (...) {
    // A multipart message that was not sent in full never reaches the
    // manager, so the rpc is still unused.
    rpc_->set_status(status::INACTIVE);
    throw;
  }
}

void rpc_channel_impl::handle_client_response(rpc_response_context context, connection_manager::status status,
                                              message_iterator& iterator) {
  complete_call(context, status, iterator);
}

void rpc_channel_impl::complete_call(const rpc_response_context& context, connection_manager::status status,
                                     message_iterator& iterator) {
  vrpc::rpc* call = context.rpc;
  switch (status) {
    case connection_manager::TIMED_OUT:
      call->set_status(rpc_response_header::DEADLINE_EXCEEDED);
      break;
    case connection_manager::TERMINATED:
      call->set_status(rpc_response_header::TERMINATED);
      break;
    case connection_manager::DISCONNECTED:
      call->set_ended(rpc_response_header::TERMINATED, kConnectionLost);
      break;
    case connection_manager::REPLIED: {
      // Every frame is asked for only when the reader says one follows, so a
      // short response never reads past its end.
      if (!iterator.has_more()) {
        call->set_failed(rpc_response_header::INVALID_MESSAGE, "");
        break;
      }
      rpc_response_header header;
      {
        const zmq::message_t& frame = iterator.next();
        if (!header.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
          call->set_failed(rpc_response_header::INVALID_MESSAGE, "");
          break;
        }
      }
      if (header.status() != rpc_response_header::OK) {
        call->set_failed(header.application_error(), header.error());
        break;
      }
      if (!iterator.has_more()) {
        call->set_failed(rpc_response_header::INVALID_MESSAGE, "");
        break;
      }
      const zmq::message_t& payload = iterator.next();
      call->set_status(rpc_response_header::OK);
      if (context.response_message != nullptr) {
        if (!context.response_message->ParseFromArray(payload.data(), static_cast<int>(payload.size())))
          call->set_failed(rpc_response_header::INVALID_MESSAGE, "");
      } else if (context.response_bytes != nullptr) {
        context.response_bytes->assign(static_cast<const char*>(payload.data()), payload.size());
      }
      break;
    }
    default:
      GOOGLE_CHECK(false) << "Unexpected status: " << static_cast<int>(status);
  }

  // The caller may destroy the rpc as soon as it is signalled: nothing reads
  // it afterwards.
  closure* done = context.done;
  call->get_completion_event()->signal();
  if (done != nullptr) done->run();
}

}  // namespace vrpc
