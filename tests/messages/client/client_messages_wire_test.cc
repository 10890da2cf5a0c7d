// Wire form of the client service's messages: the golden bytes of each
// message, the declaration order of the schema, and how parsing treats empty,
// unknown and malformed input.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/ClientMessages.pb.h"
#include "service_schema.h"

namespace VPM = VeskProtocolMessage;
using golden::Row;
using Orrery::Test::Bytes;
using Orrery::Test::Hex;
using Orrery::Test::Make;

namespace {

// The deprecated minor version is reached through reflection, as a peer that
// still sends it would fill it, without touching the deprecated accessors.
void SetApiVersionMinor(VPM::ClientIdentifyServerResponse& response, int value) {
  // The field is looked up by name on each call, so no generated accessor for the minor version is
  // ever named in this file.
  const auto* field = response.GetDescriptor()->FindFieldByName("api_version_minor");
  response.GetReflection()->SetInt32(&response, field, value);
}

// Reads the same field back through reflection, so the parse test can check the minor version
// without the deprecated getter.
int ApiVersionMinor(const VPM::ClientIdentifyServerResponse& response) {
  const auto* field = response.GetDescriptor()->FindFieldByName("api_version_minor");
  return response.GetReflection()->GetInt32(response, field);
}

// Each row pairs a test name, a message filled by its lambda, and the bytes expected for it in
// hex; an empty string means the message writes nothing at all.
std::vector<Row> ClientRows() {
  return {
      {"IdentifyRequestIsEmpty", Make<VPM::ClientIdentifyServerRequest>([](auto&) {}), ""},
      // Declared 1, 2, 4, 5, 3, 6, 7; written by number, so 0x1A precedes 0x20.
      {"IdentifyResponseAllFieldsInNumberOrder", Make<VPM::ClientIdentifyServerResponse>([](auto& m) {
         // Each tag byte is the field number shifted left by three, ORed with the wire type, so
         // field 1 as a varint gives 0x08, followed here by the value 7.
         m.set_result(VPM::RESULT_GENERIC_FAILURE);
         // Field 2 is length-delimited: (2 << 3) | 2 = 0x12, then the length 0x12 = 18, which is
         // the number of characters in the name.
         m.set_api_name("Orrery Development");
         // Field number 4 gives tag 0x20, so it is written after field 3 even though it is set
         // first.
         m.set_api_version(1);
         // Field 5 gives tag 0x28, so the deprecated value still goes on the wire as 28 02.
         SetApiVersionMinor(m, 2);
         // Field number 3 gives tag 0x1A, which is why these bytes come before 0x20 in the
         // expected string.
         m.set_product_name_code("C8");
         m.set_product_name("corvalent");
         m.set_product_version("1.0.6");
       }),
       "08 07 12 12 " + Hex("Orrery Development") + " 1A 02 " + Hex("C8") + " 20 01 28 02 32 09 " +
           Hex("corvalent") + " 3A 05 " + Hex("1.0.6")},
      {"AddRequestName", Make<VPM::ClientAddRequest>([](auto& m) { m.set_name("Updater"); }),
       "0A 07 " + Hex("Updater")},
      {"AddResponseOkWithId", Make<VPM::ClientAddResponse>([](auto& m) { m.set_client_id(5); }), "10 05"},
      {"RemoveRequestId", Make<VPM::ClientRemoveRequest>([](auto& m) { m.set_client_id(5); }), "08 05"},
      {"RemoveRequestNegativeIdTakesTenBytes",
       Make<VPM::ClientRemoveRequest>([](auto& m) { m.set_client_id(-1); }),
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"RemoveResponseOkIsEmpty", Make<VPM::ClientRemoveResponse>([](auto&) {}), ""},
      {"QuitRequestIsEmpty", Make<VPM::ServerQuitRequest>([](auto&) {}), ""},
      {"QuitResponseFailure",
       Make<VPM::ServerQuitResponse>([](auto& m) { m.set_result(VPM::RESULT_NOT_IMPLEMENTED); }), "08 02"},
      {"CheckpointResponseId", Make<VPM::CheckpointResponse>([](auto& m) { m.set_checkpoint_id(300); }),
       "10 AC 02"},
      // Month counts from 0; the zero month, hour, minute and second are left out.
      {"SetDateTimeNewYear2027", Make<VPM::SetDateTimeRequest>([](auto& m) {
         // 2027 as a varint: the low seven bits are 107 = 0x6B, and the continuation bit makes
         // that 0xEB; the rest, 2027 >> 7 = 15, gives 0x0F.
         m.set_year(2027);
         // January is month 0, the proto3 default, so no tag 0x10 appears in the bytes.
         m.set_month(0);
         m.set_day(1);
       }),
       "08 EB 0F 18 01"},
      {"SetDateTimeLastSecondOf2026", Make<VPM::SetDateTimeRequest>([](auto& m) {
         // 2026 gives EA 0F: its low seven bits are 106, plus 0x80, then 15.
         m.set_year(2026);
         // Month 11 is December, so the row ends on the year's last second: month 0x0B, day 0x1F,
         // hour 0x17, then minute and second 0x3B.
         m.set_month(11);
         m.set_day(31);
         m.set_hour(23);
         m.set_minute(59);
         m.set_second(59);
       }),
       "08 EA 0F 10 0B 18 1F 20 17 28 3B 30 3B"},
      {"SetDateTimeResponseFailure",
       Make<VPM::SetDateTimeResponse>([](auto& m) { m.set_result(VPM::RESULT_WRONG_PARAMETER); }), "08 08"},
  };
}

// The fixture is empty; each instance of it gets one row from ClientRows().
class ClientMessagesGolden : public testing::TestWithParam<Row> {};

TEST_P(ClientMessagesGolden, SerialisesAndParsesBack) { golden::CheckRow(GetParam()); }

// golden::RowName is the name generator, so each instance is reported under its row's name.
INSTANTIATE_TEST_SUITE_P(Table, ClientMessagesGolden, testing::ValuesIn(ClientRows()), golden::RowName);

//==============================================================================
TEST(ClientMessagesSchema, DeclarationOrderAndOptions) {
  // The arguments are the proto path, the package, the messages in declaration order, the service,
  // and its methods with their request and response types. The last list names the one field
  // expected to carry an option. The service declares SetDateTime before Quit, although the Quit
  // messages are declared first.
  golden::CheckShape({
      "API/Message/ClientMessages.proto",
      "VeskProtocolMessage",
      {"ClientIdentifyServerRequest", "ClientIdentifyServerResponse", "ClientAddRequest", "ClientAddResponse",
       "ClientRemoveRequest", "ClientRemoveResponse", "ServerQuitRequest", "ServerQuitResponse",
       "CheckpointRequest", "CheckpointResponse", "SetDateTimeRequest", "SetDateTimeResponse"},
      "ClientService",
      {{"IdentifyServer", "ClientIdentifyServerRequest", "ClientIdentifyServerResponse"},
       {"Add", "ClientAddRequest", "ClientAddResponse"},
       {"Remove", "ClientRemoveRequest", "ClientRemoveResponse"},
       {"SetDateTime", "SetDateTimeRequest", "SetDateTimeResponse"},
       {"Quit", "ServerQuitRequest", "ServerQuitResponse"},
       {"Checkpoint", "CheckpointRequest", "CheckpointResponse"}},
      {"VeskProtocolMessage.ClientIdentifyServerResponse.api_version_minor"},
  });

  // The generated accessors follow declaration order, the wire follows numbers.
  const auto* identify = VPM::ClientIdentifyServerResponse::descriptor();
  // The names and numbers are collected by index, and field(i) runs in declaration order, so the
  // two vectors line up field by field.
  std::vector<std::string> names;
  std::vector<int> numbers;
  for (int i = 0; i < identify->field_count(); ++i) {
    names.push_back(identify->field(i)->name());
    numbers.push_back(identify->field(i)->number());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"result", "api_name", "api_version", "api_version_minor",
                                             "product_name_code", "product_name", "product_version"}));
  // product_name_code has number 3 but is declared fifth; that is the gap between accessor order
  // and wire order.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 4, 5, 3, 6, 7}));
}

//==============================================================================
TEST(ClientMessagesParse, EmptyIdentifyResponseReadsAsOkWithEmptyFields) {
  VPM::ClientIdentifyServerResponse response;
  // An empty buffer is a valid message in which every field holds its default.
  ASSERT_TRUE(response.ParseFromString(""));
  // Parsing nothing leaves result at its zero value, which is RESULT_OK, so a peer that sends no
  // bytes reads as a success.
  EXPECT_EQ(response.result(), VPM::RESULT_OK);
  EXPECT_EQ(response.api_name(), "");
  EXPECT_EQ(response.api_version(), 0);
  EXPECT_EQ(response.product_name_code(), "");
  EXPECT_EQ(response.product_name(), "");
  EXPECT_EQ(response.product_version(), "");
}

TEST(ClientMessagesParse, DeprecatedMinorVersionStillParsesAndTravelsOn) {
  VPM::ClientIdentifyServerResponse response;
  // 20 01 is api_version = 1 and 28 03 is field 5, the minor version, = 3.
  ASSERT_TRUE(response.ParseFromString(Bytes("20 01 28 03")));
  EXPECT_EQ(response.api_version(), 1);
  EXPECT_EQ(ApiVersionMinor(response), 3);
  // The deprecated value is written out again unchanged, so a relay passes it on.
  EXPECT_EQ(Hex(response.SerializeAsString()), "20 01 28 03");
}

TEST(ClientMessagesParse, UndeclaredResultIsKeptAndIsNotOk) {
  VPM::ClientAddResponse response;
  // 08 09 sets result to 9, which no declared enum value has; the parse still succeeds.
  ASSERT_TRUE(response.ParseFromString(Bytes("08 09 10 05")));
  // The open enum keeps the raw number 9, so it is compared as an int.
  EXPECT_EQ(static_cast<int>(response.result()), 9);
  EXPECT_NE(response.result(), VPM::RESULT_OK);
  EXPECT_EQ(response.client_id(), 5);
  EXPECT_EQ(Hex(response.SerializeAsString()), "08 09 10 05");
}

TEST(ClientMessagesParse, UnknownFieldsAreKeptAndWrittenAfterDeclaredOnes) {
  VPM::ClientAddResponse response;
  // 0x78 = 120 = (15 << 3) | 0, an undeclared field 15 with the value 5. It arrives before the
  // declared fields, which are themselves in reverse order.
  ASSERT_TRUE(response.ParseFromString(Bytes("78 05 10 02 08 01")));
  EXPECT_EQ(response.result(), VPM::RESULT_NO_OBJECT);
  EXPECT_EQ(response.client_id(), 2);
  // Serialising writes the declared fields by number first, then the kept unknown field.
  EXPECT_EQ(Hex(response.SerializeAsString()), "08 01 10 02 78 05");
}

// A response whose text is not UTF-8 fails as a whole (the client then treats
// the identification as failed); a request's is only logged.
TEST(ClientMessagesWire, EveryTextFieldIsUtf8Checked) {
  // The helper returns how many text fields it checked; adding a string field to this schema
  // changes the expected count.
  EXPECT_EQ(golden::CheckEveryTextField("API/Message/ClientMessages.proto"), 5);
}

}  // namespace
