// Wire behaviour of the common types: result codes, values and object paths,
// as every other schema of the protocol relies on it.
#include <gtest/gtest.h>

#include <ostream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "API/Message/ObjectPath.pb.h"
#include "API/Message/QueryResult.pb.h"
#include "Parameter/Value.pb.h"
#include "support/wire_testing.h"
#include "tests/messages/common/StubProbe.pb.h"

namespace {

using Orrery::Test::Bytes;
using Orrery::Test::ExpectGolden;
using Orrery::Test::ExpectParsesTo;
using Orrery::Test::Hex;
using Orrery::Test::Make;
using Orrery::Test::MessageFactory;
using VeskProtocolMessage::ObjectPath;
using VeskProtocolMessage::Value;
using VeskProtocolMessage::StubProbe::ProbeRequest;
using VeskProtocolMessage::StubProbe::ProbeResponse;

// Each common schema must be a standalone proto3 file in the package, with no imports and no file
// option other than cc_enable_arenas.
TEST(CommonSchemas, AreRegisteredByNameAsProto3WithArenas) {
  for (const char* name :
       {"API/Message/QueryResult.proto", "Parameter/Value.proto", "API/Message/ObjectPath.proto"}) {
    SCOPED_TRACE(name);
    const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), "VeskProtocolMessage");
    EXPECT_EQ(file->dependency_count(), 0);
    google::protobuf::FileDescriptorProto proto;
    // CopyTo gives the file back in its declarative form, so syntax and options can be compared as
    // plain messages.
    file->CopyTo(&proto);
    EXPECT_EQ(proto.syntax(), "proto3");
    google::protobuf::FileOptions only_arenas;
    only_arenas.set_cc_enable_arenas(true);
    // Comparing the encodings of the whole options message fails on any extra option, not only on
    // a missing cc_enable_arenas.
    EXPECT_EQ(proto.options().SerializeAsString(), only_arenas.SerializeAsString());
  }
}

TEST(QueryResult, NumbersTheCodesInOrder) {
  // The list order is the numbering: RESULT_OK is 0 and RESULT_WRONG_PARAMETER is 8, which the "08
  // 08" golden below relies on.
  const std::vector<std::string> names = {"RESULT_OK",
                                          "RESULT_NO_OBJECT",
                                          "RESULT_NOT_IMPLEMENTED",
                                          "RESULT_FILE_IO_ERROR",
                                          "RESULT_FILE_VERSION_ERROR",
                                          "RESULT_FILE_CONTENT_ERROR",
                                          "RESULT_MEMORY_ERROR",
                                          "RESULT_GENERIC_FAILURE",
                                          "RESULT_WRONG_PARAMETER"};
  const auto* e = VeskProtocolMessage::QueryResult_descriptor();
  // A code added to the enum fails here before the loop, so the list has to grow with it.
  ASSERT_EQ(e->value_count(), static_cast<int>(names.size()));
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->name(), names[i]);
    EXPECT_EQ(e->value(i)->number(), i);
  }
}

//==============================================================================
struct GoldenCase {
  // make builds the message, and hex is its exact encoding as spaced bytes, empty for a message
  // that writes nothing.
  const char* name;
  MessageFactory make;
  const char* hex;
};
// Test names come from the case name, not from the case's bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Sixteen bytes 0x00, 0x11, ..., 0xFF (i * 17 for i from 0 to 15), a full-length uuid with every
// byte distinct.
std::string Uuid16() {
  std::string u;
  for (int i = 0; i < 16; ++i) u.push_back(static_cast<char>(i * 17));
  return u;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

// ExpectGolden checks the encoding in both directions against the hex.
TEST_P(Golden, WritesAndReadsBack) { ExpectGolden(*GetParam().make(), GetParam().hex); }

// Tags in these bytes are field number times 8 plus wire type: Value's null_value 1 (08),
// int_value 2 (10), int_64_value 3 (18), float_value 4 as fixed32 (25), string_value 5 and
// uuid_value 6 length-delimited (2A, 32); ObjectPath's id is 1 (08) and path 2 (12). Floats are
// little-endian, so 1.5 (0x3FC00000) reads 00 00 C0 3F and -0.0 differs from +0.0 only in its last
// byte 80. The path_version length 23 is 35, the character count of the text.
INSTANTIATE_TEST_SUITE_P(
    CommonTypes, Golden,
    ::testing::Values(
        GoldenCase{"value_empty", Make<Value>([](Value&) {}), ""},
        // A set oneof member is written even at zero.
        GoldenCase{"value_null_zero", Make<Value>([](Value& v) { v.set_null_value(0); }), "08 00"},
        GoldenCase{"value_null_minus_one", Make<Value>([](Value& v) { v.set_null_value(-1); }),
                   "08 FF FF FF FF FF FF FF FF FF 01"},
        GoldenCase{"value_int_minus_one", Make<Value>([](Value& v) { v.set_int_value(-1); }), "10 01"},
        GoldenCase{"value_int_max", Make<Value>([](Value& v) { v.set_int_value(2147483647); }),
                   "10 FE FF FF FF 0F"},
        GoldenCase{"value_int_zero", Make<Value>([](Value& v) { v.set_int_value(0); }), "10 00"},
        GoldenCase{"value_int64_minus_two", Make<Value>([](Value& v) { v.set_int_64_value(-2); }), "18 03"},
        GoldenCase{"value_int64_min", Make<Value>([](Value& v) {
                     // int_value and int_64_value are zigzag-coded: -1 becomes 1, -2 becomes 3,
                     // 2147483647 becomes 4294967294 (FE FF FF FF 0F) and the int64 minimum
                     // becomes 2^64 - 1, ten bytes. null_value and ObjectPath's id are plain
                     // signed varints, so their -1 also takes ten bytes while 300 takes two, AC
                     // 02.
                     v.set_int_64_value(std::numeric_limits<std::int64_t>::min());
                   }),
                   "18 FF FF FF FF FF FF FF FF FF 01"},
        GoldenCase{"value_float", Make<Value>([](Value& v) { v.set_float_value(1.5f); }), "25 00 00 C0 3F"},
        GoldenCase{"value_float_zero", Make<Value>([](Value& v) { v.set_float_value(0.0f); }),
                   "25 00 00 00 00"},
        GoldenCase{"value_float_negative_zero", Make<Value>([](Value& v) { v.set_float_value(-0.0f); }),
                   "25 00 00 00 80"},
        GoldenCase{"value_string", Make<Value>([](Value& v) { v.set_string_value("abc"); }),
                   "2A 03 61 62 63"},
        GoldenCase{"value_string_utf8", Make<Value>([](Value& v) { v.set_string_value("\xC3\xA9"); }),
                   "2A 02 C3 A9"},
        GoldenCase{"value_string_empty", Make<Value>([](Value& v) { v.set_string_value(""); }), "2A 00"},
        GoldenCase{"value_uuid", Make<Value>([](Value& v) { v.set_uuid_value(Uuid16()); }),
                   "32 10 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"},
        // Any length goes on the wire; only the reader treats a short one as nil.
        GoldenCase{"value_uuid_short", Make<Value>([](Value& v) { v.set_uuid_value("\x01\x02\x03"); }),
                   "32 03 01 02 03"},
        GoldenCase{"path_empty", Make<ObjectPath>([](ObjectPath&) {}), ""},
        GoldenCase{"path_id_zero", Make<ObjectPath>([](ObjectPath& p) { p.set_id(0); }), "08 00"},
        GoldenCase{"path_id", Make<ObjectPath>([](ObjectPath& p) { p.set_id(300); }), "08 AC 02"},
        GoldenCase{"path_id_negative", Make<ObjectPath>([](ObjectPath& p) { p.set_id(-1); }),
                   "08 FF FF FF FF FF FF FF FF FF 01"},
        GoldenCase{"path_empty_text", Make<ObjectPath>([](ObjectPath& p) { p.set_path(""); }), "12 00"},
        GoldenCase{"path_root", Make<ObjectPath>([](ObjectPath& p) { p.set_path("|"); }), "12 01 7C"},
        GoldenCase{
            "path_version",
            Make<ObjectPath>([](ObjectPath& p) { p.set_path("|System Preferences|Version|Version"); }),
            "12 23 7C 53 79 73 74 65 6D 20 50 72 65 66 65 72 65 6E 63 65 73 7C 56 65 72 73 69 6F 6E 7C 56 "
            "65 72 73 69 6F 6E"},
        // A response at RESULT_OK writes nothing; any other code is field 1.
        GoldenCase{"response_ok", Make<ProbeResponse>([](ProbeResponse&) {}), ""},
        GoldenCase{"response_wrong_parameter", Make<ProbeResponse>([](ProbeResponse& r) {
                     // RESULT_WRONG_PARAMETER is 8 in the order checked above, hence tag 08 then
                     // 08; the request case nests the path under tag 0A with length 2.
                     r.set_result(VeskProtocolMessage::RESULT_WRONG_PARAMETER);
                   }),
                   "08 08"},
        // A present sub-message is written even when all its fields are zero.
        GoldenCase{"response_empty_value", Make<ProbeResponse>([](ProbeResponse& r) { r.mutable_value(); }),
                   "12 00"},
        GoldenCase{"request_path_id_zero",
                   Make<ProbeRequest>([](ProbeRequest& r) { r.mutable_path()->set_id(0); }), "0A 02 08 00"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return std::string(info.param.name); });

//==============================================================================
struct ParseCase {
  // input is parsed and must equal expected; rewritten is what the parsed message then serializes
  // to, showing what was dropped or reordered on the way.
  const char* name;
  MessageFactory expected;
  const char* input;
  const char* rewritten;
};
// Test names come from the case name, not from the case's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ReadsAndWritesBack) {
  ExpectParsesTo(*GetParam().expected(), GetParam().input, GetParam().rewritten);
}

// path_then_id shows that ObjectPath's id and path share a oneof, since the id drops the path. In
// response_value_merges the first value holds int_value 1 (zigzag 02) and the second, merged into
// it, replaces that member with an empty string. The unknown fields are 7 as a varint (38) and 3
// as bytes (1A).
INSTANTIATE_TEST_SUITE_P(
    CommonTypes, Parse,
    ::testing::Values(
        // The member met last wins.
        ParseCase{"int_then_string", Make<Value>([](Value& v) { v.set_string_value("a"); }), "10 01 2A 01 61",
                  "2A 01 61"},
        ParseCase{"string_then_int", Make<Value>([](Value& v) { v.set_int_value(-1); }), "2A 01 61 10 01",
                  "10 01"},
        ParseCase{"repeated_id", Make<ObjectPath>([](ObjectPath& p) { p.set_id(2); }), "08 01 08 02",
                  "08 02"},
        ParseCase{"path_then_id", Make<ObjectPath>([](ObjectPath& p) { p.set_id(5); }), "12 01 7C 08 05",
                  "08 05"},
        // Undeclared fields are kept and written after the declared ones.
        ParseCase{"value_unknown_first", Make<Value>([](Value& v) { v.set_int_value(1); }), "38 05 10 02",
                  "10 02 38 05"},
        ParseCase{"path_unknown_bytes", Make<ObjectPath>([](ObjectPath& p) { p.set_path("|"); }),
                  "1A 02 AB CD 12 01 7C", "12 01 7C 1A 02 AB CD"},
        // A repeated sub-message merges: here its oneof member is replaced.
        ParseCase{"response_value_merges",
                  Make<ProbeResponse>([](ProbeResponse& r) { r.mutable_value()->set_string_value(""); }),
                  "12 02 10 02 12 02 2A 00", "12 02 2A 00"},
        // No result on the wire reads as RESULT_OK.
        ParseCase{"response_no_result", Make<ProbeResponse>([](ProbeResponse&) {}), "", ""},
        // Enums are open: an undeclared code is kept as its number.
        ParseCase{"response_result_nine", Make<ProbeResponse>([](ProbeResponse& r) {
                    // 9 is one past RESULT_WRONG_PARAMETER, the largest declared code.
                    r.set_result(static_cast<VeskProtocolMessage::QueryResult>(9));
                  }),
                  "08 09", "08 09"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

//==============================================================================
TEST(QueryResult, UndeclaredCodeIsAFailureNotOk) {
  ProbeResponse response;
  // An undeclared code parses without error and keeps its number.
  ASSERT_TRUE(response.ParseFromString(Bytes("08 09")));
  EXPECT_EQ(static_cast<int>(response.result()), 9);
  // Callers that compare with RESULT_OK therefore treat it as a failure, while QueryResult_IsValid
  // rejects it, so code that switches over the declared names must have a default branch.
  EXPECT_NE(response.result(), VeskProtocolMessage::RESULT_OK);
  EXPECT_FALSE(VeskProtocolMessage::QueryResult_IsValid(response.result()));
}

TEST(Value, EmptyAndNullZeroAreDifferentMessages) {
  Value empty, null_zero;
  ASSERT_TRUE(empty.ParseFromString(""));
  ASSERT_TRUE(null_zero.ParseFromString(Bytes("08 00")));
  // Only the oneof case tells the two apart, since null_value reads 0 either way.
  EXPECT_EQ(empty.value_type_case(), Value::VALUE_TYPE_NOT_SET);
  EXPECT_EQ(null_zero.value_type_case(), Value::kNullValue);
  EXPECT_EQ(null_zero.null_value(), 0);
  // The empty message writes nothing while the null member writes 08 00.
  EXPECT_NE(empty.SerializeAsString(), null_zero.SerializeAsString());
}

TEST(Value, SettingAMemberReplacesTheOneBefore) {
  Value v;
  v.set_uuid_value(Uuid16());
  const char* text = "text";
  v.set_string_value(text);  // the NUL-terminated setter the client SDK uses
  EXPECT_EQ(v.value_type_case(), Value::kStringValue);
  // The uuid member is gone and its getter falls back to the empty default.
  EXPECT_FALSE(v.has_uuid_value());
  EXPECT_EQ(v.uuid_value(), "");
  v.clear_value_type();
  EXPECT_EQ(v.value_type_case(), Value::VALUE_TYPE_NOT_SET);
  // With no member set nothing at all is written.
  EXPECT_EQ(v.ByteSizeLong(), 0u);
}

TEST(Value, MergeTakesTheSourceMemberAndKeepsUndeclaredFields) {
  Value target;
  target.set_int_value(7);

  Value nothing_set;
  target.MergeFrom(nothing_set);
  // Merging a message with nothing set leaves int_value 7, written zigzag as 0E.
  EXPECT_EQ(Hex(target.SerializeAsString()), "10 0E");

  Value source;
  ASSERT_TRUE(source.ParseFromString(Bytes("25 00 00 C0 3F 38 05")));
  // The source's float member replaces the int, and the source's unknown field 7 is carried over
  // after it.
  target.MergeFrom(source);
  EXPECT_EQ(Hex(target.SerializeAsString()), "25 00 00 C0 3F 38 05");

  ObjectPath path;
  path.set_path("|A");
  ObjectPath copy;
  ASSERT_TRUE(copy.ParseFromString(Bytes("08 05 38 01")));
  copy.CopyFrom(path);  // Clear first: neither the id nor the undeclared field survives
  // Only the path "|A" (7C 41) is left.
  EXPECT_EQ(Hex(copy.SerializeAsString()), "12 02 7C 41");
}

TEST(CommonTypes, InvalidUtf8InTextFieldsIsLoggedAndRejectedOnParse) {
  // The helper's count must be 1 for each of the two types.
  EXPECT_EQ(Orrery::Test::ExpectUtf8Checked(Value()), 1);
  EXPECT_EQ(Orrery::Test::ExpectUtf8Checked(ObjectPath()), 1);

  // The failure reaches every message that contains the bad one.
  ProbeResponse response;
  Orrery::Test::ProtobufLogCapture log;
  // The 0xFF sits in string_value inside the response's value field, and the outer parse fails as
  // a whole.
  EXPECT_FALSE(response.ParseFromString(Bytes("12 03 2A 01 FF")));
  // The log names the offending field by its full name.
  EXPECT_NE(log.text().find("VeskProtocolMessage.Value.string_value"), std::string::npos) << log.text();
}

TEST(CommonTypes, BytesFieldsAcceptAnyBytes) {
  Value v;
  // uuid_value holds bytes with no UTF-8 check, so 0xFF 0xFE is kept where string_value would
  // reject it.
  ASSERT_TRUE(v.ParseFromString(Bytes("32 02 FF FE")));
  EXPECT_EQ(v.uuid_value(), std::string("\xFF\xFE"));
}

}  // namespace
