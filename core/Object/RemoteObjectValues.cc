// The remote object's value, its storage calls and the server notifications
// it acts on. The cached value changes only when the server publishes a
// change or the object is read; a write is sent and remembered as unsettled
// until a published value settles it.

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "API/Client.h"
#include "API/Message/ObjectMessages.vrpc.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteUndoManager.h"
#include "Object/RemoteObject.h"
#include "Object/RemoteObjectCalls.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "Util/UuidUtil.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;
using RemoteObjectCalls::Call;
using RemoteObjectCalls::CallAnswered;
using RemoteObjectCalls::CallReadAgain;
using RemoteObjectCalls::ChildIds;
using RemoteObjectCalls::ChildPositionsFit;
using RemoteObjectCalls::WireChangeType;

namespace {

// A length read from a stream is taken in pieces of this size, so that what
// is allocated never runs ahead of the bytes that are really there.
constexpr int kCodedStreamChunk = 64 * 1024;

// Unsettled writes kept per proxy: writes whose published values match none
// (clipped, or steps) are settled only by a later write's, and what is kept
// per write stays bounded.
constexpr size_t kWritesUnsettledKept = 64;

}  // namespace

//==============================================================================
boost::shared_ptr<RemoteParameterDescriptor> RemoteObject::HeldDescriptor() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return parameterDescriptor;
}

ParameterValue RemoteObject::ToServer(const ParameterValue& value) const {
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = HeldDescriptor();
  return descriptor ? descriptor->ToRemote(value) : value;
}

ParameterValue RemoteObject::FromServer(const ParameterValue& value) const {
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = HeldDescriptor();
  return descriptor ? descriptor->FromRemote(value) : value;
}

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

UndoManagerBase* RemoteObject::GetUndoManager() const {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  return undoManager.get();
}

//==============================================================================
void RemoteObject::SetValue(const ParameterValue& value, ChangeType changeType) {
  if (!IsInitialized()) return;
  const bool filed = client != nullptr && client->Files(*this);
  {
    std::lock_guard<std::recursive_mutex> lock(sValueMutex);
    if (EndsAtWithoutWrite(value, filed)) return;
    RecordWrite(value);
  }
  const Client::ValueCall call(ValueCallClient());
  VPM::SetValueRequest request;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    *request.mutable_object_path() = OwnPath();
    ToServer(value).ToMessageValue(request.mutable_value());
    VPM::ObjectChangeType wire;
    if (WireChangeType(changeType, &wire)) request.set_change_type(wire);
  }
  VPM::SetValueResponse response;
  WriteEnded(Call(client, &VPM::ObjectService_Stub::SetValue, request, &response));
}

void RemoteObject::SetValueByRelativeSteps(int steps, bool coarse, ChangeType changeType) {
  if (!IsInitialized()) return;
  VPM::SetValueByRelativeStepsRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_step(steps);
  request.set_coarse_change(coarse);
  VPM::ObjectChangeType wire;
  if (WireChangeType(changeType, &wire)) request.set_change_type(wire);
  VPM::SetValueByRelativeStepsResponse response;
  {
    std::lock_guard<std::recursive_mutex> lock(sValueMutex);
    RecordWrite(std::nullopt);
  }
  const Client::ValueCall call(ValueCallClient());
  WriteEnded(Call(client, &VPM::ObjectService_Stub::SetValueByRelativeSteps, request, &response));
}

Client* RemoteObject::ValueCallClient() const {
  // The filed proxy does not hear of a write through another one. Asked once
  // the write is recorded: the directory that lets go of this proxy before
  // then has the write counted here, and after then finds it unheard
  // (WritesUnheard).
  return client != nullptr && client->Files(*this) ? nullptr : client;
}

bool RemoteObject::EndsAtWithoutWrite(const ParameterValue& value, bool filed) const {
  // Another proxy of the object may not hear what this one wrote (one kept
  // past a close hears nothing), a call under way may yet fail, or be taken
  // after this write, and a published value this proxy or the client cannot
  // match to what it made may still come.
  if (!filed || writesUnderWay > 0 || !followsItsWrites || !client->FollowsItsChanges(connection))
    return false;
  if (!writesUnsettled.empty()) {
    const Write& last = writesUnsettled.back();
    return !lastWriteInDoubt && last.alone && last.value == value;
  }
  return heldSure && value == (valueBeingTold ? *valueBeingTold : cachedValue);
}

void RemoteObject::RecordWrite(std::optional<ParameterValue> value) {
  writesUnsettled.push_back({std::move(value), writesUnderWay == 0});
  // Applied after every earlier write: what became of those no longer matters.
  lastWriteInDoubt = false;
  ++writesUnderWay;
  if (writesUnsettled.size() > kWritesUnsettledKept) {
    writesUnsettled.pop_front();
    followsItsWrites = false;
  }
}

void RemoteObject::SettleWrites(const ParameterValue& published) {
  const auto settled = std::find_if(writesUnsettled.begin(), writesUnsettled.end(),
                                    [&](const Write& write) { return write.value == published; });
  if (settled == writesUnsettled.end()) {
    // Matches no write: clipped, another writer's, or older than them all.
    lastWriteInDoubt = !writesUnsettled.empty();
    return;
  }
  // Writes are applied in the order sent: the earlier ones were before it.
  // Unless the value came from one of those (200 told as 127 settles a later
  // 127): the writes after that one are then still to come, and so may be
  // the value of one passed over.
  if (settled != writesUnsettled.begin()) followsItsWrites = false;
  heldSure = !settled->overtaken;
  writesUnsettled.erase(writesUnsettled.begin(), settled + 1);
  if (writesUnsettled.empty()) lastWriteInDoubt = false;
}

bool RemoteObject::WritesUnheard() const {
  std::lock_guard<std::recursive_mutex> lock(sValueMutex);
  return !writesUnsettled.empty() || !followsItsWrites;
}

void RemoteObject::ValueMayHaveChangedUnheard() {
  std::lock_guard<std::recursive_mutex> lock(sValueMutex);
  heldSure = false;
  for (Write& write : writesUnsettled) write.overtaken = true;
  if (!writesUnsettled.empty()) lastWriteInDoubt = true;
}

void RemoteObject::WriteEnded(bool answered) {
  std::lock_guard<std::recursive_mutex> lock(sValueMutex);
  --writesUnderWay;
  // A failed call may not have reached the instrument. Unless a published
  // value has settled every write meanwhile.
  if (!answered && !writesUnsettled.empty()) lastWriteInDoubt = true;
}

void RemoteObject::SuggestValue(const ParameterValue& value) {
  // The instrument may take it.
  const Client::ValueCall call(client);
  VPM::SuggestValueRequest request;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    *request.mutable_object_path() = OwnPath();
    ToServer(value).ToMessageValue(request.mutable_value());
  }
  VPM::SuggestValueResponse response;
  Call(client, &VPM::ObjectService_Stub::SuggestValue, request, &response);
}

std::string RemoteObject::ConvertValueToText(const ParameterValue& value) const {
  ParameterValue current;
  {
    std::lock_guard<std::recursive_mutex> lock(sValueMutex);
    current = cachedValue;
  }
  const boost::shared_ptr<RemoteParameterDescriptor> descriptor = HeldDescriptor();
  const ParameterDescriptor* converter = descriptor
                                             ? static_cast<const ParameterDescriptor*>(descriptor.get())
                                             : &DummyParameterDescriptor::sInstance;
  if (value != current) return converter->ConvertValueToText(value);
  if (descriptor && descriptor->HasStringListTexts()) return converter->ConvertValueToText(value);
  {
    std::shared_lock<std::shared_mutex> lock(sValueTextCacheMutex);
    if (valueText) return *valueText;
  }
  // Converted without the lock: the conversion may be a remote call, and the
  // client thread writes texts under this lock. A text the server sent
  // meanwhile is newer and is kept.
  const std::string text = converter->ConvertValueToText(value);
  std::unique_lock<std::shared_mutex> lock(sValueTextCacheMutex);
  if (!valueText) valueText = text;
  return *valueText;
}

void RemoteObject::SetValueInternal(ParameterValue& value, ChangeType changeType) {
  PreSetValue(value);
  SetParameterValueInternal(value);
  PostSetValue(changeType);
}

void RemoteObject::SetParameterValueInternal(const ParameterValue& value) {
  std::lock_guard<std::recursive_mutex> lock(sValueMutex);
  cachedValue = value;
  // Not the instrument's.
  heldSure = false;
}

bool RemoteObject::CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>& targets) const {
  return client != nullptr && client->CollectModulationTargets(GetObjectID(), targets);
}

//==============================================================================
void RemoteObject::SetObjectInfo(const VPM::ObjectInfo& info) {
  VPM::SetObjectInfoRequest request;
  *request.mutable_object_path() = OwnPath();
  *request.mutable_object_info() = info;
  VPM::SetObjectInfoResponse response;
  Call(client, &VPM::ObjectService_Stub::SetObjectInfo, request, &response);
}

bool RemoteObject::WriteToBuffer(std::string* out) const {
  VPM::WriteToBufferRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::WriteToBufferResponse response;
  if (out == nullptr || !Call(client, &VPM::ObjectService_Stub::WriteToBuffer, request, &response))
    return false;
  *out = response.buffer();
  return true;
}

bool RemoteObject::ReadFromBufferByRpc(const std::string& buffer, bool undoable) {
  VPM::ReadFromBufferRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_buffer(buffer);
  request.set_should_be_undoable(undoable);
  VPM::ReadFromBufferResponse response;
  const Client::ValueCall call(client);
  return Call(client, &VPM::ObjectService_Stub::ReadFromBuffer, request, &response);
}

bool RemoteObject::ReadFromBuffer(const std::string& buffer) { return ReadFromBufferByRpc(buffer, false); }

bool RemoteObject::UndoableReadFromBuffer(const std::string& buffer) {
  return ReadFromBufferByRpc(buffer, true);
}

bool RemoteObject::WriteToCodedStream(CodedStreamOutput& out) const {
  if (out.stream == nullptr) return false;
  std::string buffer;
  const bool written = WriteToBuffer(&buffer) && buffer.size() <= static_cast<size_t>(INT_MAX);
  // Without a buffer the length is still written: a reader then finds the
  // next object where it begins instead of taking its bytes for this length.
  out.stream->WriteLittleEndian32(written ? static_cast<uint32_t>(buffer.size()) : 0);
  if (written) out.stream->WriteRaw(buffer.data(), static_cast<int>(buffer.size()));
  return written && !out.stream->HadError();
}

bool RemoteObject::ReadFromCodedStream(CodedStreamInput& in) {
  google::protobuf::io::CodedInputStream* stream = in.stream;
  uint32_t length = 0;
  if (stream == nullptr || !stream->ReadLittleEndian32(&length)) return false;
  // A zero length is what a failed write leaves.
  if (length == 0 || length > static_cast<uint32_t>(INT_MAX)) return false;
  // Where the stream knows how much remains, a longer length is refused at once.
  for (const int remaining : {stream->BytesUntilLimit(), stream->BytesUntilTotalBytesLimit()}) {
    if (remaining >= 0 && length > static_cast<uint32_t>(remaining)) return false;
  }
  std::string bytes;
  while (bytes.size() < length) {
    const size_t piece = std::min(static_cast<size_t>(kCodedStreamChunk), length - bytes.size());
    const size_t at = bytes.size();
    bytes.resize(at + piece);
    if (!stream->ReadRaw(&bytes[at], static_cast<int>(piece))) return false;
  }
  return ReadFromBufferByRpc(bytes, false);
}

//==============================================================================
int64_t RemoteObject::WriteToDatabase(int64_t rowId, const Poco::UUID* newUuid) {
  VPM::WriteToDatabaseRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_database_row_id(rowId);
  if (newUuid != nullptr) UuidUtil::CopyToBytes(*newUuid, *request.mutable_new_uuid());
  VPM::WriteToDatabaseResponse response;
  if (!Call(client, &VPM::ObjectService_Stub::WriteToDatabase, request, &response)) return 0;
  return response.database_row_id();
}

bool RemoteObject::CopyFromDatabase(int64_t rowId, ChangeType changeType) {
  VPM::CopyFromDatabaseRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_database_row_id(rowId);
  request.set_change_type(changeType == CHANGED_BY_USER_ACTION ? VPM::OBJECT_CHANGED_BY_USER_ACTION
                                                               : VPM::OBJECT_CHANGED_INTERNALLY);
  VPM::CopyFromDatabaseResponse response;
  const Client::ValueCall call(client);
  if (!Call(client, &VPM::ObjectService_Stub::CopyFromDatabase, request, &response)) return false;
  if (response.has_object_info()) ReplaceObjectInfo(response.object_info());
  return true;
}

bool RemoteObject::HasDefaultSettings() const {
  VPM::HasDefaultSettingsRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::HasDefaultSettingsResponse response;
  return Call(client, &VPM::ObjectService_Stub::HasDefaultSettings, request, &response) &&
         response.has_default_settings();
}

bool RemoteObject::WriteAsDefaults() const {
  VPM::WriteAsDefaultsRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::WriteAsDefaultsResponse response;
  return Call(client, &VPM::ObjectService_Stub::WriteAsDefaults, request, &response);
}

bool RemoteObject::RecallDefaultSettingsByRpc(bool undoable) {
  VPM::RecallDefaultSettingsRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_should_be_undoable(undoable);
  VPM::RecallDefaultSettingsResponse response;
  const Client::ValueCall call(client);
  return Call(client, &VPM::ObjectService_Stub::RecallDefaultSettings, request, &response) &&
         response.had_default_settings();
}

bool RemoteObject::RecallDefaultSettings() { return RecallDefaultSettingsByRpc(false); }

bool RemoteObject::UndoableRecallDefaultSettings() { return RecallDefaultSettingsByRpc(true); }

std::string RemoteObject::DebugString() const {
  VPM::DebugStringRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::DebugStringResponse response;
  if (!Call(client, &VPM::ObjectService_Stub::DebugString, request, &response)) return std::string();
  return response.debug_string();
}

// These three answer with their flag whatever the result says.
bool RemoteObject::HasDynamicChildren() const {
  VPM::HasDynamicChildrenRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::HasDynamicChildrenResponse response;
  return CallAnswered(client, &VPM::ObjectService_Stub::HasDynamicChildren, request, &response) &&
         response.has_dynamic_children();
}

bool RemoteObject::CanCreateChild() const {
  VPM::CanCreateChildRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::CanCreateChildResponse response;
  return CallAnswered(client, &VPM::ObjectService_Stub::CanCreateChildObject, request, &response) &&
         response.can_create_child();
}

bool RemoteObject::CanCreateType(const std::string& typeName) const {
  VPM::CanCreateTypeRequest request;
  *request.mutable_object_path() = OwnPath();
  request.set_storage_type_name(typeName);
  VPM::CanCreateTypeResponse response;
  return CallAnswered(client, &VPM::ObjectService_Stub::CanCreateType, request, &response) &&
         response.can_create_type();
}

//==============================================================================
bool RemoteObject::HoldDuringNotification() {
  // A proxy still being made (no reference yet) or already going is deleted
  // only on this thread, so it outlives the call without one.
  std::lock_guard<std::mutex> lock(sReferenceCountMutex);
  if (referenceCount == 0 || deletionPending) return false;
  ++referenceCount;
  return true;
}

void RemoteObject::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  const boost::intrusive_ptr<Object> self(HoldDuringNotification() ? this : nullptr, false);
  switch (message.server_message_type_case()) {
    case VPM::ServerPublishMessage::kObjectDeleted:
      if (client != nullptr) {
        client->RemoveServerMessageListener(ListeningId(), this);
        client->UnregisterObject(this);
      }
      MarkUninitialized();
      NotifyObjectDeleted();
      break;
    case VPM::ServerPublishMessage::kObjectEnablementChanged: {
      std::lock_guard<std::recursive_mutex> lock(mutex);
      enabled = message.object_enablement_changed().enabled();
    }
      NotifyObjectEnablementChanged();
      break;
    case VPM::ServerPublishMessage::kObjectRenamed:
      if (ApplyRenamed(message.object_renamed().name())) NotifyObjectRenamed();
      break;
    case VPM::ServerPublishMessage::kObjectValueChanged:
      ApplyValueChanged(message);
      break;
    case VPM::ServerPublishMessage::kObjectValueDescriptorReassigned:
      ApplyDescriptorReassigned(message.object_value_descriptor_reassigned().value_descriptor_id());
      break;
    case VPM::ServerPublishMessage::kObjectInfoChanged:
      ReplaceObjectInfo(message.object_info_changed().has_info() ? message.object_info_changed().info()
                                                                 : VPM::ObjectInfo());
      NotifyObjectInfoChanged();
      break;
    case VPM::ServerPublishMessage::kObjectDatabaseIdChanged:
      ApplyDatabaseIdChanged(message);
      break;
    case VPM::ServerPublishMessage::kObjectChildChanged:
    case VPM::ServerPublishMessage::kObjectChildAdded:
    case VPM::ServerPublishMessage::kObjectChildDeleted:
    case VPM::ServerPublishMessage::kObjectChildRearranged:
      // A list a notice did not fit that cannot be read now (no answer in
      // time) is read again later: kept, every later notice would be
      // applied to a list known not to be the instrument's.
      if (!ApplyChildNotice(message) && client != nullptr && !client->ChildListOwedInstead(GetObjectID()) &&
          !ReadChildrenAgain())
        client->ReadChildListLater(GetObjectID());
      break;
    default:
      break;
  }
}

bool RemoteObject::ApplyChildNotice(const VPM::ServerPublishMessage& message) {
  switch (message.server_message_type_case()) {
    case VPM::ServerPublishMessage::kObjectChildChanged: {
      const VPM::NotifyObjectChildChanged& changed = message.object_child_changed();
      return ApplyChildChanged(changed.child_index(), static_cast<uint64_t>(changed.old_child_object_id()),
                               static_cast<uint64_t>(changed.new_child_object_id()));
    }
    case VPM::ServerPublishMessage::kObjectChildAdded:
      return ApplyChildAdded(message.object_child_added().start_index(),
                             ChildIds(message.object_child_added().child_object_id()));
    case VPM::ServerPublishMessage::kObjectChildDeleted:
      return ApplyChildRemoved(message.object_child_deleted().start_index(),
                               message.object_child_deleted().num_objects());
    case VPM::ServerPublishMessage::kObjectChildRearranged: {
      const auto& index = message.object_child_rearranged().index();
      return ApplyChildRearranged(std::vector<int>(index.begin(), index.end()));
    }
    default:
      return true;
  }
}

void RemoteObject::ApplyValueChanged(const VPM::ServerPublishMessage& message) {
  // Not taken in, nor weighed against the writes.
  if (!HeldDescriptor()) return ValueMayHaveChangedUnheard();
  ParameterValue value;
  value.FromMessageValue(message.object_value_changed().value());
  value = FromServer(value);
  {
    std::unique_lock<std::shared_mutex> lock(sValueTextCacheMutex);
    valueText = message.object_value_changed().value_as_text();
  }
  // Settled first: a write made while its listeners are told (from one of
  // them, or another thread) is weighed against the writes still unsettled,
  // or else against the published value, which the instrument has from here
  // on, though the listeners told it is about to change still read the
  // value held before.
  const ParameterValue published = value;
  {
    std::lock_guard<std::recursive_mutex> lock(sValueMutex);
    SettleWrites(published);
    valueBeingTold = published;
  }
  PreSetValue(value);
  {
    std::lock_guard<std::recursive_mutex> lock(sValueMutex);
    cachedValue = value;
    valueBeingTold.reset();
  }
  PostSetValue(CHANGED_BY_SERVER);
}

bool RemoteObject::ApplyDescriptorReassigned(int64_t descriptorId) {
  // The value held, and the writes unsettled, were taken with the
  // descriptor it had.
  ValueMayHaveChangedUnheard();
  // Fetched without the object's lock: it may ask the server. While the
  // instrument does not answer, a filed proxy reads itself again later
  // instead, which reads the descriptor too.
  if (client != nullptr && client->ReassignmentOwedInstead(*this, static_cast<uint64_t>(descriptorId)))
    return false;
  bool answered = true;
  boost::shared_ptr<RemoteParameterDescriptor> descriptor =
      client != nullptr ? client->GetRemoteParameterDescriptor(static_cast<uint64_t>(descriptorId), &answered)
                        : boost::shared_ptr<RemoteParameterDescriptor>();
  if (!answered) {
    client->RefreshLater(*this);
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> lock(sValueTextCacheMutex);
    valueText.reset();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (parameterDescriptor) parameterDescriptor->GetListeners().Remove(this);
    parameterDescriptor.swap(descriptor);
    KeepOnce(descriptorsHeld, parameterDescriptor);
    if (parameterDescriptor) parameterDescriptor->GetListeners().Add(this);
  }
  // The old descriptor stays held (descriptorsHeld): a pointer to it handed
  // out earlier stays valid.
  NotifyObjectValueDescriptorReassigned();
  return true;
}

void RemoteObject::ApplyDatabaseIdChanged(const VPM::ServerPublishMessage& message) {
  const VPM::NotifyObjectDatabaseIdChanged& changed = message.object_database_id_changed();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    VPM::ObjectInfo info = objectInfos.Newest();
    info.set_uuid(changed.uuid());
    ReplaceObjectInfo(info);
    databaseRowId = changed.row_id();
    UuidUtil::CopyFromBytes(changed.copied_from_uuid(), copiedFromDatabaseUuid);
    copiedFromDatabaseRowId = changed.copied_from_row_id();
  }
  NotifyObjectDatabaseIdChanged();
}

bool RemoteObject::ApplyChildChanged(int index, uint64_t oldId, uint64_t newId) {
  {
    std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
    if (index < 0 || index >= static_cast<int>(children.size()) ||
        children[static_cast<size_t>(index)].id != oldId)
      return false;
    // Being made: its slots are made when first asked for, and nobody
    // listens yet; a look-up of the child for each notice would make the
    // look-up's cost grow with the notices.
    if (!Listening()) {
      ChildObject& slot = children[static_cast<size_t>(index)];
      if (slot.id != newId && slot.object) {
        Orphan(slot.object.get());
        // Let go of on the client thread, not under the child-list lock.
        if (client != nullptr) client->DeleteLater([child = std::move(slot.object)] {});
      }
      slot.id = newId;
      return true;
    }
  }
  // The child's filed proxy is had without a read. A new child none is
  // filed of is looked up, unless the instrument is known not to answer:
  // the slot then names it without a proxy, as when none can be made.
  boost::intrusive_ptr<Object> child;
  if (client != nullptr) {
    child = client->FiledProxy(newId);
    if (!child && newId != oldId && !client->LookUpOwedInstead()) child = client->GetObjectInternal(newId);
  }
  auto* remoteChild = static_cast<RemoteObject*>(child.get());
  if (newId == oldId) {
    // The same child, changed inside: a fresh look at it, taken on the
    // client thread by the directory's proxy of this object (or by the
    // client's upkeep of the notice when none listens). A proxy being made
    // replays the notice on its look-up's thread, where a refresh of the
    // directory's child would race the client thread's notices to it and
    // could leave it the older state of its digest. Without a filed proxy
    // of the child there is nothing to read: a look-up reads it as it is.
    if (child && client->Files(*this) && !client->RefreshOwedInstead(*remoteChild))
      remoteChild->InvalidateChildrenAndRefresh();
    NotifyChildChanged(index, child.get());
    return true;
  }
  boost::intrusive_ptr<Object> old;
  {
    std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
    // The look-up ran without the lock: a child made here meanwhile may
    // have changed the list.
    if (index >= static_cast<int>(children.size()) || children[static_cast<size_t>(index)].id != oldId)
      return false;
    ChildObject& slot = children[static_cast<size_t>(index)];
    old = slot.object;
    if (old) Orphan(old.get());
    // The slot names the new child even when no proxy of it can be made
    // (gone meanwhile, or its value's descriptor unknown): its id is the
    // instrument's, and a later look-up of the slot tries again.
    slot.id = newId;
    slot.object = child;
    if (remoteChild != nullptr) Adopt(remoteChild);
  }
  NotifyChildChanged(index, old.get());
  return true;
}

bool RemoteObject::ApplyChildAdded(int64_t start, const std::vector<uint64_t>& ids) {
  const int count = static_cast<int>(ids.size());
  if (!ChildPositionsFit(start, count)) return false;
  {
    std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
    if (start < 0 || start > static_cast<int64_t>(children.size())) return false;
    AddChildrenUnique(start, ids);
  }
  NotifyChildAdded(static_cast<int>(start), count);
  return true;
}

bool RemoteObject::ApplyChildRemoved(int start, int count) {
  if (count == 0) return true;
  {
    std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
    if (start < 0 || count < 0 || int64_t{start} + count > static_cast<int64_t>(children.size()))
      return false;
  }
  RemoveChildObject(start, count, false);
  return true;
}

bool RemoteObject::ApplyChildRearranged(const std::vector<int>& order) {
  std::vector<ChildObject> previous;
  {
    std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
    const size_t count = children.size();
    if (order.size() != count) return false;
    std::vector<char> taken(count, 0);
    for (const int place : order) {
      if (place < 0 || static_cast<size_t>(place) >= count || taken[static_cast<size_t>(place)]) return false;
      taken[static_cast<size_t>(place)] = 1;
    }
    // A permutation: every slot moves, with its object, and none goes.
    std::vector<ChildObject> arranged(count);
    for (size_t i = 0; i < count; ++i) arranged[static_cast<size_t>(order[i])] = std::move(children[i]);
    previous.swap(children);
    children.swap(arranged);
  }
  NotifyChildRearranged(order);
  return true;
}

bool RemoteObject::ReadChildrenAgain() {
  const uint64_t id = GetObjectID();
  if (id == 0) return true;  // invalid: nothing to read
  VPM::GetDigestRequest request;
  *request.mutable_object_path() = OwnPath();
  VPM::GetDigestResponse response;
  const ReadAgainOutcome outcome =
      CallReadAgain(client, &VPM::ObjectService_Stub::GetDigest, request, &response);
  if (SaysNothing(outcome)) return false;
  // Answered that it is not there: gone, and the notice of its deletion follows.
  if (outcome == ReadAgainOutcome::kGone || static_cast<uint64_t>(response.object_id()) != id) return true;
  RemoveChildObject(0, GetNumChildObjects(), false);
  std::vector<ChildObject> left;  // let go of after the lock
  int count = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(sRemoteObjectChildListMutex);
    // Whatever came meanwhile goes too: the digest's list is the newer.
    left.swap(children);
    for (ChildObject& child : left) {
      if (child.object) Orphan(child.object.get());
    }
    for (const int64_t child : response.child_id())
      children.push_back({nullptr, static_cast<uint64_t>(child)});
    count = static_cast<int>(children.size());
  }
  if (count > 0) NotifyChildAdded(0, count);
  return true;
}

bool RemoteObject::InvalidateChildrenAndRefresh() {
  ++refreshes;
  // Read again as it may have changed, whatever the read brings.
  ValueMayHaveChangedUnheard();
  const uint64_t id = GetObjectID();
  VPM::GetDigestRequest request;
  request.mutable_object_path()->set_id(static_cast<int64_t>(id));
  VPM::GetDigestResponse response;
  // Asked before anything changes: no answer in time, or a failure other
  // than that it is not there, says nothing of the object, which the
  // instrument may well still have. An invalid proxy has nothing to ask
  // about and stays invalid.
  const ReadAgainOutcome outcome =
      id == 0 ? ReadAgainOutcome::kGone
              : CallReadAgain(client, &VPM::ObjectService_Stub::GetDigest, request, &response);
  // Answered that it is not there: gone, and the notice of its deletion follows.
  const bool found = outcome == ReadAgainOutcome::kRead;
  // Its value's descriptor is fetched before anything changes too: a read
  // is had whole or changes nothing.
  boost::shared_ptr<RemoteParameterDescriptor> descriptor;
  if (SaysNothing(outcome) || (found && !FetchDescriptor(response, &descriptor))) {
    if (client != nullptr) client->RefreshLater(*this);
    return false;
  }
  const boost::shared_ptr<RemoteParameterDescriptor> had = HeldDescriptor();
  RemoveChildObject(0, GetNumChildObjects(), false);
  if (found) {
    TakeIn(response, descriptor);
  } else {
    MarkUninitialized();
  }
  // The directory files it where the digest says it is now.
  if (client != nullptr) client->FileWhereItIs(*this);
  // Told once read, also when the notice's own fetch had no answer.
  if (descriptor && descriptor != had && IsInitialized()) NotifyObjectValueDescriptorReassigned();
  return true;
}

void RemoteObject::ParameterDescriptorChanged(const ParameterDescriptor*) {
  std::unique_lock<std::shared_mutex> lock(sValueTextCacheMutex);
  valueText.reset();
}

}  // namespace Orrery
