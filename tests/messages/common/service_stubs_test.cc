// The stubs of the instrument's services, all linked into one program: each
// names its service by the short name and its methods by their declaration
// index, whatever the stub carries.
#include <gtest/gtest.h>

#include <ostream>

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <functional>
#include <string>

#include "API/Message/ClientMessages.vrpc.h"
#include "API/Message/EventMessages.vrpc.h"
#include "API/Message/FileSystemMessages.vrpc.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ParameterDescriptorMessages.vrpc.h"
#include "API/Message/UndoMessages.vrpc.h"
#include "Products/Common/MainLib/CommonProductMessages.vrpc.h"
#include "support/test_channel.h"

namespace {

using Orrery::Test::TestChannel;

// One blocking call of `method` on a fresh stub over a recording channel.
// The request and response types come from the blocking overload.
template <typename Stub, typename Request, typename Response>
TestChannel::Call CallOnce(void (Stub::*method)(const Request&, Response*, std::int64_t),
                           std::int64_t deadline) {
  // The channel lives only for this call; last_call() is returned by value, so the record outlives
  // it.
  TestChannel channel;
  Stub stub(&channel, false);
  // Default messages are enough: only what the stub puts in the call record is checked, not the
  // payload.
  Request request;
  Response response;
  (stub.*method)(request, &response, deadline);
  return channel.last_call();
}

// name labels the test, call runs the stub with a given deadline, and service, method and index
// are what the recorded call must carry.
struct StubCase {
  const char* name;
  std::function<TestChannel::Call(std::int64_t)> call;
  const char* service;
  const char* method;
  int index;
};
// Test names come from the case name, not from the case's bytes.
void PrintTo(const StubCase& c, std::ostream* os) { *os << c.name; }

// Stringises SERVICE and METHOD into the case name, for example ClientService_Add, and pastes
// SERVICE with _Stub to reach the stub class inside namespace NS.
#define STUB_CASE(NS, SERVICE, METHOD, INDEX)                                                             \
  StubCase {                                                                                              \
#SERVICE "_" #METHOD,                                                                                 \
        [](std::int64_t d) { return CallOnce(&NS::SERVICE##_Stub::METHOD, d); }, #SERVICE, #METHOD, INDEX \
  }

class ServiceStub : public ::testing::TestWithParam<StubCase> {};

TEST_P(ServiceStub, SendsShortServiceNameAndMethodAtItsIndex) {
  const StubCase& c = GetParam();
  // 1 shifted left by 32, plus 1000: the stub keeps only the low 32 bits, so the channel must
  // record 1000 ms.
  const TestChannel::Call sent = c.call((std::int64_t{1} << 32) + 1000);
  EXPECT_EQ(sent.service_name, c.service);
  EXPECT_EQ(sent.method_name, c.method);
  ASSERT_NE(sent.method, nullptr);
  // The index is the method's position in its service, counted from 0; CollectModulationTargets at
  // 34 is the thirty-fifth method of ObjectService.
  EXPECT_EQ(sent.method->index(), c.index);
  // The descriptor's own service name must also be the short one, so the recorded name and the
  // descriptor agree.
  EXPECT_EQ(sent.method->service()->name(), c.service);
  EXPECT_EQ(sent.deadline_ms, 1000);
}

// Each case becomes one test named by its case name, for example
// Instrument/ServiceStub.SendsShortServiceNameAndMethodAtItsIndex/ClientService_Add; the cases
// span several services and both namespaces.
INSTANTIATE_TEST_SUITE_P(
    Instrument, ServiceStub,
    ::testing::Values(STUB_CASE(VeskProtocolMessage, ClientService, IdentifyServer, 0),
                      STUB_CASE(VeskProtocolMessage, ClientService, Add, 1),
                      STUB_CASE(VeskProtocolMessage, ClientService, Remove, 2),
                      STUB_CASE(VeskProtocolMessage, ClientService, SetDateTime, 3),
                      STUB_CASE(VeskProtocolMessage, EventService, NoteOn, 0),
                      STUB_CASE(VeskProtocolMessage, EventService, RawMidiMessage, 2),
                      STUB_CASE(VeskProtocolMessage, FileSystemService, WriteFile, 4),
                      STUB_CASE(VeskProtocolMessage, FileSystemService, DeleteFile, 5),
                      STUB_CASE(VeskProtocolMessage, FileSystemService, StartSystemUpdate, 6),
                      STUB_CASE(VeskProtocolMessage, FileSystemService, GetAvailableUserStorageSpace, 9),
                      STUB_CASE(VeskProtocolMessage, UndoService, GetStatus, 1),
                      STUB_CASE(VeskProtocolMessage, UndoService, ClearFutureTransactions, 5),
                      STUB_CASE(VeskProtocolMessage::CommonProduct, ProductService, PreventActivity, 1),
                      STUB_CASE(VeskProtocolMessage, ObjectService, GetID, 0),
                      STUB_CASE(VeskProtocolMessage, ObjectService, CanCreateChildObject, 13),
                      STUB_CASE(VeskProtocolMessage, ObjectService, SetValue, 18),
                      STUB_CASE(VeskProtocolMessage, ObjectService, CollectModulationTargets, 34),
                      STUB_CASE(VeskProtocolMessage, ParameterDescriptorService, ConvertValueToText, 4),
                      STUB_CASE(VeskProtocolMessage, ParameterDescriptorService, GetValueGroup, 8),
                      STUB_CASE(VeskProtocolMessage, ParameterDescriptorService, ConvertValueFromStorage,
                                10)),
    [](const ::testing::TestParamInfo<StubCase>& info) { return std::string(info.param.name); });

}  // namespace
