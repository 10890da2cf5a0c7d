// Wire form of the product service's messages: golden bytes, the declaration
// order that differs from the method order, case-exact field names, presence
// of the lane-status sub-messages and how negative zero travels.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../client/service_schema.h"
#include "Products/Common/MainLib/CommonProductMessages.pb.h"

namespace VPM = VeskProtocolMessage;
namespace CP = VeskProtocolMessage::CommonProduct;
using golden::Row;
using Orrery::Test::Bytes;
using Orrery::Test::Hex;
using Orrery::Test::Make;

namespace {

// Sets all five coefficients to one value. With +0.0 every field is left out and the band writes
// nothing; with -0.0 every field is written.
void SetAll(CP::GetMasterEQCoeffsResponse::Band& band, float value) {
  band.set_b0(value);
  band.set_b1(value);
  band.set_b2(value);
  band.set_a1(value);
  band.set_a2(value);
}

// Each row pairs a message built in memory with its exact bytes, and golden::CheckRow checks both
// directions. Rows whose fields are all proto3 defaults expect an empty string, because default
// scalars are not written.
std::vector<Row> ProductRows() {
  return {
      // The updater's only request: lifting the prevention is an empty payload.
      {"PreventActivityFalseIsEmpty", Make<CP::PreventActivityRequest>([](auto& m) { m.set_prevent(false); }),
       ""},
      {"PreventActivityTrue", Make<CP::PreventActivityRequest>([](auto& m) { m.set_prevent(true); }),
       "08 01"},
      {"PreventActivityResponseOkIsEmpty", Make<CP::PreventActivityResponse>([](auto&) {}), ""},
      {"ShowPopupMessage", Make<CP::ShowPopupMessageRequest>([](auto& m) {
         // The text is the two bytes of "Hi" after a length of 02. 1500 becomes the varint DC 0B:
         // 1500 = 11 × 128 + 92, the low seven bits 92 (0x5C) gain the continuation bit to make
         // 0xDC, then 11 is 0x0B.
         m.set_text("Hi");
         m.set_time_ms(1500);
       }),
       "0A 02 48 69 10 DC 0B"},
      {"RebootRequestIsEmpty", Make<CP::RebootRequest>([](auto&) {}), ""},
      {"RebootResponseUndeclaredResult",
       Make<CP::RebootResponse>([](auto& m) { m.set_result(static_cast<VPM::QueryResult>(42)); }), "08 2A"},
      {"BandOfPositiveZerosIsEmpty",
       Make<CP::GetMasterEQCoeffsResponse::Band>([](auto& m) { SetAll(m, 0.0f); }), ""},
      {"BandCoefficientsLittleEndian", Make<CP::GetMasterEQCoeffsResponse::Band>([](auto& m) {
         // Floats are fixed32 and written little-endian. 1.0f is 0x3F800000, written 00 00 80 3F
         // after tag 0D (field 1, wire type 5), and -2.0f is 0xC0000000 after tag 2D (field 5).
         // The unset b1, b2 and a1 are +0.0 and are left out.
         m.set_b0(1.0f);
         m.set_a2(-2.0f);
       }),
       "0D 00 00 80 3F 2D 00 00 00 C0"},
      {"ThreeZeroBandsAreThreeEmptyRecords", Make<CP::GetMasterEQCoeffsResponse>([](auto& m) {
         // An all +0.0 band writes no bytes, but each element of a repeated message field is still
         // written as tag and zero length, so the count of three survives.
         for (int i = 0; i < 3; ++i) SetAll(*m.add_band(), 0.0f);
       }),
       "12 00 12 00 12 00"},
      {"SwirlPositionResponse", Make<CP::GetSwirlPhysicsPositionResponse>([](auto& m) {
         // A position_y of -1 is sign-extended to ten varint bytes (nine FF then 01). 0.5f is
         // 0x3F000000, written 00 00 00 3F.
         m.set_position_x(10);
         m.set_position_y(-1);
         m.set_gravity_point_position_x(3);
         m.set_gravity_point_position_y(4);
         m.set_inverse_gravity_point_strength(0.5f);
       }),
       "10 0A 18 FF FF FF FF FF FF FF FF FF 01 20 03 28 04 35 00 00 00 3F"},
      {"SetSwirlPositionRequest", Make<CP::SetSwirlPhysicsPositionRequest>([](auto& m) {
         m.set_pad_pressed(true);
         m.set_position_x(1);
         m.set_position_y(2);
         m.set_velocity_x(0.5f);
         m.set_velocity_y(-1.5f);
       }),
       "08 01 10 01 18 02 25 00 00 00 3F 2D 00 00 C0 BF"},
      {"LaneStatusRequest", Make<CP::GetPatchSequencerLaneStatusRequest>([](auto& m) {
         m.set_layer_index(2);
         m.set_find_newest(true);
       }),
       "08 02 10 01"},
      // A present master lane with every step 0 is still written (1A 00); the
      // absent timing lane is not.
      {"LaneStatusResponse", Make<CP::GetPatchSequencerLaneStatusResponse>([](auto& m) {
         // The first lane's body is six bytes: 16 and 3 in fields 1 and 2, and 7 under tag 38
         // (field 7, varint). The second lane carries only end_step 8 in field 4.
         auto* lane = m.add_value_lane_status();
         lane->set_num_steps(16);
         lane->set_current_step(3);
         lane->set_current_seq_control_step(7);
         m.add_value_lane_status()->set_end_step(8);
         // Calling the mutator with nothing set marks the master lane present, which is what
         // writes 1A 00.
         m.mutable_master_lane_status();
         // 50.0f is 0x42480000, written 00 00 48 42.
         m.set_master_duration_percent_complete(50.0f);
       }),
       "12 06 08 10 10 03 38 07 12 02 20 08 1A 00 2D 00 00 48 42"},
  };
}

class ProductMessagesGolden : public testing::TestWithParam<Row> {};

TEST_P(ProductMessagesGolden, SerialisesAndParsesBack) { golden::CheckRow(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, ProductMessagesGolden, testing::ValuesIn(ProductRows()), golden::RowName);

//==============================================================================
// The patch-sequencer pair is declared last but is method 4.
TEST(ProductMessagesSchema, DeclarationOrderAndOptions) {
  // Messages are checked in declaration order and methods in service order, each with its request
  // and response types. The two orders differ only in where the patch-sequencer pair sits.
  golden::CheckShape({
      "Products/Common/MainLib/CommonProductMessages.proto",
      "VeskProtocolMessage.CommonProduct",
      {"ShowPopupMessageRequest", "ShowPopupMessageResponse", "PreventActivityRequest",
       "PreventActivityResponse", "RebootRequest", "RebootResponse", "GetMasterEQCoeffsRequest",
       "GetMasterEQCoeffsResponse", "GetSwirlPhysicsPositionRequest", "GetSwirlPhysicsPositionResponse",
       "SetSwirlPhysicsPositionRequest", "SetSwirlPhysicsPositionResponse",
       "GetPatchSequencerLaneStatusRequest", "GetPatchSequencerLaneStatusResponse"},
      "ProductService",
      {{"ShowPopupMessage", "ShowPopupMessageRequest", "ShowPopupMessageResponse"},
       {"PreventActivity", "PreventActivityRequest", "PreventActivityResponse"},
       {"Reboot", "RebootRequest", "RebootResponse"},
       {"GetMasterEQCoeffs", "GetMasterEQCoeffsRequest", "GetMasterEQCoeffsResponse"},
       {"GetPatchSequencerLaneStatus", "GetPatchSequencerLaneStatusRequest",
        "GetPatchSequencerLaneStatusResponse"},
       {"GetSwirlPhysicsPosition", "GetSwirlPhysicsPositionRequest", "GetSwirlPhysicsPositionResponse"},
       {"SetSwirlPhysicsPosition", "SetSwirlPhysicsPositionRequest", "SetSwirlPhysicsPositionResponse"}},
      {},
  });
  // Band is nested in the response, so its full name carries the response's name as a prefix.
  EXPECT_EQ(CP::GetMasterEQCoeffsResponse::Band::descriptor()->full_name(),
            "VeskProtocolMessage.CommonProduct.GetMasterEQCoeffsResponse.Band");
  // The result enum comes from the enclosing VeskProtocolMessage package, not from CommonProduct.
  EXPECT_EQ(CP::PreventActivityResponse::descriptor()->FindFieldByName("result")->enum_type()->full_name(),
            "VeskProtocolMessage.QueryResult");
}

TEST(ProductMessagesSchema, CapitalYNamesAreExact) {
  struct Case {
    const google::protobuf::Descriptor* message;
    std::string name;
    int number;
  };
  const std::vector<Case> cases = {
      {CP::GetSwirlPhysicsPositionResponse::descriptor(), "position_Y", 3},
      {CP::GetSwirlPhysicsPositionResponse::descriptor(), "gravity_point_position_Y", 5},
      {CP::SetSwirlPhysicsPositionRequest::descriptor(), "position_Y", 3},
      {CP::SetSwirlPhysicsPositionRequest::descriptor(), "velocity_Y", 5},
  };
  // FindFieldByName is case-sensitive. Each capital-Y name must exist with its number, and the
  // same name with a lowercase y must not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message->name() + "." + c.name);
    const auto* field = c.message->FindFieldByName(c.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    std::string lower = c.name;
    // Only the last character changes, so "velocity_Y" becomes "velocity_y".
    lower.back() = 'y';
    EXPECT_EQ(c.message->FindFieldByName(lower), nullptr);
  }
  // The x fields are the other way round: the lowercase name exists and the capital one does not.
  EXPECT_NE(CP::GetSwirlPhysicsPositionResponse::descriptor()->FindFieldByName("position_x"), nullptr);
  EXPECT_EQ(CP::GetSwirlPhysicsPositionResponse::descriptor()->FindFieldByName("position_X"), nullptr);
}

//==============================================================================
TEST(ProductMessagesWire, AbsentLaneStatusReadsAsAllZeroAndReportsAbsent) {
  CP::GetPatchSequencerLaneStatusResponse response;
  // Field 4 holds a timing lane with num_steps 4 (22 02 08 04); the master lane's field 3 never
  // appears.
  ASSERT_TRUE(response.ParseFromString(Bytes("08 01 22 02 08 04")));
  EXPECT_FALSE(response.has_master_lane_status());
  // Reading an absent sub-message gives its default instance. Only has_master_lane_status() tells
  // an absent lane from a present all-zero one.
  EXPECT_EQ(response.master_lane_status().num_steps(), 0);
  EXPECT_EQ(response.master_lane_status().current_seq_control_step(), 0);
  EXPECT_TRUE(response.has_timing_lane_status());
  EXPECT_EQ(response.timing_lane_status().num_steps(), 4);
}

// The installed protobuf runtime writes a float -0.0 (only +0.0 is left out),
// so a band of negative zeros is not empty on the wire; the sign survives a
// round trip and so does the number of bands.
TEST(ProductMessagesWire, NegativeZeroCoefficientsAreWrittenWithTheirSign) {
  CP::GetMasterEQCoeffsResponse::Band band;
  SetAll(band, -0.0f);
  // Each coefficient writes its tag and 00 00 00 80, which is -0.0f's bit pattern 0x80000000 in
  // little-endian order.
  EXPECT_EQ(Hex(band.SerializeAsString()),
            "0D 00 00 00 80 15 00 00 00 80 1D 00 00 00 80 25 00 00 00 80 2D 00 00 00 80");

  CP::GetMasterEQCoeffsResponse response;
  for (int i = 0; i < 3; ++i) SetAll(*response.add_band(), -0.0f);
  CP::GetMasterEQCoeffsResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(response.SerializeAsString()));
  ASSERT_EQ(parsed.band_size(), 3);
  for (const auto& b : parsed.band()) {
    // -0.0f compares equal to 0.0f, so only std::signbit shows the sign was kept.
    EXPECT_EQ(b.b0(), 0.0f);
    EXPECT_TRUE(std::signbit(b.b0()));
    EXPECT_TRUE(std::signbit(b.a2()));
  }
}

TEST(ProductMessagesWire, UnknownFieldsAreKeptAndWrittenAfterDeclaredOnes) {
  CP::PreventActivityResponse response;
  // Field 2 with the single byte 78 is not declared in the response and is kept as unknown; field
  // 1 carries the result 42.
  ASSERT_TRUE(response.ParseFromString(Bytes("12 01 78 08 2A")));
  EXPECT_EQ(static_cast<int>(response.result()), 42);
  EXPECT_EQ(Hex(response.SerializeAsString()), "08 2A 12 01 78");
}

// The pop-up text is the file's only text field; no response can fail on UTF-8.
TEST(ProductMessagesWire, OnlyThePopupTextIsUtf8Checked) {
  EXPECT_EQ(golden::CheckEveryTextField("Products/Common/MainLib/CommonProductMessages.proto"), 1);
}

}  // namespace
