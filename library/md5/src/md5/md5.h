#pragma once

#include <cstdint>

// MD5 message digests (RFC 1321). The names follow the classic C interface
// but live in their own namespace, so they never meet OpenSSL's MD5_* names.
namespace md5 {

struct MD5_CTX {
  // Bytes hashed so far: low word, then high word.
  uint32_t count[2];
  // The chaining words A, B, C, D.
  uint32_t state[4];
  // Input not yet hashed (count mod 64 bytes of it).
  unsigned char buffer[64];
  // Scratch block of the compression step.
  uint32_t block[16];
};

// Starts a digest.
void MD5_Init(MD5_CTX* context);

// Adds `size` bytes; any number of calls of any size, 0 included.
void MD5_Update(MD5_CTX* context, const void* data, unsigned long size);

// Pads, writes the 16-byte digest to `result` and clears the whole context,
// which must be initialised again before reuse.
void MD5_Final(unsigned char* result, MD5_CTX* context);

}  // namespace md5
