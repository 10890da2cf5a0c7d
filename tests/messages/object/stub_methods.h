// Every blocking method of the object and parameter-descriptor stubs, in the
// services' declaration order, so one table drives each call through any
// channel: the call at row i must go out as method i of its service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>

#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ParameterDescriptorMessages.vrpc.h"

namespace objectstubs {

namespace pb = google::protobuf;

// Pairs a method's wire name with a call that hides its concrete request and response types, so
// one vector can hold every method of a stub.
template <typename Stub>
struct StubMethod {
  std::string name;
  // The int64 argument is the deadline in milliseconds, passed to the stub as it is.
  std::function<void(Stub&, const pb::Message&, pb::Message*, std::int64_t)> invoke;
};

// Picks the blocking form out of the overload set by its signature.
template <typename Stub, typename Request, typename Response>
StubMethod<Stub> Blocking(const std::string& name,
                          void (Stub::*method)(const Request&, Response*, std::int64_t)) {
  // The lambda keeps the member pointer. It downcasts with static_cast and no check, so callers
  // must pass messages of the method's own types, such as those RequestFor and ResponseFor build
  // from the same descriptor.
  return {name,
          [method](Stub& stub, const pb::Message& request, pb::Message* response, std::int64_t deadline) {
            (stub.*method)(static_cast<const Request&>(request), static_cast<Response*>(response), deadline);
          }};
}

// Rows must follow the declaration order of the first service in ObjectMessages.proto. SetValue is
// row 18 and CollectModulationTargets row 34, the indexes MethodIndexesDoNotFollowMessageOrder
// expects.
inline std::vector<StubMethod<VeskProtocolMessage::ObjectService_Stub>> ObjectStubMethods() {
  using S = VeskProtocolMessage::ObjectService_Stub;
  return {
      Blocking("GetID", &S::GetID),
      Blocking("GetName", &S::GetName),
      Blocking("IsEnabled", &S::IsEnabled),
      Blocking("GetFullPath", &S::GetFullPath),
      Blocking("GetDigest", &S::GetDigest),
      Blocking("GetMultipleDigests", &S::GetMultipleDigests),
      Blocking("GetDeepDigest", &S::GetDeepDigest),
      Blocking("GetNumChildren", &S::GetNumChildren),
      Blocking("GetChildObject", &S::GetChildObject),
      Blocking("HasDynamicChildren", &S::HasDynamicChildren),
      Blocking("DeleteChildObject", &S::DeleteChildObject),
      Blocking("RearrangeChildObject", &S::RearrangeChildObject),
      Blocking("CreateChildObject", &S::CreateChildObject),
      Blocking("CanCreateChildObject", &S::CanCreateChildObject),
      Blocking("CanCreateType", &S::CanCreateType),
      Blocking("HasValue", &S::HasValue),
      Blocking("GetParameterDescriptor", &S::GetParameterDescriptor),
      Blocking("GetValue", &S::GetValue),
      Blocking("SetValue", &S::SetValue),
      Blocking("SetValueByRelativeSteps", &S::SetValueByRelativeSteps),
      Blocking("SuggestValue", &S::SuggestValue),
      Blocking("SetObjectInfo", &S::SetObjectInfo),
      Blocking("WriteToFile", &S::WriteToFile),
      Blocking("ReadFromFile", &S::ReadFromFile),
      Blocking("WriteToBuffer", &S::WriteToBuffer),
      Blocking("ReadFromBuffer", &S::ReadFromBuffer),
      Blocking("WriteToDatabase", &S::WriteToDatabase),
      Blocking("CopyFromDatabase", &S::CopyFromDatabase),
      Blocking("HasDefaultSettings", &S::HasDefaultSettings),
      Blocking("WriteAsDefaults", &S::WriteAsDefaults),
      Blocking("RecallDefaultSettings", &S::RecallDefaultSettings),
      Blocking("GetProgramFromPool", &S::GetProgramFromPool),
      Blocking("GetPerformanceFromPool", &S::GetPerformanceFromPool),
      Blocking("DebugString", &S::DebugString),
      Blocking("CollectModulationTargets", &S::CollectModulationTargets),
      Blocking("GetModulatedValues", &S::GetModulatedValues),
  };
}

// Rows follow the declaration order of the first service in ParameterDescriptorMessages.proto.
// GetValueGroup is row 8 and ConvertValueFromStorage, the last row, is 10.
inline std::vector<StubMethod<VeskProtocolMessage::ParameterDescriptorService_Stub>> DescriptorStubMethods() {
  using S = VeskProtocolMessage::ParameterDescriptorService_Stub;
  return {
      Blocking("GetDigest", &S::GetDigest),
      Blocking("GetMultipleDigests", &S::GetMultipleDigests),
      Blocking("IsValidValue", &S::IsValidValue),
      Blocking("ClipValue", &S::ClipValue),
      Blocking("ConvertValueToText", &S::ConvertValueToText),
      Blocking("ConvertTextToValue", &S::ConvertTextToValue),
      Blocking("IsAssociatedLeafObject", &S::IsAssociatedLeafObject),
      Blocking("GetModulationSourceObject", &S::GetModulationSourceObject),
      Blocking("GetValueGroup", &S::GetValueGroup),
      Blocking("ConvertValueToStorage", &S::ConvertValueToStorage),
      Blocking("ConvertValueFromStorage", &S::ConvertValueFromStorage),
  };
}

// A request for method `index` whose first field carries `index + 1`, so the
// peer can tell the calls apart.
inline std::unique_ptr<pb::Message> RequestFor(const pb::MethodDescriptor* method, int index) {
  // Builds an empty instance of the method's input type from its generated prototype, so the
  // caller gets the concrete class the stub casts to.
  std::unique_ptr<pb::Message> request(
      pb::MessageFactory::generated_factory()->GetPrototype(method->input_type())->New());
  // Only field number 1 is filled, whatever its name; every other field stays unset.
  const pb::FieldDescriptor* field = method->input_type()->FindFieldByNumber(1);
  const pb::Reflection* reflection = request->GetReflection();
  switch (field->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      // A repeated message field gets one new element, and a singular one is created. Either way,
      // its int64 field named "id" is set; for example, index 3 gives id 4.
      pb::Message* path = field->is_repeated() ? reflection->AddMessage(request.get(), field)
                                               : reflection->MutableMessage(request.get(), field);
      path->GetReflection()->SetInt64(path, path->GetDescriptor()->FindFieldByName("id"), index + 1);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_INT64:
      if (field->is_repeated()) {
        // A repeated int64 field gets a single element; for example, index 0 gives [1].
        reflection->AddInt64(request.get(), field, index + 1);
      } else {
        reflection->SetInt64(request.get(), field, index + 1);
      }
      break;
    case pb::FieldDescriptor::CPPTYPE_STRING:
      // The string is a bar followed by the number; for example, index 9 gives "|10".
      reflection->SetString(request.get(), field, "|" + std::to_string(index + 1));
      break;
    // For any other field type the request goes out with no field set.
    default:
      break;
  }
  return request;
}

// A response for method `index`: a failure result (which must still come
// back normally) and, where there is one, an int64 field set to `index + 1`.
inline std::unique_ptr<pb::Message> ResponseFor(const pb::MethodDescriptor* method, int index) {
  std::unique_ptr<pb::Message> response(
      pb::MessageFactory::generated_factory()->GetPrototype(method->output_type())->New());
  const pb::Descriptor* type = method->output_type();
  const pb::Reflection* reflection = response->GetReflection();
  // Every output type must have an enum field named "result". It is set to 7 as a number, not by
  // value descriptor, and the stub must hand this back normally rather than throw.
  reflection->SetEnumValue(response.get(), type->FindFieldByName("result"), 7);
  // Every singular int64 field of the response gets index + 1, and repeated or non-int64 fields
  // stay unset. The + 1 keeps even method 0's value off zero, the default, so a filled field
  // differs from an empty one.
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    if (field->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT64 && !field->is_repeated()) {
      reflection->SetInt64(response.get(), field, index + 1);
    }
  }
  return response;
}

}  // namespace objectstubs
