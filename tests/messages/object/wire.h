// Table rows for the golden-bytes tests of the object and parameter-descriptor
// messages, on top of the shared wire-testing helpers.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "support/wire_testing.h"

namespace objectwire {

using Orrery::Test::Bytes;
using Orrery::Test::Hex;

inline std::string Normalized(const std::string& hex) { return Hex(Bytes(hex)); }

using MessagePtr = std::unique_ptr<google::protobuf::Message>;

template <typename M>
std::function<MessagePtr()> Build(std::function<void(M&)> fill) {
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return MessagePtr(std::move(message));
  };
}

inline bool Same(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

//==============================================================================
// A message built in memory and the exact bytes it serialises to.
struct Encoding {
  std::string name;
  std::function<MessagePtr()> build;
  std::string hex;
};

// The message writes exactly the row's bytes, and those bytes parse back to an
// equal message that writes them again.
inline void CheckEncoding(const Encoding& row) {
  SCOPED_TRACE(row.name);
  const MessagePtr built = row.build();
  Orrery::Test::ExpectGolden(*built, row.hex);

  MessagePtr parsed(built->New());
  ASSERT_TRUE(parsed->ParseFromString(Bytes(row.hex)));
  EXPECT_EQ(Hex(parsed->SerializeAsString()), Normalized(row.hex));
}

// Input that is not the canonical form (unpacked lists, repeated scalars,
// non-canonical bools) and the message it must decode to.
struct Decoding {
  std::string name;
  std::string hex;
  std::function<MessagePtr()> expected;
};

inline void CheckDecoding(const Decoding& row) {
  SCOPED_TRACE(row.name);
  const MessagePtr expected = row.expected();
  MessagePtr parsed(expected->New());
  ASSERT_TRUE(parsed->ParseFromString(Bytes(row.hex)));
  EXPECT_TRUE(Same(*parsed, *expected)) << parsed->DebugString() << "\nvs\n" << expected->DebugString();
}

}  // namespace objectwire
