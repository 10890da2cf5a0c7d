// Wire form of parameter descriptors, control tapers, remappings and the
// parameter-descriptor service's messages.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Client/ParameterDescriptorRemapping.pb.h"
#include "API/Message/ParameterDescriptorMessages.pb.h"
#include "Parameter/ControlTaper.pb.h"
#include "Parameter/ParameterDescriptor.pb.h"
#include "wire.h"

namespace {

using namespace VeskProtocolMessage;
using objectwire::Build;
using objectwire::Bytes;
using objectwire::Decoding;
using objectwire::Encoding;
using objectwire::Hex;

// int_value is zigzag-coded, so in the rows below 127 appears as FE 01, 64 as 80 01 and 1 as 02.
void SetInt(Value* value, int v) { value->set_int_value(v); }

//==============================================================================
// Parameter descriptor, control taper and remapping.

const std::vector<Encoding>& DescriptorEncodings() {
  // Built once on first call and kept for the program's life; each row pairs a description, a
  // builder and the expected hex.
  static const std::vector<Encoding> rows = {
      {"descriptor with every field at its default", Build<ParameterDescriptor>([](auto&) {}), ""},
      {"allow_undo alone", Build<ParameterDescriptor>([](auto& d) { d.set_allow_undo(true); }), "50 01"},
      {"allow_undo (10) after value_group_name (9)", Build<ParameterDescriptor>([](auto& d) {
         // Set against field order, yet the writer emits by field number, so value_group_name 9
         // (4A) comes before allow_undo 10 (50).
         d.set_allow_undo(true);
         d.add_value_group_name("A");
       }),
       "4A 01 41 50 01"},
      {"NUMERIC_INT is not written",
       Build<ParameterDescriptor>([](auto& d) { d.set_type(ParameterDescriptor::NUMERIC_INT); }), ""},
      {"type outside the enum is kept",
       Build<ParameterDescriptor>([](auto& d) { d.set_type(static_cast<ParameterDescriptor_Type>(42)); }),
       "10 2A"},
      {"every field", Build<ParameterDescriptor>([](auto& d) {
         // Tags follow field numbers: name 1, type 2, can_modulate 3, min_value 4, max_value 5,
         // unit_text 6, max_text_length 7, control_taper 8, value_group_name 9, allow_undo 10.
         d.set_name("Vol");
         // NUMERIC_FLOAT is written as 1, while NUMERIC_INT, the zero value, is left out entirely.
         d.set_type(ParameterDescriptor::NUMERIC_FLOAT);
         d.set_can_modulate(true);
         d.set_allow_undo(true);
         SetInt(d.mutable_min_value(), 0);
         SetInt(d.mutable_max_value(), 127);
         d.set_unit_text("dB");
         d.set_max_text_length(4);
         // The taper nests three levels, control_taper (42 0E), piecewise_linear (0A 0C) and the
         // break point (0A 0A), each length counting the bytes inside it; position 0.5 is fixed32
         // 0x3F000000 under tag 0D.
         auto* point = d.mutable_control_taper()->mutable_piecewise_linear()->add_break_point();
         point->set_control_position(0.5f);
         // 64 zigzags to 128, written 80 01 under the point's value tag 12.
         SetInt(point->mutable_value(), 64);
         d.add_value_group_name("lo");
         d.add_value_group_name("hi");
       }),
       "0A 03 56 6F 6C 10 01 18 01 22 02 10 00 2A 03 10 FE 01 32 02 64 42 38 04"
       " 42 0E 0A 0C 0A 0A 0D 00 00 00 3F 12 03 10 80 01 4A 02 6C 6F 4A 02 68 69 50 01"},
      {"min_value set to an empty Value", Build<ParameterDescriptor>([](auto& d) { d.mutable_min_value(); }),
       "22 00"},
      {"break point at position 0.0 carries no position",
       Build<PiecewiseLinearControlTaper_BreakPoint>([](auto& p) {
         // A proto3 float at +0.0 is not written, leaving only the value, 3 zigzagged to 06.
         p.set_control_position(0.0f);
         SetInt(p.mutable_value(), 3);
       }),
       "12 02 10 06"},
      {"taper without points", Build<ControlTaper>([](auto& t) { t.mutable_piecewise_linear(); }), "0A 00"},
      {"taper with the oneof unset", Build<ControlTaper>([](auto&) {}), ""},
      {"remapping by table", Build<ParameterDescriptorRemapping>([](auto& r) {
         // Tags: remap_from_descriptor_name 1, remap_to_descriptor 2 (present, so written empty),
         // transform_type 3 with TRANSFORM_TABLE as 1, and transform_table 4, whose from and to
         // are 1 and 2.
         r.set_remap_from_descriptor_name("x");
         r.mutable_remap_to_descriptor();
         r.set_transform_type(ParameterDescriptorRemapping::TRANSFORM_TABLE);
         auto* pair = r.add_transform_table();
         SetInt(pair->mutable_from(), 1);
         SetInt(pair->mutable_to(), 2);
       }),
       "0A 01 78 12 00 18 01 22 08 0A 02 10 02 12 02 10 04"},
      {"linear remapping writes no transform_type", Build<ParameterDescriptorRemapping>([](auto& r) {
         r.set_remap_from_descriptor_name("x");
         // TRANSFORM_LINEAR is the zero value, so it leaves no bytes.
         r.set_transform_type(ParameterDescriptorRemapping::TRANSFORM_LINEAR);
       }),
       "0A 01 78"},
      {"transform_type outside the enum is kept", Build<ParameterDescriptorRemapping>([](auto& r) {
         // An undeclared enum number is kept and written as is, here 05 under tag 18.
         r.set_transform_type(static_cast<ParameterDescriptorRemapping_TransformType>(5));
       }),
       "18 05"},
  };
  return rows;
}

TEST(DescriptorWire, GoldenEncodings) {
  for (const Encoding& row : DescriptorEncodings()) objectwire::CheckEncoding(row);
}

TEST(DescriptorWire, EmptyTaperReadsBackWithTheOneofSet) {
  ControlTaper taper;
  // A zero-length piecewise_linear still selects the oneof case.
  ASSERT_TRUE(taper.ParseFromString(Bytes("0A 00")));
  EXPECT_EQ(taper.taper_type_case(), ControlTaper::kPiecewiseLinear);
  EXPECT_EQ(taper.piecewise_linear().break_point_size(), 0);

  // ParseFromString clears first, so the case set by the previous parse does not survive empty
  // input.
  ASSERT_TRUE(taper.ParseFromString(""));
  EXPECT_EQ(taper.taper_type_case(), ControlTaper::TAPER_TYPE_NOT_SET);
}

// The runtime in use (3.21) writes a control_position of -0.0 and NaN; only
// +0.0 is left out. Readers must therefore accept all three on the wire.
TEST(DescriptorWire, ControlPositionSignedZeroAndNaNAreWritten) {
  struct Case {
    const char* name;
    float position;
    const char* hex;
  };
  const Case cases[] = {
      {"+0.0", 0.0f, ""},
      {"-0.0", -0.0f, "0D 00 00 00 80"},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), "0D 00 00 C0 7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiecewiseLinearControlTaper_BreakPoint point;
    point.set_control_position(c.position);
    EXPECT_EQ(Hex(point.SerializeAsString()), objectwire::Normalized(c.hex));

    PiecewiseLinearControlTaper_BreakPoint parsed;
    ASSERT_TRUE(parsed.ParseFromString(Bytes(c.hex)));
    // NaN never equals itself, so it is checked with isnan; the expected bytes are the quiet NaN
    // 0x7FC00000.
    if (std::isnan(c.position)) {
      EXPECT_TRUE(std::isnan(parsed.control_position()));
    } else {
      // -0.0 == 0.0 holds, so signbit is what tells the two zeros apart after the round trip.
      EXPECT_EQ(parsed.control_position(), 0.0f);
      EXPECT_EQ(std::signbit(parsed.control_position()), std::signbit(c.position));
    }
  }
}

TEST(DescriptorWire, TaperOneofSwitchesAndMerges) {
  ControlTaper a;
  a.mutable_piecewise_linear()->add_break_point()->set_control_position(0.25f);
  ControlTaper b;
  b.mutable_piecewise_linear()->add_break_point()->set_control_position(0.75f);
  // Repeated break points append on merge, a's first and then b's.
  a.MergeFrom(b);
  ASSERT_EQ(a.piecewise_linear().break_point_size(), 2);
  EXPECT_EQ(a.piecewise_linear().break_point(1).control_position(), 0.75f);

  // Merging into a taper without a case selects piecewise_linear.
  ControlTaper empty;
  empty.MergeFrom(b);
  EXPECT_EQ(empty.taper_type_case(), ControlTaper::kPiecewiseLinear);

  // Clearing the oneof drops the whole curve, and the taper then writes nothing.
  a.clear_taper_type();
  EXPECT_FALSE(a.has_piecewise_linear());
  EXPECT_EQ(a.SerializeAsString(), "");
}

TEST(DescriptorWire, OnAnArenaSubMessagesShareTheArena) {
  google::protobuf::Arena arena;
  // The descriptor lives on the arena and is freed with it when the arena leaves scope, never by
  // delete.
  auto* descriptor = google::protobuf::Arena::CreateMessage<ParameterDescriptor>(&arena);
  // Sub-messages created through mutable_ accessors are allocated on the parent's arena.
  auto* taper = descriptor->mutable_control_taper();
  auto* curve = taper->mutable_piecewise_linear();
  EXPECT_EQ(taper->GetArena(), &arena);
  EXPECT_EQ(curve->GetArena(), &arena);
  EXPECT_EQ(descriptor->mutable_min_value()->GetArena(), &arena);
}

//==============================================================================
// Parameter-descriptor service messages.

const std::vector<Encoding>& ServiceEncodings() {
  // Built once on first call, like the descriptor rows.
  static const std::vector<Encoding> rows = {
      {"digest request for id 0", Build<GetParameterDescriptorDigestRequest>([](auto&) {}), ""},
      {"digest request for id 300",
       Build<GetParameterDescriptorDigestRequest>([](auto& r) { r.set_value_descriptor_id(300); }),
       "08 AC 02"},
      {"multiple digests request without ids",
       Build<GetParameterDescriptorMultipleDigestsRequest>([](auto&) {}), ""},
      {"multiple digests request for 1 and 300",
       Build<GetParameterDescriptorMultipleDigestsRequest>([](auto& r) {
         // Repeated ids are packed under one tag 0A with length 3: 01, then 300 as AC 02 (300 = 44
         // + 2 * 128, with the continuation bit on the first byte).
         r.add_value_descriptor_id(1);
         r.add_value_descriptor_id(300);
       }),
       "0A 03 01 AC 02"},
      {"value_group 2, 0, 1 packed", Build<GetParameterDescriptorDigestResponse>([](auto& r) {
         // value_group is field 4, packed under tag 22; the order 2, 0, 1 is kept and the zero
         // element is still written inside the list.
         r.add_value_group(2);
         r.add_value_group(0);
         r.add_value_group(1);
       }),
       "22 03 02 00 01"},
      {"digest with every field", Build<GetParameterDescriptorDigestResponse>([](auto& r) {
         // Tags: result 1, value_descriptor 2, string_list_value 3, value_group 4, valid_value 5,
         // associated_database_type 6 (packed), associated_root_object_id 7.
         r.set_result(RESULT_NO_OBJECT);
         r.mutable_value_descriptor()->set_name("a");
         r.add_string_list_value("x");
         r.add_string_list_value("y");
         r.add_value_group(1);
         SetInt(r.add_valid_value(), 1);
         // An empty Value still takes its place in valid_value as 2A 00.
         r.add_valid_value();
         r.add_associated_database_type(2);
         r.set_associated_root_object_id(9);
       }),
       "08 01 12 03 0A 01 61 1A 01 78 1A 01 79 22 01 01 2A 02 10 02 2A 00 32 01 02 38 09"},
      {"failed digest in the middle keeps the positions after it",
       Build<GetParameterDescriptorMultipleDigestsResponse>([](auto& r) {
         // Each digest is its own length-delimited element under tag 12; the failed one carries
         // only result 1 (08 01).
         r.add_digest()->mutable_value_descriptor()->set_name("a");
         r.add_digest()->set_result(RESULT_NO_OBJECT);
         r.add_digest()->mutable_value_descriptor()->set_name("b");
       }),
       "12 05 12 03 0A 01 61 12 02 08 01 12 05 12 03 0A 01 62"},
      {"source_id -1 takes ten bytes",
       Build<GetModulationSourceObjectRequest>([](auto& r) { r.set_source_id(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"valid-value question", Build<IsValidValueRequest>([](auto& r) {
         r.set_value_descriptor_id(7);
         // -1 is zigzag-coded to 01 inside the nested value, while source_id above, a plain signed
         // varint, needs ten bytes for -1.
         SetInt(r.mutable_value(), -1);
       }),
       "08 07 12 02 10 01"},
      {"valid-value answer", Build<IsValidValueResponse>([](auto& r) { r.set_is_valid(true); }), "10 01"},
      {"value group answer", Build<GetValueGroupResponse>([](auto& r) { r.set_value_group(3); }), "10 03"},
      {"clip answer with an empty value", Build<ClipValueResponse>([](auto& r) { r.mutable_value(); }),
       "12 00"},
      {"value to text", Build<ConvertValueToTextResponse>([](auto& r) { r.set_text("1.5"); }),
       "12 03 31 2E 35"},
      {"text to value", Build<ConvertTextToValueRequest>([](auto& r) {
         r.set_value_descriptor_id(7);
         r.set_text("1.5");
       }),
       "08 07 12 03 31 2E 35"},
      {"text to value answer",
       Build<ConvertTextToValueResponse>([](auto& r) { r.mutable_value()->set_float_value(1.5f); }),
       "12 05 25 00 00 C0 3F"},
      {"max text length answer", Build<GetMaxTextLengthResponse>([](auto& r) { r.set_max_length(8); }),
       "10 08"},
      {"unit text answer", Build<GetUnitTextResponse>([](auto& r) { r.set_unit_text("Hz"); }), "12 02 48 7A"},
      {"leaf question", Build<IsAssociatedLeafObjectRequest>([](auto& r) {
         r.set_value_descriptor_id(1);
         r.set_object_id(2);
       }),
       "08 01 10 02"},
      {"modulation source answer",
       Build<GetModulationSourceObjectResponse>([](auto& r) { r.set_object_id(5); }), "10 05"},
      {"to storage", Build<ConvertValueToStorageRequest>([](auto& r) {
         r.set_value_descriptor_id(1);
         // null_value 0 is a set oneof member, so it is written as 08 00.
         r.mutable_value()->set_null_value(0);
       }),
       "08 01 12 02 08 00"},
      {"from storage answer", Build<ConvertValueFromStorageResponse>([](auto& r) {
         // An undeclared result code is written like any other.
         r.set_result(static_cast<QueryResult>(9));
         r.mutable_value()->set_string_value("s");
       }),
       "08 09 12 03 2A 01 73"},
  };
  return rows;
}

TEST(DescriptorServiceWire, GoldenEncodings) {
  for (const Encoding& row : ServiceEncodings()) objectwire::CheckEncoding(row);
}

TEST(DescriptorServiceWire, UnpackedAndMixedListsDecode) {
  // Each row gives the input hex and then the message it must decode to.
  const std::vector<Decoding> rows = {
      {"value_group unpacked", "20 02 20 00 20 01", Build<GetParameterDescriptorDigestResponse>([](auto& r) {
         // The unpacked form writes tag 20 (field 4, varint) before each element; the parser
         // accepts it as well as the packed form.
         r.add_value_group(2);
         r.add_value_group(0);
         r.add_value_group(1);
       })},
      {"value_group packed and unpacked pieces append in order", "22 01 02 20 00 22 02 01 05",
       Build<GetParameterDescriptorDigestResponse>([](auto& r) {
         // Pieces are appended in wire order: packed [2], unpacked 0, then packed [1, 5].
         for (int v : {2, 0, 1, 5}) r.add_value_group(v);
       })},
      {"associated_database_type unpacked", "30 03 30 04",
       Build<GetParameterDescriptorDigestResponse>([](auto& r) {
         r.add_associated_database_type(3);
         r.add_associated_database_type(4);
       })},
      {"descriptor ids unpacked", "08 01 08 AC 02",
       Build<GetParameterDescriptorMultipleDigestsRequest>([](auto& r) {
         r.add_value_descriptor_id(1);
         r.add_value_descriptor_id(300);
       })},
      {"break points in any order stay in wire order", "0A 05 0D 00 00 80 3F 0A 05 0D 00 00 00 3F",
       Build<PiecewiseLinearControlTaper>([](auto& t) {
         // Break points are not sorted by position: 1.0 (0x3F800000) stays ahead of 0.5.
         t.add_break_point()->set_control_position(1.0f);
         t.add_break_point()->set_control_position(0.5f);
       })},
  };
  for (const Decoding& row : rows) objectwire::CheckDecoding(row);
}

TEST(DescriptorServiceWire, ZeroBytesReadAsDefaults) {
  IsValidValueResponse valid;
  // Zero bytes parse into a message with every field at its default.
  ASSERT_TRUE(valid.ParseFromString(""));
  EXPECT_EQ(valid.result(), RESULT_OK);
  EXPECT_FALSE(valid.is_valid());

  GetModulationSourceObjectResponse source;
  ASSERT_TRUE(source.ParseFromString(""));
  EXPECT_EQ(source.object_id(), 0);

  GetParameterDescriptorDigestResponse digest;
  ASSERT_TRUE(digest.ParseFromString(""));
  EXPECT_EQ(digest.result(), RESULT_OK);
  EXPECT_FALSE(digest.has_value_descriptor());
  // An unset sub-message getter returns the shared default instance, as the address comparison
  // shows, rather than a new object.
  EXPECT_EQ(&digest.value_descriptor(), &ParameterDescriptor::default_instance());
  EXPECT_FALSE(digest.value_descriptor().has_control_taper());

  ConvertTextToValueResponse converted;
  ASSERT_TRUE(converted.ParseFromString(""));
  // An unset value reads as a Value with no member set.
  EXPECT_EQ(converted.value().value_type_case(), Value::VALUE_TYPE_NOT_SET);
}

}  // namespace
