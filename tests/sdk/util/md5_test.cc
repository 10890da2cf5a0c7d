/*
 * Checks the md5 functions against known digests: the RFC 1321 suite plus lengths around the
 * 64-byte block edge, each fed whole and in pieces of many sizes, with empty updates in between,
 * and checks that MD5_Final wipes its context. Digest drives Init, Update and Final, and Hex turns
 * the 16 digest bytes into lowercase text.
 */
#include "md5/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

std::string Hex(const unsigned char digest[16]) {
  std::string text;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    // A size of 3 holds the two hex digits and the NUL that snprintf always writes.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    text += pair;
  }
  return text;
}

// Digest of `input` fed in pieces of `piece` bytes (0: all at once).
std::string Digest(const std::string& input, size_t piece = 0) {
  md5::MD5_CTX context;
  md5::MD5_Init(&context);
  // Piece 0 means one Update of the whole input; for empty input it becomes 1, so the step is
  // never zero, and no Update is made at all.
  if (piece == 0) piece = std::max<size_t>(input.size(), 1);
  // The last piece may be short: 65 bytes in pieces of 64 gives Updates of 64 and 1.
  for (size_t offset = 0; offset < input.size(); offset += piece)
    md5::MD5_Update(&context, input.data() + offset, std::min(piece, input.size() - offset));
  unsigned char digest[16];
  md5::MD5_Final(digest, &context);
  return Hex(digest);
}

struct Case {
  std::string input;
  const char* digest;
};

// 55 bytes plus the 0x80 byte and the 8-byte length fill one 64-byte block exactly, so from 56 on
// the padding needs a second block; 119 and 120 are the same edge one block later.
const Case kCases[] = {
    // The test suite of RFC 1321.
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // Lengths around the padding and block edges.
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
    {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
    {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST(Md5Test, DigestsAreTheSameWhateverPiecesTheInputComesIn) {
  for (const Case& c : kCases) {
    for (size_t piece : {0, 1, 3, 55, 63, 64, 65, 127, 4096}) {
      EXPECT_EQ(Digest(c.input, piece), c.digest) << "length " << c.input.size() << ", pieces of " << piece;
    }
  }
}

TEST(Md5Test, EmptyUpdatesChangeNothing) {
  md5::MD5_CTX context;
  md5::MD5_Init(&context);
  // A null pointer with length 0 is accepted.
  md5::MD5_Update(&context, nullptr, 0);
  md5::MD5_Update(&context, "ab", 2);
  md5::MD5_Update(&context, "", 0);
  md5::MD5_Update(&context, "c", 1);
  unsigned char digest[16];
  md5::MD5_Final(digest, &context);
  // The same digest as "abc" in kCases.
  EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, FinalLeavesOnlyZerosInTheContext) {
  md5::MD5_CTX context;
  md5::MD5_Init(&context);
  md5::MD5_Update(&context, "message digest", 14);
  unsigned char digest[16];
  md5::MD5_Final(digest, &context);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&context);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof context, [](unsigned char b) { return b == 0; }));
}

}  // namespace
