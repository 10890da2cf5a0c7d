// The remote object's value, storage calls and the notifications it acts on,
// as far as reading an object's value needs them.

#include "API/Client.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "API/StubCall.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;

const ParameterDescriptor* RemoteObject::GetParameterDescriptor() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  if (parameterDescriptor) return parameterDescriptor.get();
  return &DummyParameterDescriptor::sInstance;
}

bool RemoteObject::HasValue() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return parameterDescriptor != nullptr;
}

ParameterValue RemoteObject::GetValue() const {
  std::lock_guard<std::recursive_mutex> lock(sValueMutex);
  return cachedValue;
}

std::optional<std::string> RemoteObject::GetValueText() const {
  std::shared_lock<std::shared_mutex> lock(sValueTextCacheMutex);
  return valueText;
}

bool RemoteObject::IsValueEditable() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return valueEditable;
}

std::string RemoteObject::ConvertValueToText(const ParameterValue& value) const {
  return GetParameterDescriptor()->ConvertValueToText(value);
}

UndoManagerBase* RemoteObject::GetUndoManager() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return undoManager.get();
}

bool RemoteObject::HasDynamicChildren() const {
  VPM::HasDynamicChildrenRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::HasDynamicChildrenResponse response;
  return CallStubOk(client->GetObjectService(), &VPM::ObjectService_Stub::HasDynamicChildren, request,
                    &response, client->GetDefaultDeadline()) &&
         response.has_dynamic_children();
}

bool RemoteObject::CanCreateChild() const {
  VPM::CanCreateChildRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::CanCreateChildResponse response;
  return CallStubOk(client->GetObjectService(), &VPM::ObjectService_Stub::CanCreateChildObject, request,
                    &response, client->GetDefaultDeadline()) &&
         response.can_create_child();
}

bool RemoteObject::CanCreateType(const std::string& typeName) const {
  VPM::CanCreateTypeRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_storage_type_name(typeName);
  VPM::CanCreateTypeResponse response;
  return CallStubOk(client->GetObjectService(), &VPM::ObjectService_Stub::CanCreateType, request, &response,
                    client->GetDefaultDeadline()) &&
         response.can_create_type();
}

bool RemoteObject::RecallDefaultSettings() {
  VPM::RecallDefaultSettingsRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::RecallDefaultSettingsResponse response;
  return CallStubOk(client->GetObjectService(), &VPM::ObjectService_Stub::RecallDefaultSettings, request,
                    &response, client->GetDefaultDeadline());
}

bool RemoteObject::CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>& targets) const {
  return client->CollectModulationTargets(GetObjectID(), targets);
}

//==============================================================================
// Changing values and storage belong to the full value support; until then
// they change nothing and report failure.
void RemoteObject::SetValue(const ParameterValue&, ChangeType) {}
void RemoteObject::SetValueByRelativeSteps(int, bool, ChangeType) {}
void RemoteObject::SuggestValue(const ParameterValue&) {}
bool RemoteObject::UndoableReadFromBuffer(const std::string&) { return false; }
bool RemoteObject::UndoableRecallDefaultSettings() { return false; }
int64_t RemoteObject::WriteToDatabase(int64_t, const Poco::UUID*) { return 0; }
bool RemoteObject::CopyFromDatabase(int64_t, ChangeType) { return false; }

void RemoteObject::SetValueInternal(ParameterValue& value, ChangeType changeType) {
  PreSetValue(value);
  SetParameterValueInternal(value);
  PostSetValue(changeType);
}

void RemoteObject::SetParameterValueInternal(const ParameterValue& value) {
  std::lock_guard<std::recursive_mutex> lock(sValueMutex);
  cachedValue = value;
}

//==============================================================================
void RemoteObject::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  switch (message.server_message_type_case()) {
    case VPM::ServerPublishMessage::kObjectRenamed:
      SetName(message.object_renamed().name().c_str());
      break;
    case VPM::ServerPublishMessage::kObjectValueChanged: {
      ParameterValue value;
      value.FromMessageValue(message.object_value_changed().value());
      {
        std::unique_lock<std::shared_mutex> lock(sValueTextCacheMutex);
        valueText = message.object_value_changed().value_as_text();
      }
      SetValueInternal(value, CHANGED_BY_SERVER);
      break;
    }
    case VPM::ServerPublishMessage::kObjectDeleted:
      MarkUninitialized();
      NotifyObjectDeleted();
      break;
    default:
      break;
  }
}

void RemoteObject::ParameterDescriptorChanged(const ParameterDescriptor*) {
  NotifyObjectValueDescriptorReassigned();
}

}  // namespace Orrery
