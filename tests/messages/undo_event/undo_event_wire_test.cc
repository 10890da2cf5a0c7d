// Wire form of the undo and event services' messages and of the undo status:
// exact bytes both ways, the forms a peer may send, and the declared shape of
// the two services that the stubs address by index and name.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <memory>
#include <string>
#include <vector>

#include "API/Message/EventMessages.pb.h"
#include "API/Message/UndoMessages.pb.h"
#include "API/Message/UndoStatus.pb.h"
#include "support/wire_testing.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Orrery::Test::Bytes;
using Orrery::Test::ExpectGolden;
using Orrery::Test::ExpectParsesTo;
using Orrery::Test::Make;
using Orrery::Test::MessageFactory;
using Orrery::Test::ProtobufLogCapture;
namespace vpm = VeskProtocolMessage;

// One prototype of every message of the two services.
std::vector<std::unique_ptr<Message>> UndoRequests() {
  // The seven undo requests. The id test sets undo_manager_id on each of them by name through
  // reflection.
  std::vector<std::unique_ptr<Message>> v;
  v.emplace_back(new vpm::ClearUndoHistoryRequest);
  v.emplace_back(new vpm::GetStatusRequest);
  v.emplace_back(new vpm::BeginNewTransactionRequest);
  v.emplace_back(new vpm::UndoRequest);
  v.emplace_back(new vpm::RedoRequest);
  v.emplace_back(new vpm::SetDirtyRequest);
  v.emplace_back(new vpm::ClearFutureTransactionsRequest);
  return v;
}

// All ten responses of the two services; the result test requires each to declare result as field
// 1.
std::vector<std::unique_ptr<Message>> Responses() {
  std::vector<std::unique_ptr<Message>> v;
  v.emplace_back(new vpm::ClearUndoHistoryResponse);
  v.emplace_back(new vpm::GetStatusResponse);
  v.emplace_back(new vpm::BeginNewTransactionResponse);
  v.emplace_back(new vpm::UndoResponse);
  v.emplace_back(new vpm::RedoResponse);
  v.emplace_back(new vpm::SetDirtyResponse);
  v.emplace_back(new vpm::ClearFutureTransactionsResponse);
  v.emplace_back(new vpm::NoteOnResponse);
  v.emplace_back(new vpm::NoteOffResponse);
  v.emplace_back(new vpm::RawMidiMessageResponse);
  return v;
}

// Reflection lets one loop set the same-named field on message types that share no base class
// other than Message. The field must exist and be int64.
void SetInt64(Message& m, const char* field, std::int64_t value) {
  m.GetReflection()->SetInt64(&m, m.GetDescriptor()->FindFieldByName(field), value);
}

//==============================================================================
struct GoldenCase {
  const char* label;
  MessageFactory build;
  // The expected serialization as hex text; an empty string means the message writes no bytes.
  const char* wire;
};

const std::vector<GoldenCase>& GoldenCases() {
  // Built once on first use and returned by reference, so later calls reuse the same factories.
  static const std::vector<GoldenCase> cases = {
      {"Undo current transaction only", Make<vpm::UndoRequest>([](vpm::UndoRequest& m) {
         m.set_undo_manager_id(5);
         m.set_current_transaction_only(true);
       }),
       "08 05 10 01"},
      {"plain Undo", Make<vpm::UndoRequest>([](vpm::UndoRequest& m) { m.set_undo_manager_id(5); }), "08 05"},
      {"BeginNewTransaction abc",
       Make<vpm::BeginNewTransactionRequest>([](vpm::BeginNewTransactionRequest& m) {
         m.set_undo_manager_id(1);
         m.set_action_name("abc");
       }),
       "08 01 12 03 61 62 63"},
      {"BeginNewTransaction name only",
       Make<vpm::BeginNewTransactionRequest>(
           [](vpm::BeginNewTransactionRequest& m) { m.set_action_name("x"); }),
       "12 01 78"},
      {"GetStatus OK with empty status present",
       Make<vpm::GetStatusResponse>([](vpm::GetStatusResponse& m) { m.mutable_status(); }), "12 00"},
      {"GetStatus failure without status", Make<vpm::GetStatusResponse>([](vpm::GetStatusResponse& m) {
         // The status is never touched, so it stays absent and only the result is written.
         m.set_result(vpm::RESULT_GENERIC_FAILURE);
       }),
       "08 07"},
      {"GetStatus full", Make<vpm::GetStatusResponse>([](vpm::GetStatusResponse& m) {
         // The status submessage is written as a length-delimited field, and its length covers
         // only the two status fields that are set.
         m.set_result(vpm::RESULT_WRONG_PARAMETER);
         m.mutable_status()->set_can_redo(true);
         m.mutable_status()->set_undo_description("u");
       }),
       "08 08 12 05 10 01 1A 01 75"},
      {"UndoStatus can_undo and is_dirty", Make<vpm::UndoStatus>([](vpm::UndoStatus& m) {
         m.set_can_undo(true);
         m.set_is_dirty(true);
       }),
       "08 01 28 01"},
      {"UndoStatus every field", Make<vpm::UndoStatus>([](vpm::UndoStatus& m) {
         // Fields are set out of order, but the expected bytes follow field-number order, since
         // generated code serializes by field number and not in the order the setters ran.
         m.set_is_dirty(true);
         m.set_redo_description("Redo Cut");
         m.set_undo_description(
             "Undo \xE2\x80\x9C"
             "A\xE2\x80\x9D");
         m.set_can_redo(true);
         m.set_can_undo(true);
       }),
       "08 01 10 01 1A 0C 55 6E 64 6F 20 E2 80 9C 41 E2 80 9D 22 08 52 65 64 6F 20 43 75 74 28 01"},
      {"UndoStatus all defaults", Make<vpm::UndoStatus>([](vpm::UndoStatus&) {}), ""},

      {"NoteOn channel 0 is not written", Make<vpm::NoteOnRequest>([](vpm::NoteOnRequest& m) {
         // Channel is left at its default of 0. Proto3 omits scalars that hold their default, so
         // only note and velocity appear.
         m.set_note(60);
         m.set_velocity(100);
       }),
       "10 3C 18 64"},
      {"NoteOff velocity 0 is not written", Make<vpm::NoteOffRequest>([](vpm::NoteOffRequest& m) {
         m.set_channel(1);
         m.set_note(60);
       }),
       "08 01 10 3C"},
      {"NoteOn negatives are ten-byte varints", Make<vpm::NoteOnRequest>([](vpm::NoteOnRequest& m) {
         // Negative int32 values are sign-extended to 64 bits before varint encoding, so even
         // INT32_MIN takes the full ten bytes.
         m.set_channel(-1);
         m.set_note(-128);
         m.set_velocity(INT32_MIN);
       }),
       "08 FF FF FF FF FF FF FF FF FF 01  10 80 FF FF FF FF FF FF FF FF 01  18 80 80 80 80 F8 FF FF FF FF "
       "01"},
      {"NoteOff negative velocity",
       Make<vpm::NoteOffRequest>([](vpm::NoteOffRequest& m) { m.set_velocity(-1); }),
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"RawMidiMessage note on", Make<vpm::RawMidiMessageRequest>([](vpm::RawMidiMessageRequest& m) {
         const unsigned char midi[] = {0x90, 0x3C, 0x64};
         // The length comes from the size argument, so the bytes are taken exactly as given.
         m.set_midi_message(midi, sizeof midi);
       }),
       "0A 03 90 3C 64"},
      {"RawMidiMessage keeps a zero byte",
       Make<vpm::RawMidiMessageRequest>([](vpm::RawMidiMessageRequest& m) {
         // Because the size is passed explicitly, the zero bytes are kept; a form that stops at
         // the first zero byte would shorten this to one byte.
         const char midi[] = {'\x80', '\x00', '\x00'};
         m.set_midi_message(midi, sizeof midi);
       }),
       "0A 03 80 00 00"},
      {"RawMidiMessage empty",
       Make<vpm::RawMidiMessageRequest>([](vpm::RawMidiMessageRequest& m) { m.set_midi_message("", 0); }),
       ""},
  };
  return cases;
}

// Each case goes through ExpectGolden with its built message and expected bytes.
TEST(UndoEventWire, GoldenBytesBothWays) {
  for (const auto& c : GoldenCases()) {
    SCOPED_TRACE(c.label);
    ExpectGolden(*c.build(), c.wire);
  }
}

// The id is field 1 of every undo request and the result field 1 of every
// response, so these run over all of them.
TEST(UndoEventWire, UndoManagerIdInEveryRequest) {
  struct IdCase {
    // Each id is paired with its expected bytes. Zero is omitted as the default, INT64_MAX needs
    // nine bytes, and both negatives need ten.
    std::int64_t id;
    const char* wire;
  };
  const IdCase ids[] = {
      {0, ""},
      {5, "08 05"},
      {-1, "08 FF FF FF FF FF FF FF FF FF 01"},
      {INT64_MAX, "08 FF FF FF FF FF FF FF FF 7F"},
      {INT64_MIN, "08 80 80 80 80 80 80 80 80 80 01"},
  };
  // Seven requests times five ids gives 35 checks, all expecting the same bytes, because the id is
  // field 1 in each.
  for (const auto& prototype : UndoRequests()) {
    for (const IdCase& c : ids) {
      SCOPED_TRACE(prototype->GetTypeName() + " id " + std::to_string(c.id));
      // New() gives a default message of the prototype's type, so only the id differs from an
      // empty message.
      std::unique_ptr<Message> m(prototype->New());
      SetInt64(*m, "undo_manager_id", c.id);
      ExpectGolden(*m, c.wire);
    }
  }
}

// Proto3 enums are open, so numbers without a named constant (9, 42, -1) are kept as their raw
// value when written and when read back.
TEST(UndoEventWire, ResultInEveryResponseIsAnOpenEnum) {
  struct ResultCase {
    int result;
    const char* wire;
  };
  const ResultCase results[] = {
      {vpm::RESULT_OK, ""}, {vpm::RESULT_NO_OBJECT, "08 01"},         {9, "08 09"},
      {42, "08 2A"},        {-1, "08 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& prototype : Responses()) {
    const FieldDescriptor* field = prototype->GetDescriptor()->FindFieldByName("result");
    ASSERT_NE(field, nullptr) << prototype->GetTypeName();
    // The expected bytes below assume the result is field 1, so the field number is checked before
    // any of them is used.
    ASSERT_EQ(field->number(), 1);
    for (const ResultCase& c : results) {
      SCOPED_TRACE(prototype->GetTypeName() + " result " + std::to_string(c.result));
      std::unique_ptr<Message> m(prototype->New());
      // SetEnumValue takes a raw int, which lets the test store numbers that have no named
      // constant.
      m->GetReflection()->SetEnumValue(m.get(), field, c.result);
      ExpectGolden(*m, c.wire);

      std::unique_ptr<Message> back(prototype->New());
      // Parsing the expected bytes must give back the same number; an empty string parses to
      // result 0.
      ASSERT_TRUE(back->ParseFromString(Bytes(c.wire)));
      const int held = back->GetReflection()->GetEnumValue(*back, field);
      EXPECT_EQ(held, c.result);
      // Only the value 0 counts as RESULT_OK; -1 and 42 must not.
      EXPECT_EQ(held == vpm::RESULT_OK, c.result == 0);
    }
  }
}

//==============================================================================
struct ParseCase {
  const char* label;
  MessageFactory expected;
  // Bytes that a peer may send, which need not be what this side would write.
  const char* input;
  // What the parsed message serializes back to, which may be shorter or in a different order than
  // the input.
  const char* rewritten;
};

const std::vector<ParseCase>& ParseCases() {
  static const std::vector<ParseCase> cases = {
      {"empty request is id 0", Make<vpm::GetStatusRequest>([](vpm::GetStatusRequest&) {}), "", ""},
      {"bool sent as 2 reads true, written as 1",
       Make<vpm::UndoStatus>([](vpm::UndoStatus& m) { m.set_can_redo(true); }), "10 02", "10 01"},
      {"bool sent as a long varint", Make<vpm::UndoRequest>([](vpm::UndoRequest& m) {
         // A varint bool wider than one byte still reads as true and is written back in its
         // one-byte form.
         m.set_undo_manager_id(1);
         m.set_current_transaction_only(true);
       }),
       "08 01 10 80 80 80 80 80 80 80 80 80 01", "08 01 10 01"},
      {"explicit zero result reads OK and is not written back",
       Make<vpm::UndoResponse>([](vpm::UndoResponse&) {}), "08 00", ""},
      {"field 1 length-delimited is kept as unknown; id stays 0",
       Make<vpm::ClearUndoHistoryRequest>([](vpm::ClearUndoHistoryRequest&) {}), "0A 02 01 02",
       "0A 02 01 02"},
      {"unknown field kept after the declared ones",
       Make<vpm::UndoRequest>([](vpm::UndoRequest& m) { m.set_undo_manager_id(5); }), "18 07  08 05",
       "08 05  18 07"},
      {"unknown field inside the status survives the response",
       Make<vpm::GetStatusResponse>(
           [](vpm::GetStatusResponse& m) { m.mutable_status()->set_is_dirty(true); }),
       "12 05 28 01 B0 06 03", "12 05 28 01 B0 06 03"},
      {"two status occurrences merge", Make<vpm::GetStatusResponse>([](vpm::GetStatusResponse& m) {
         // The second occurrence sets only the description, so merging keeps can_undo from the
         // first occurrence and takes "b" over "a".
         m.mutable_status()->set_can_undo(true);
         m.mutable_status()->set_undo_description("b");
       }),
       "12 05 08 01 1A 01 61  12 03 1A 01 62", "12 05 08 01 1A 01 62"},
      {"later id replaces earlier",
       Make<vpm::RedoRequest>([](vpm::RedoRequest& m) { m.set_undo_manager_id(2); }), "08 01 08 02", "08 02"},
      {"note fields in any order", Make<vpm::NoteOnRequest>([](vpm::NoteOnRequest& m) {
         // Fields arrive in reverse order but are written back in field-number order.
         m.set_channel(2);
         m.set_note(64);
         m.set_velocity(1);
       }),
       "18 01 10 40 08 02", "08 02 10 40 18 01"},
      {"int32 sent as a five-byte negative keeps its low 32 bits",
       Make<vpm::NoteOffRequest>([](vpm::NoteOffRequest& m) { m.set_channel(-1); }), "08 FF FF FF FF 0F",
       "08 FF FF FF FF FF FF FF FF FF 01"},
  };
  return cases;
}

// Each case goes through ExpectParsesTo with the expected message, the input bytes and the
// rewritten bytes.
TEST(UndoEventWire, PeerFormsParseAndRewrite) {
  for (const auto& c : ParseCases()) {
    SCOPED_TRACE(c.label);
    ExpectParsesTo(*c.expected(), c.input, c.rewritten);
  }
}

// An empty payload leaves the status absent. status() still returns a default instance, so a
// reader gets false and empty strings instead of a null.
TEST(UndoEventWire, GetStatusWithoutStatusReadsDefaults) {
  vpm::GetStatusResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.result(), vpm::RESULT_OK);
  EXPECT_FALSE(response.has_status());
  const vpm::UndoStatus& status = response.status();
  EXPECT_FALSE(status.can_undo());
  EXPECT_FALSE(status.can_redo());
  EXPECT_EQ(status.undo_description(), "");
  EXPECT_EQ(status.redo_description(), "");
  EXPECT_FALSE(status.is_dirty());
}

// Every one of the 32 subsets of the five fields is covered; mask 5 sets can_undo and
// undo_description only.
TEST(UndoEventWire, UndoStatusRoundTripsEveryCombination) {
  // Each bit of the mask sets one of the five fields.
  for (int mask = 0; mask < 32; ++mask) {
    SCOPED_TRACE(mask);
    vpm::UndoStatus status;
    if (mask & 1) status.set_can_undo(true);
    if (mask & 2) status.set_can_redo(true);
    if (mask & 4) status.set_undo_description("Undo Move");
    if (mask & 8) status.set_redo_description("Redo \xC3\x9C");
    if (mask & 16) status.set_is_dirty(true);

    const std::string wire = status.SerializeAsString();
    vpm::UndoStatus back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(back.can_undo(), status.can_undo());
    EXPECT_EQ(back.can_redo(), status.can_redo());
    EXPECT_EQ(back.undo_description(), status.undo_description());
    EXPECT_EQ(back.redo_description(), status.redo_description());
    EXPECT_EQ(back.is_dirty(), status.is_dirty());
    // Writing the parsed copy gives the same bytes again, so a status passes through unchanged
    // from one hop to the next.
    EXPECT_EQ(back.SerializeAsString(), wire);

    // Carried inside a response and copied out again, it stays the same.
    vpm::GetStatusResponse response;
    // The status copied into a response must come back out with the same bytes, so nesting adds
    // nothing to it and drops nothing from it.
    response.mutable_status()->CopyFrom(status);
    vpm::GetStatusResponse response_back;
    ASSERT_TRUE(response_back.ParseFromString(response.SerializeAsString()));
    EXPECT_EQ(response_back.status().SerializeAsString(), wire);
  }
}

//==============================================================================
TEST(UndoEventWire, TextFieldsRejectInvalidUtf8) {
  // The expected counts equal the string fields these messages set elsewhere in this file: the two
  // descriptions of UndoStatus, and action_name of BeginNewTransactionRequest.
  EXPECT_EQ(Orrery::Test::ExpectUtf8Checked(vpm::UndoStatus()), 2);
  EXPECT_EQ(Orrery::Test::ExpectUtf8Checked(vpm::BeginNewTransactionRequest()), 1);
}

TEST(UndoEventWire, InvalidTextFailsTheWholeMessage) {
  {
    // Captures protobuf's log output for this block, so the test can check that the error names
    // the exact field that failed.
    ProtobufLogCapture log;
    vpm::UndoStatus status;
    EXPECT_FALSE(status.ParseFromString(Bytes("22 01 FF")));
    EXPECT_NE(log.text().find("'VeskProtocolMessage.UndoStatus.redo_description'"), std::string::npos);
  }
  {
    ProtobufLogCapture log;
    vpm::GetStatusResponse response;
    // The bad text is inside the nested status, yet the whole outer response fails to parse, and
    // the log names the field of UndoStatus.
    EXPECT_FALSE(response.ParseFromString(Bytes("08 00 12 03 1A 01 C3")));
    EXPECT_NE(log.text().find("'VeskProtocolMessage.UndoStatus.undo_description'"), std::string::npos);
  }
}

TEST(UndoEventWire, MidiBytesAreNotText) {
  // Bytes that are not UTF-8 pass unchecked in both directions.
  const std::string midi("\xF0\x00\xFF\xF7", 4);
  vpm::RawMidiMessageRequest request;
  request.set_midi_message(midi.data(), midi.size());
  ProtobufLogCapture log;
  vpm::RawMidiMessageRequest back;
  ASSERT_TRUE(back.ParseFromString(request.SerializeAsString()));
  EXPECT_EQ(back.midi_message(), midi);
  EXPECT_EQ(log.text(), "");
}

TEST(UndoEventWire, TruncatedInputFailsToParse) {
  // Each input is cut off in the middle of a field, and both message types must reject every one
  // of them.
  const char* inputs[] = {"08 FF FF", "12 03 08 01", "0A 05 90 3C", "12"};
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    vpm::GetStatusResponse response;
    vpm::RawMidiMessageRequest raw;
    EXPECT_FALSE(response.ParseFromString(Bytes(input)));
    EXPECT_FALSE(raw.ParseFromString(Bytes(input)));
  }
}

//==============================================================================
// The stubs address a method by its declaration index and send its name, so the
// order here is part of the protocol.
TEST(UndoEventSchema, RegisteredFilesAndDeclarationOrder) {
  // The expected registration of one proto file: its imports, messages and methods in declaration
  // order, and a null service for a file that declares none.
  struct Expected {
    const char* file;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
    const char* service;
    std::vector<std::string> methods;
  };
  const std::vector<Expected> files = {
      {"API/Message/UndoStatus.proto", {}, {"UndoStatus"}, nullptr, {}},
      {"API/Message/UndoMessages.proto",
       {"API/Message/QueryResult.proto", "API/Message/UndoStatus.proto"},
       {"ClearUndoHistoryRequest", "ClearUndoHistoryResponse", "GetStatusRequest", "GetStatusResponse",
        "BeginNewTransactionRequest", "BeginNewTransactionResponse", "UndoRequest", "UndoResponse",
        "RedoRequest", "RedoResponse", "SetDirtyRequest", "SetDirtyResponse",
        "ClearFutureTransactionsRequest", "ClearFutureTransactionsResponse"},
       "UndoService",
       {"ClearUndoHistory", "GetStatus", "BeginNewTransaction", "Undo", "Redo", "ClearFutureTransactions",
        "SetDirty"}},
      {"API/Message/EventMessages.proto",
       {"API/Message/QueryResult.proto"},
       {"NoteOnRequest", "NoteOnResponse", "NoteOffRequest", "NoteOffResponse", "RawMidiMessageRequest",
        "RawMidiMessageResponse"},
       "EventService",
       {"NoteOn", "NoteOff", "RawMidiMessage"}},
  };
  // Make sure the generated units are linked in.
  ASSERT_NE(vpm::UndoRequest::descriptor(), nullptr);
  ASSERT_NE(vpm::NoteOnRequest::descriptor(), nullptr);

  // The generated pool holds only files whose generated code is linked in, so the lookup below
  // depends on the descriptor calls above.
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& e : files) {
    SCOPED_TRACE(e.file);
    const auto* file = pool->FindFileByName(e.file);
    ASSERT_NE(file, nullptr);
    // All three files share one package and proto3 syntax, set only cc_enable_arenas as an option,
    // and declare no enums of their own.
    EXPECT_EQ(file->package(), "VeskProtocolMessage");
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->options().ShortDebugString(), "cc_enable_arenas: true");
    EXPECT_EQ(file->enum_type_count(), 0);

    std::vector<std::string> imports, messages;
    // Imports are collected in declaration order and compared as a list, so a reordered import
    // also fails.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* m = file->message_type(i);
      messages.push_back(m->name());
      // Messages must be flat, with no nested messages, enums or oneofs.
      EXPECT_EQ(m->nested_type_count() + m->enum_type_count() + m->oneof_decl_count(), 0) << m->name();
      for (int f = 0; f < m->field_count(); ++f) {
        // Fields are numbered 1, 2, 3 and so on in declaration order, with no options;
        // UndoStatus's five fields must be 1 to 5.
        EXPECT_EQ(m->field(f)->number(), f + 1) << m->field(f)->full_name();
        EXPECT_EQ(m->field(f)->options().ByteSizeLong(), 0u) << m->field(f)->full_name();
      }
    }
    EXPECT_EQ(imports, e.imports);
    EXPECT_EQ(messages, e.messages);

    // UndoStatus.proto declares no service, so only the absence of one is checked for it.
    if (!e.service) {
      EXPECT_EQ(file->service_count(), 0);
      continue;
    }
    // Each service file must declare exactly one service, which is read as service(0).
    ASSERT_EQ(file->service_count(), 1);
    const auto* service = file->service(0);
    EXPECT_EQ(service->name(), e.service);
    std::vector<std::string> methods;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      methods.push_back(method->name());
      // Requests and responses are named after their method.
      EXPECT_EQ(method->input_type()->name(), method->name() + "Request");
      EXPECT_EQ(method->output_type()->name(), method->name() + "Response");
      // Every method must be unary, with no client or server streaming.
      EXPECT_FALSE(method->client_streaming() || method->server_streaming());
      EXPECT_EQ(method->options().ByteSizeLong(), 0u);
    }
    // The method list is compared in order, since a stub addresses each method by its declaration
    // index.
    EXPECT_EQ(methods, e.methods);
  }
}

}  // namespace
