#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

namespace RpiBoot {

// One open memory stream: a window over a byte array that the stream does
// not own. Created by OpenMemoryStream, freed by closefn.
struct MemoryStreamState {
  uint64_t position = 0;
  uint64_t size = 0;
  char* data = nullptr;
};

// The callbacks of a memory stream (fopencookie). Reads and writes never go
// past the array's end; a write never grows it.
ssize_t readfn(void* cookie, char* buffer, size_t length);
ssize_t writefn(void* cookie, const char* buffer, size_t length);
// On success stores the new position in *offset and returns 0; a seek before
// the start from the start or the current position clamps to 0; one past the
// end, before the start from the end, or from an unknown origin fails with -1
// and leaves the position unchanged.
int seekfn(void* cookie, off64_t* offset, int whence);
int closefn(void* cookie);

// A standard stream over size bytes at data, opened with mode ("r" for data
// that must not be written); nullptr when it cannot be created.
FILE* OpenMemoryStream(void* data, uint64_t size, const char* mode);

}  // namespace RpiBoot
