#pragma once

// Helpers for wire-format tests: readable hex tables, a capture of what
// protobuf logs (UTF-8 complaints name the offending field), and the checks
// that golden-bytes tables run.

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <functional>
#include <memory>
#include <string>

namespace Orrery::Test {

// "08 05 10 01" -> raw bytes; whitespace is ignored.
std::string Bytes(const std::string& hex);

// Raw bytes -> "08 05 10 01", so failed comparisons print readably.
std::string Hex(const std::string& bytes);

// Collects protobuf's log lines while alive (one at a time; not for threads).
class ProtobufLogCapture {
public:
  ProtobufLogCapture();
  ~ProtobufLogCapture();
  ProtobufLogCapture(const ProtobufLogCapture&) = delete;
  ProtobufLogCapture& operator=(const ProtobufLogCapture&) = delete;

  const std::string& text() const;

private:
  google::protobuf::LogHandler* previous_;
};

// A message factory for tables: Make<M>([](M& m) { m.set_x(1); }).
using MessageFactory = std::function<std::unique_ptr<google::protobuf::Message>()>;

template <typename M, typename Fill>
MessageFactory Make(Fill fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<google::protobuf::Message>(std::move(m));
  };
}

// `built` serialises to exactly `hex`, and `hex` parses back to an equal message.
void ExpectGolden(const google::protobuf::Message& built, const std::string& hex);

// `input` parses; its declared fields equal `expected`; writing it back gives
// `rewritten` (fields the schema does not declare are kept, after the others).
void ExpectParsesTo(const google::protobuf::Message& expected, const std::string& input,
                    const std::string& rewritten);

// Every `string` field of the prototype's type, holding invalid UTF-8, is
// written unchanged with an error naming the field by its full name, and fails
// to parse with the same error. Returns how many fields it checked.
int ExpectUtf8Checked(const google::protobuf::Message& prototype);

}  // namespace Orrery::Test
