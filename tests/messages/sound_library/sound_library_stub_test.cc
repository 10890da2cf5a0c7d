// The sound-library stub over the real transport, against the test server on
// 127.0.0.1: each of its blocking methods goes out under the service's short
// name and its own method name (a method picked by a drifted index would name
// another call), comes back filled, and the one asynchronous form completes
// on a transport thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "../client/service_call.h"
#include "../object/stub_methods.h"
#include "API/Message/SoundLibraryMessages.vrpc.h"

namespace {

namespace pb = google::protobuf;
namespace VPM = VeskProtocolMessage;
using objectstubs::Blocking;
using objectstubs::StubMethod;
using service_call::Answering;
using service_call::RaisedBy;
using service_call::TestServer;
using Stub = VPM::SoundLibraryService_Stub;

// The calls the client makes, in service order; the other 18 are in the
// schema only.
std::vector<StubMethod<Stub>> ClientMethods() {
  // The order matters: the test invokes the calls in this order, and Received(i, ...) expects the
  // i-th arrival to be this row's call. 26 rows plus the 18 schema-only calls make the service's
  // 44.
  return {
      Blocking("GetCollectionMultiSampleList", &Stub::GetCollectionMultiSampleList),
      Blocking("GetRowIdsForUuids", &Stub::GetRowIdsForUuids),
      Blocking("GetMultiSampleRemapTable", &Stub::GetMultiSampleRemapTable),
      Blocking("RemapMultiSampleReferences", &Stub::RemapMultiSampleReferences),
      Blocking("ImportFile", &Stub::ImportFile),
      Blocking("ImportFolder", &Stub::ImportFolder),
      Blocking("ImportFromBuffer", &Stub::ImportFromBuffer),
      Blocking("UpdateObjectInfo", &Stub::UpdateObjectInfo),
      Blocking("ExportToBuffer", &Stub::ExportToBuffer),
      Blocking("RebuildDatabase", &Stub::RebuildDatabase),
      Blocking("GetExampleRecord", &Stub::GetExampleRecord),
      Blocking("UpdateMetadata", &Stub::UpdateMetadata),
      Blocking("AddTag", &Stub::AddTag),
      Blocking("RemoveTag", &Stub::RemoveTag),
      Blocking("DeleteSound", &Stub::DeleteSound),
      Blocking("DeleteAllSoundsForType", &Stub::DeleteAllSoundsForType),
      Blocking("DuplicateSound", &Stub::DuplicateSound),
      Blocking("GetUniqueStringValues", &Stub::GetUniqueStringValues),
      Blocking("GetIdsMatchingDataTypes", &Stub::GetIdsMatchingDataTypes),
      Blocking("GetCollectionNames", &Stub::GetCollectionNames),
      Blocking("GetAllCollectionInfo", &Stub::GetAllCollectionInfo),
      Blocking("GetTotalZivaZevevoDataSize", &Stub::GetTotalZivaZevevoDataSize),
      Blocking("SetCollectionPreload", &Stub::SetCollectionPreload),
      Blocking("UpdateProgramInPerformance", &Stub::UpdateProgramInPerformance),
      Blocking("PerformSoundConversionTasks", &Stub::PerformSoundConversionTasks),
      Blocking("GenerateReport", &Stub::GenerateReport),
  };
}

// A request whose first field carries `mark`, so the server can tell the
// calls apart (requests without fields travel empty).
std::unique_ptr<pb::Message> RequestFor(const pb::MethodDescriptor* method, int mark) {
  // The request is a fresh instance made from the generated prototype of the method's input type.
  std::unique_ptr<pb::Message> request(
      pb::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
  if (method->input_type()->field_count() == 0) return request;
  // Only the first field carries the mark. mark is the method index plus one, because proto3
  // leaves a zero scalar off the wire. For example, GetCollectionMultiSampleList, at index 10,
  // gets mark 11.
  const pb::FieldDescriptor* field = method->input_type()->field(0);
  const pb::Reflection* r = request->GetReflection();
  const bool repeated = field->is_repeated();
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT64:
      repeated ? r->AddInt64(request.get(), field, mark) : r->SetInt64(request.get(), field, mark);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      repeated ? r->AddInt32(request.get(), field, mark) : r->SetInt32(request.get(), field, mark);
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      repeated ? r->AddEnumValue(request.get(), field, mark) : r->SetEnumValue(request.get(), field, mark);
      break;
    // A bool cannot hold the number, so it is only set true.
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(request.get(), field, true);
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // For example, mark 11 becomes "#11".
      const std::string text = "#" + std::to_string(mark);
      repeated ? r->AddString(request.get(), field, text) : r->SetString(request.get(), field, text);
      break;
    }
    // The sub-message is left empty, but creating it makes the field present on the wire.
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      repeated ? r->AddMessage(request.get(), field) : r->MutableMessage(request.get(), field);
      break;
    // Other field types stay unset, so such a request travels as if it had no fields.
    default:
      break;
  }
  return request;
}

class SoundLibraryStub : public service_call::ServiceCallTest {};

TEST_F(SoundLibraryStub, EveryClientCallReachesTheServerUnderItsName) {
  const pb::ServiceDescriptor* service = pb::DescriptorPool::generated_pool()
                                             ->FindFileByName("API/Message/SoundLibraryMessages.proto")
                                             ->service(0);
  const std::vector<StubMethod<Stub>> methods = ClientMethods();
  ASSERT_EQ(methods.size(), 26u);
  for (const StubMethod<Stub>& row : methods) {
    const pb::MethodDescriptor* method = service->FindMethodByName(row.name);
    ASSERT_NE(method, nullptr) << row.name;
    // The server answers by service and method name. Each response is filled according to the
    // method's index, so a stub that sent the wrong method name would receive another method's
    // answer.
    server_.SetScript(
        service->name(), row.name,
        Answering(TestServer::Ok(objectstubs::ResponseFor(method, method->index())->SerializeAsString())));
  }

  Stub stub(Channel(), true);
  for (std::size_t i = 0; i < methods.size(); ++i) {
    SCOPED_TRACE(methods[i].name);
    const pb::MethodDescriptor* method = service->FindMethodByName(methods[i].name);
    // The request and the expected response come from the same method descriptor that was scripted
    // above.
    const auto request = RequestFor(method, method->index() + 1);
    const auto expected = objectstubs::ResponseFor(method, method->index());
    std::unique_ptr<pb::Message> response(expected->New());
    methods[i].invoke(stub, *request, response.get(), 10000);
    // A failure result comes back like any other answer.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*response, *expected)) << response->DebugString();
    // The payload that arrived must be this request's exact serialization, and it must arrive
    // under the service's short name and this method's own name.
    EXPECT_EQ(Received(i, "SoundLibraryService", methods[i].name).payload, request->SerializeAsString());
  }
}

TEST_F(SoundLibraryStub, SilentServerRaisesDeadlineExceeded) {
  // Nothing is scripted, so the server never answers and the 200 deadline passes. The blocking
  // form then raises, and RaisedBy captures the error.
  Stub stub(Channel(), true);
  VPM::GetAllCollectionInfoResponse response;
  const auto error =
      RaisedBy([&] { stub.GetAllCollectionInfo(VPM::GetAllCollectionInfoRequest(), &response, 200); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->get_status(), vrpc::rpc_response_header_status_code_DEADLINE_EXCEEDED);
}

//==============================================================================
// Completion of an asynchronous call: which thread ran it and how often.
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  int runs = 0;
  std::thread::id thread;

  // Run is static and takes the object as a pointer to fit the closure's signature. It records the
  // completing thread and wakes WaitForRun.
  static void Run(Completion* self) {
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->runs;
    self->thread = std::this_thread::get_id();
    self->done.notify_all();
  }

  bool WaitForRun() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate guards against spurious wakeups and a notify that comes before the wait. The
    // wait gives up after 10 s.
    return done.wait_for(lock, std::chrono::seconds(10), [this] { return runs > 0; });
  }
};

TEST_F(SoundLibraryStub, AsynchronousRemapReturnsAtOnceAndCompletesOnATransportThread) {
  VPM::RemapMultiSampleReferencesResponse answer;
  answer.set_result_log("remapped");
  answer.set_num_multi_sample_references_changed(3);
  // The 300 ms answer delay ensures the asynchronous call has returned before any completion can
  // run.
  server_.SetScript("SoundLibraryService", "RemapMultiSampleReferences",
                    Answering(TestServer::Ok(answer.SerializeAsString()), std::chrono::milliseconds(300)));

  Stub stub(Channel(), true);
  Completion completion;
  vrpc::rpc call;
  VPM::RemapMultiSampleReferencesResponse response;
  {
    VPM::RemapMultiSampleReferencesRequest request;
    // This field's bytes are what the server is expected to receive below.
    request.add_target_bank_name("Bank");
    stub.RemapMultiSampleReferences(
        request, &response, &call,
        new vrpc::internal::function_closure_4<Completion*, int, int, int>(
            [](Completion* c, int, int, int) { Completion::Run(c); }, true, &completion, 0, 0, 0));
    // Returns before the server answers; the request may go at once.
    EXPECT_EQ(completion.runs, 0);
  }
  ASSERT_TRUE(completion.WaitForRun());
  // The short pause lets a duplicate completion show up in runs before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(completion.runs, 1);
  // The completion must have run on a thread other than the test's own.
  EXPECT_NE(completion.thread, std::this_thread::get_id());
  EXPECT_EQ(call.get_status(), vrpc::rpc_response_header_status_code_OK);
  EXPECT_EQ(response.result_log(), "remapped");
  EXPECT_EQ(response.num_multi_sample_references_changed(), 3);
  // The payload is the request's serialization, ending in the bank name.
  EXPECT_EQ(Received(0, "SoundLibraryService", "RemapMultiSampleReferences").payload,
            "\x12\x04"
            "Bank");
}

TEST_F(SoundLibraryStub, AsynchronousRemapEndsAtTheDeadlineSetOnTheCall) {
  Stub stub(Channel(), true);
  Completion completion;
  vrpc::rpc call;
  // The deadline here is set on the call object, not passed as an argument as in the blocking
  // form.
  call.set_deadline_ms(200);
  VPM::RemapMultiSampleReferencesResponse response;
  stub.RemapMultiSampleReferences(
      VPM::RemapMultiSampleReferencesRequest(), &response, &call,
      new vrpc::internal::function_closure_4<Completion*, int, int, int>(
          [](Completion* c, int, int, int) { Completion::Run(c); }, true, &completion, 0, 0, 0));
  // Nothing is scripted, so the completion must still run once the deadline passes. It then
  // reports DEADLINE_EXCEEDED instead of hanging.
  ASSERT_TRUE(completion.WaitForRun());
  EXPECT_EQ(call.get_status(), vrpc::rpc_response_header_status_code_DEADLINE_EXCEEDED);
}

}  // namespace
