/*
 * Gives a stdio FILE over a fixed byte window that the caller owns, through fopencookie.
 * OpenMemoryStream allocates one MemoryStreamState per stream and passes it as the cookie, and
 * closefn deletes it when the stream is closed. The read, write and seek callbacks share its
 * position. Reads and writes stop at the window's end, so a read there returns 0, which stdio
 * takes as end of file.
 */
#include "RpiBoot/MemoryStream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace RpiBoot {

namespace {
// Zero when the position is at or past the end, so the unsigned subtraction cannot wrap.
uint64_t Remaining(const MemoryStreamState& state) {
  return state.position < state.size ? state.size - state.position : 0;
}
}  // namespace

ssize_t readfn(void* cookie, char* buffer, size_t length) {
  auto& state = *static_cast<MemoryStreamState*>(cookie);
  // With size 10 and position 8, a 4-byte read copies 2 bytes and returns 2.
  uint64_t count = std::min<uint64_t>(length, Remaining(state));
  std::memcpy(buffer, state.data + state.position, count);
  state.position += count;
  return static_cast<ssize_t>(count);
}

ssize_t writefn(void* cookie, const char* buffer, size_t length) {
  auto& state = *static_cast<MemoryStreamState*>(cookie);
  // A write never grows the array: at the end it stores nothing and returns 0.
  uint64_t count = std::min<uint64_t>(length, Remaining(state));
  std::memcpy(state.data + state.position, buffer, count);
  state.position += count;
  return static_cast<ssize_t>(count);
}

int seekfn(void* cookie, off64_t* offset, int whence) {
  auto& state = *static_cast<MemoryStreamState*>(cookie);
  const auto size = static_cast<off64_t>(state.size);
  const auto position = static_cast<off64_t>(state.position);
  const off64_t delta = *offset;
  off64_t target = 0;
  // Each bound is checked before the sum is formed, so no offset can overflow.
  switch (whence) {
    case SEEK_SET:
      if (delta > size) return -1;
      // A negative offset clamps to 0, while an offset of exactly size puts the position at the
      // end.
      target = std::max<off64_t>(delta, 0);
      break;
    case SEEK_CUR:
      if (delta > size - position) return -1;
      // With size 10 and position 4, a delta of -6 gives 0, and 7 fails because 7 > 6.
      target = delta < -position ? 0 : position + delta;
      break;
    case SEEK_END:
      if (delta > 0 || delta < -size) return -1;
      // Only deltas from -size to 0 reach here, so with size 10 a delta of -3 gives 7.
      target = size + delta;
      break;
    default:
      return -1;
  }
  state.position = static_cast<uint64_t>(target);
  *offset = target;
  return 0;
}

int closefn(void* cookie) {
  delete static_cast<MemoryStreamState*>(cookie);
  return 0;
}

FILE* OpenMemoryStream(void* data, uint64_t size, const char* mode) {
  // nothrow makes an allocation failure come back as nullptr rather than an exception.
  auto* state = new (std::nothrow) MemoryStreamState;
  if (state == nullptr) return nullptr;
  state->size = size;
  state->data = static_cast<char*>(data);
  FILE* stream = fopencookie(state, mode, cookie_io_functions_t{readfn, writefn, seekfn, closefn});
  // When fopencookie fails, closefn never runs, so the state is freed here.
  if (stream == nullptr) delete state;
  return stream;
}

}  // namespace RpiBoot
