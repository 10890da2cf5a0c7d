/*
 * Gives wire tests hex conversion both ways, a scoped capture of protobuf's log output, and three
 * gtest checks built on them. ExpectGolden and ExpectParsesTo compare through Hex, so a mismatch
 * prints as readable bytes. ExpectUtf8Checked uses ProtobufLogCapture to find the log line that
 * names a field holding invalid UTF-8. The captured text lives in one function-local static string
 * that every capture shares and each new capture clears, so only one capture at a time gives a
 * meaningful result.
 */
#include "support/wire_testing.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>

#include <cctype>

namespace Orrery::Test {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::string Bytes(const std::string& hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // Digits give 0 to 9 and letters in either case count up from 10, so "0a" and "0A" both give
    // the value 10.
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(c) - 'A' + 10;
    if (high < 0) {
      high = v;
    } else {
      // The pair is complete: high nibble times 16 plus low, so "1F" gives 31. A final odd digit
      // stays in `high` and is dropped.
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    // A space goes before every byte but the first: bytes 8 and 5 give "08 05".
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

//==============================================================================
namespace {
std::string& CapturedLog() {
  static std::string text;
  return text;
}

void CaptureLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  CapturedLog() += message + "\n";
}
}  // namespace

ProtobufLogCapture::ProtobufLogCapture() {
  CapturedLog().clear();
  // The previous handler is kept so the destructor can put it back.
  previous_ = google::protobuf::SetLogHandler(&CaptureLog);
}

ProtobufLogCapture::~ProtobufLogCapture() { google::protobuf::SetLogHandler(previous_); }

const std::string& ProtobufLogCapture::text() const { return CapturedLog(); }

//==============================================================================
void ExpectGolden(const Message& built, const std::string& hex) {
  const std::string wire = Bytes(hex);
  std::string written;
  ASSERT_TRUE(built.SerializeToString(&written));
  EXPECT_EQ(Hex(written), Hex(wire));
  EXPECT_EQ(built.ByteSizeLong(), wire.size());

  std::unique_ptr<Message> parsed(built.New());
  ASSERT_TRUE(parsed->ParseFromString(wire));
  EXPECT_TRUE(MessageDifferencer::Equals(built, *parsed)) << parsed->ShortDebugString();
}

void ExpectParsesTo(const Message& expected, const std::string& input, const std::string& rewritten) {
  std::unique_ptr<Message> parsed(expected.New());
  ASSERT_TRUE(parsed->ParseFromString(Bytes(input)));
  // Writing back happens before DiscardUnknownFields, so `rewritten` must include the undeclared
  // fields, while the equality check below sees only the declared ones.
  EXPECT_EQ(Hex(parsed->SerializeAsString()), Hex(Bytes(rewritten)));
  parsed->DiscardUnknownFields();
  EXPECT_TRUE(MessageDifferencer::Equals(expected, *parsed)) << parsed->ShortDebugString();
}

int ExpectUtf8Checked(const Message& prototype) {
  const Descriptor* d = prototype.GetDescriptor();
  int checked = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->type() != FieldDescriptor::TYPE_STRING) continue;
    ++checked;
    SCOPED_TRACE(f->full_name());
    const std::string quoted = "'" + f->full_name() + "'";
    // The byte 0xFF never occurs in UTF-8, so this value is invalid for every string field.
    const std::string invalid = "ok\xFF";
    std::unique_ptr<Message> m(prototype.New());
    if (f->is_repeated())
      m->GetReflection()->AddString(m.get(), f, invalid);
    else
      m->GetReflection()->SetString(m.get(), f, invalid);

    std::string wire;
    {
      // The scope ends before parsing so the parse below is judged by a fresh capture, whose
      // constructor clears the shared text.
      ProtobufLogCapture log;
      EXPECT_TRUE(m->SerializeToString(&wire));
      EXPECT_NE(log.text().find(quoted), std::string::npos) << log.text();
    }
    EXPECT_NE(wire.find(invalid), std::string::npos) << "written unchanged";

    std::unique_ptr<Message> back(prototype.New());
    ProtobufLogCapture log;
    EXPECT_FALSE(back->ParseFromString(wire));
    EXPECT_NE(log.text().find(quoted), std::string::npos) << log.text();
  }
  return checked;
}

}  // namespace Orrery::Test
