/*
 * Implements the frame helpers declared in message.h. Every sender goes through send_raw, which
 * retries an interrupted send, returns false when the send would block and throws on any other
 * error. message_iterator pulls one multipart message a frame at a time and tracks whether more
 * follow. The rest convert integers and strings to and from frames, read the wall clock in
 * milliseconds, and build the event-id seed and its fixed little-endian wire form.
 */
#include "vrpc/message.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace vrpc {

namespace {

// Runs one ZeroMQ send: true when sent, false on EAGAIN, retried on EINTR,
// anything else thrown.
bool send_raw(zmq::socket_t& socket, zmq::message_t& frame, int flags) {
  for (;;) {
    const int rc = zmq_msg_send(frame.handle(), socket.handle(), flags);
    if (rc >= 0) return true;
    const int err = zmq_errno();
    if (err == EINTR) continue;
    // EAGAIN comes only from a non-blocking send or a send time-out, so callers that passed
    // neither flag never see false.
    if (err == EAGAIN) return false;
    throw zmq::error_t();
  }
}

}  // namespace

//==============================================================================
message_iterator::message_iterator(zmq::socket_t& socket) : socket_(socket) {}

message_iterator::~message_iterator() {
  // Never throw from here: a failing drain only means the socket is gone.
  try {
    while (more_) next();
  } catch (const zmq::error_t&) {
  }
}

zmq::message_t& message_iterator::next() {
  for (;;) {
    const int rc = zmq_msg_recv(buffer_.handle(), socket_.handle(), 0);
    if (rc >= 0) break;
    const int err = zmq_errno();
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // Only reachable on a socket with a receive time-out: report an empty
      // last frame rather than stale contents.
      buffer_.rebuild();
      more_ = false;
      return buffer_;
    }
    throw zmq::error_t();
  }
  // rcvmore is read after each frame received, so has_more stays true until the last frame of the
  // message has been taken.
  more_ = socket_.get(zmq::sockopt::rcvmore) != 0;
  return buffer_;
}

//==============================================================================
namespace internal {

bool send_frame(zmq::socket_t& socket, zmq::message_t& frame, int flags) {
  return send_raw(socket, frame, flags);
}

}  // namespace internal

bool send_empty_message(zmq::socket_t* socket, int flags) {
  zmq::message_t frame;
  return send_raw(*socket, frame, flags);
}

bool send_char(zmq::socket_t* socket, char value, int flags) {
  zmq::message_t frame(1);
  *static_cast<char*>(frame.data()) = value;
  return send_raw(*socket, frame, flags);
}

bool send_uint64(zmq::socket_t* socket, std::uint64_t value, int flags) {
  zmq::message_t frame(sizeof value);
  std::memcpy(frame.data(), &value, sizeof value);
  return send_raw(*socket, frame, flags);
}

bool send_string(zmq::socket_t* socket, const std::string& value, int flags) {
  zmq::message_t frame(value.data(), value.size());
  return send_raw(*socket, frame, flags);
}

bool read_uint64(const zmq::message_t& frame, std::uint64_t& value) {
  if (frame.size() != sizeof value) return false;
  std::memcpy(&value, frame.data(), sizeof value);
  return true;
}

void write_vector_to_socket(zmq::socket_t* socket, message_vector& frames, int flags) {
  const std::size_t count = frames.size();
  for (std::size_t i = 0; i < count; ++i) {
    // With three frames, frames 0 and 1 carry SNDMORE and frame 2 gets only the caller's flags,
    // which ends the message.
    const int frame_flags = i + 1 < count ? (flags | ZMQ_SNDMORE) : flags;
    send_raw(*socket, frames[i], frame_flags);
  }
}

void forward_messages(message_iterator& iterator, zmq::socket_t& socket) {
  while (iterator.has_more()) {
    zmq::message_t& frame = iterator.next();
    // has_more is read after next(), so it describes the frame just received; the last frame goes
    // out without SNDMORE.
    send_raw(socket, frame, iterator.has_more() ? ZMQ_SNDMORE : 0);
  }
}

std::string message_to_string(const zmq::message_t& frame) {
  return std::string(static_cast<const char*>(frame.data()), frame.size());
}

zmq::message_t* string_to_message(const std::string& value) {
  return new zmq::message_t(value.data(), value.size());
}

std::uint64_t zclock_time() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // tv_sec 5 and tv_usec 250900 give 5000 + 250 = 5250 ms; leftover microseconds are truncated.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_usec) / 1000;
}

//==============================================================================
std::uint64_t event_id_seed(const void* state_address) {
  const auto address = reinterpret_cast<std::uintptr_t>(state_address);
  // Only the low 32 bits of the address fit; an address ending in 0x12345678 gives
  // 0x1234567800000000 before the pid is added.
  const std::uint64_t high = static_cast<std::uint64_t>(address & 0xFFFFFFFFu) << 32;
  return high + static_cast<std::uint64_t>(static_cast<std::int64_t>(getpid()));
}

zmq::message_t event_id_to_frame(std::uint64_t id) {
  zmq::message_t frame(8);
  auto* bytes = static_cast<unsigned char*>(frame.data());
  // Byte i holds bits 8i to 8i+7, so the layout is little-endian whatever the host order; id
  // 0x0102 becomes bytes 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(id >> (8 * i));
  return frame;
}

bool event_id_from_frame(const zmq::message_t& frame, std::uint64_t& id) {
  // A frame of the wrong length leaves id untouched.
  if (frame.size() != 8) return false;
  const auto* bytes = static_cast<const unsigned char*>(frame.data());
  id = 0;
  for (int i = 0; i < 8; ++i) id |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return true;
}

}  // namespace vrpc
