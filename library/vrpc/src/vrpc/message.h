// Frame-level helpers shared by every thread of the transport: senders for the
// frame kinds, a reader for one multipart message and the millisecond clock.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "vrpc/sanitizer.h"

namespace vrpc {

//==============================================================================
// Owning sequence of frames, in sending order.
class message_vector {
public:
  message_vector() = default;
  message_vector(const message_vector&) = delete;
  message_vector& operator=(const message_vector&) = delete;
  message_vector(message_vector&&) = default;
  message_vector& operator=(message_vector&&) = default;

  // Takes ownership of a heap-allocated frame.
  void push_back(zmq::message_t* frame) { frames_.emplace_back(frame); }
  void push_back(zmq::message_t&& frame) { frames_.emplace_back(new zmq::message_t(std::move(frame))); }

  std::size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  zmq::message_t& operator[](std::size_t i) { return *frames_[i]; }
  const zmq::message_t& operator[](std::size_t i) const { return *frames_[i]; }
  void clear() { frames_.clear(); }

private:
  std::vector<std::unique_ptr<zmq::message_t>> frames_;
};

//==============================================================================
// Reads the frames of one multipart message. Destroying it discards whatever
// is left of the current message so the next reader starts on a fresh one.
class message_iterator {
public:
  explicit message_iterator(zmq::socket_t& socket);
  // A reader that reports no frames at all: for handing "nothing follows" to
  // code that takes a reader.
  message_iterator(zmq::socket_t& socket, bool more) : socket_(socket), more_(more) {}
  ~message_iterator();
  message_iterator(const message_iterator&) = delete;
  message_iterator& operator=(const message_iterator&) = delete;

  // Receives the next frame (blocking). An interrupted receive is repeated, so
  // the buffer always holds the frame just read, never the previous one.
  zmq::message_t& next();
  bool has_more() const { return more_; }
  zmq::socket_t& socket() { return socket_; }

private:
  zmq::socket_t& socket_;
  zmq::message_t buffer_;
  bool more_ = true;
};

//==============================================================================
namespace internal {

// Deallocation function of an object frame: destroys and frees the heap copy.
template <typename T>
void delete_t(void* data, void* /*hint*/) {
  VRPC_TAKE_OVER(data);
  delete static_cast<T*>(data);
}

// Sends one prepared frame: EINTR is retried, EAGAIN gives up (false), other
// errors throw.
bool send_frame(zmq::socket_t& socket, zmq::message_t& frame, int flags);

}  // namespace internal

bool send_empty_message(zmq::socket_t* socket, int flags);
bool send_char(zmq::socket_t* socket, char value, int flags);
bool send_uint64(zmq::socket_t* socket, std::uint64_t value, int flags);
bool send_string(zmq::socket_t* socket, const std::string& value, int flags);

template <typename T>
bool send_pointer(zmq::socket_t* socket, T* pointer, int flags) {
  static_assert(sizeof(T*) == 8, "pointer frames are 8 bytes");
  zmq::message_t frame(sizeof(T*));
  std::memcpy(frame.data(), &pointer, sizeof(T*));
  VRPC_HAND_OVER(pointer);
  return internal::send_frame(*socket, frame, flags);
}

// The frame owns a heap copy of the object; ZeroMQ releases it with delete_t
// once the frame is done, whether or not it was sent.
template <typename T>
bool send_object(zmq::socket_t* socket, const T& object, int flags) {
  T* copy = new T(object);
  VRPC_HAND_OVER(copy);
  zmq::message_t frame;
  const int rc = zmq_msg_init_data(frame.handle(), copy, sizeof(T), &internal::delete_t<T>, nullptr);
  if (rc != 0) {
    delete copy;
    throw zmq::error_t();
  }
  return internal::send_frame(*socket, frame, flags);
}

// Reads a pointer frame back; null when the frame is not pointer-sized.
template <typename T>
T* read_pointer(const zmq::message_t& frame) {
  if (frame.size() != sizeof(T*)) return nullptr;
  T* pointer = nullptr;
  std::memcpy(&pointer, frame.data(), sizeof(T*));
  if (pointer != nullptr) VRPC_TAKE_OVER(pointer);
  return pointer;
}

// Copies the object out of an object frame while the frame is held; null when
// the frame is not of the object's size.
template <typename T>
std::unique_ptr<T> read_object(const zmq::message_t& frame) {
  if (frame.size() != sizeof(T)) return nullptr;
  VRPC_TAKE_OVER(frame.data());
  return std::make_unique<T>(*static_cast<const T*>(frame.data()));
}

// Reads an 8-byte integer frame in host order; false when the frame is not 8 bytes.
bool read_uint64(const zmq::message_t& frame, std::uint64_t& value);

// Sends every frame of the vector in order, SNDMORE on all but the last.
void write_vector_to_socket(zmq::socket_t* socket, message_vector& frames, int flags);

// Forwards the rest of the iterator's message frame by frame onto the socket.
void forward_messages(message_iterator& iterator, zmq::socket_t& socket);

std::string message_to_string(const zmq::message_t& frame);
zmq::message_t* string_to_message(const std::string& value);

// Wall-clock milliseconds since the Unix epoch.
std::uint64_t zclock_time();

//==============================================================================
// Event ids: the state is doubled modulo 2^64, then reduced modulo the prime
// 2^63 - 165; the result is the next id. Ids of one manager are therefore
// distinct until the sequence of powers of two recurs.
constexpr std::uint64_t kEventIdPrime = 9223372036854775643ULL;  // 2^63 - 165

inline std::uint64_t next_event_id(std::uint64_t& state) {
  state = (state * 2) % kEventIdPrime;
  return state;
}

// Seed: the low 32 bits of the state variable's address in the high half,
// plus the process id.
std::uint64_t event_id_seed(const void* state_address);

// The event-id frame on the wire: 8 bytes, little-endian.
zmq::message_t event_id_to_frame(std::uint64_t id);
// False when the frame is not exactly 8 bytes: such an id is never pending.
bool event_id_from_frame(const zmq::message_t& frame, std::uint64_t& id);

}  // namespace vrpc
