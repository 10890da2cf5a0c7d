/*
 * Implements a descriptor whose data lives on the server and is read through the client's
 * parameter-descriptor service. Make registers one with the client and fills it from a digest. It
 * hands back a shared pointer whose deleter passes the descriptor to the client for later
 * deletion, and self keeps a weak reference to it. InitializeFromDigest fills a local
 * ParameterDescriptorStorage and caches. Getters read these under copyMutex and defer to a
 * remapping's target descriptor when the client has one. Conversions with no cached answer ask the
 * server, and a change message triggers a fresh read and notifies listeners.
 */
#include "Parameter/RemoteParameterDescriptor.h"

#include "API/Client.h"
#include "API/Message/ParameterDescriptorMessages.vrpc.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/StubCall.h"
#include "Parameter/ParameterControlTaper.h"
#include "Parameter/ParameterTextConverter.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;

// These are static, so the valid-value and value-group lists of all descriptors, each together
// with its held flag, share one mutex per kind.
std::mutex RemoteParameterDescriptor::sValidValueListMutex;
std::mutex RemoteParameterDescriptor::sValueGroupListMutex;

namespace {

// Equals ParameterDescriptor::TYPE_STRING_LIST; it is compared against the kind cast to int.
constexpr int kStringListType = 3;

// One parameter-descriptor service call; false on a transport error or a
// result other than RESULT_OK.
template <typename Request, typename Response>
bool Call(Client* client,
          void (VPM::ParameterDescriptorService_Stub::*method)(const Request&, Response*, std::int64_t),
          const Request& request, Response* response) {
  // Every call made through this helper uses the client's default deadline.
  return CallStubOk(client->GetParameterDescriptorService(), method, request, response,
                    client->GetDefaultDeadline());
}

}  // namespace

// Registers with the client as a live descriptor and as the listener for server messages on id,
// then reads the digest. *answered, when given, receives whether the server replied.
RemoteParameterDescriptor::RemoteParameterDescriptor(Client* client, uint64_t id, bool* answered)
    : client(client), descriptorId(id), connection(client->GetConnectionCount()) {
  id_ = id;
  client->AddLiveDescriptor(this);
  client->AddServerMessageListener(id, this);
  Refresh(answered);
}

// Registers in the same way but fills from a digest already fetched, so no server call is made.
RemoteParameterDescriptor::RemoteParameterDescriptor(Client* client, uint64_t id,
                                                     const VPM::GetParameterDescriptorDigestResponse& digest)
    : client(client), descriptorId(id), connection(client->GetConnectionCount()) {
  id_ = id;
  client->AddLiveDescriptor(this);
  client->AddServerMessageListener(id, this);
  InitializeFromDigest(digest);
}

boost::shared_ptr<RemoteParameterDescriptor> RemoteParameterDescriptor::HoldingItself(
    RemoteParameterDescriptor* made) {
  // Its end is the client thread's, between notifications, as a proxy's is:
  // the root object's notification may be calling it on that thread, and the
  // last holder must not wait for that call (it may hold a lock the call
  // waits for).
  boost::shared_ptr<RemoteParameterDescriptor> shared(made, [](RemoteParameterDescriptor* descriptor) {
    // The deleter does not delete; it hands the descriptor to the client to delete later.
    descriptor->client->DeleteDescriptorLater(descriptor);
  });
  // self is set under copyMutex because ServerMessageReceived reads it under the same lock to take
  // a strong reference.
  std::lock_guard<std::recursive_mutex> lock(made->copyMutex);
  made->self = shared;
  return shared;
}

boost::shared_ptr<RemoteParameterDescriptor> RemoteParameterDescriptor::Make(Client* client, uint64_t id,
                                                                             bool* answered) {
  return HoldingItself(new RemoteParameterDescriptor(client, id, answered));
}

boost::shared_ptr<RemoteParameterDescriptor> RemoteParameterDescriptor::Make(
    Client* client, uint64_t id, const VPM::GetParameterDescriptorDigestResponse& digest) {
  return HoldingItself(new RemoteParameterDescriptor(client, id, digest));
}

// After TellDeleted, removes itself from the client's map and message listeners, then releases the
// objects it holds, and only then drops its live registration.
RemoteParameterDescriptor::~RemoteParameterDescriptor() {
  // While every part of it is whole.
  TellDeleted();
  client->RemoveRemoteParameterDescriptorFromMap(descriptorId, this);
  client->RemoveServerMessageListener(descriptorId, this);
  LetGoOfObjects();
  client->RemoveLiveDescriptor(this);
}

// Empties the three holdings into locals under copyMutex; the references go when the locals are
// destroyed on return.
void RemoteParameterDescriptor::LetGoOfObjects() {
  boost::intrusive_ptr<Object> root;
  std::map<int, boost::intrusive_ptr<Object>> sources;
  std::vector<boost::intrusive_ptr<Object>> handedOut;
  {
    std::lock_guard<std::recursive_mutex> lock(copyMutex);
    root.swap(rootObject);
    sources.swap(modulationSources);
    handedOut.swap(sourcesHandedOut);
  }
  // The proxies are let go of after the copy lock, as in ObjectDeleted.
  if (root) root->RemoveListener(this);
}

bool RemoteParameterDescriptor::Refresh(bool* answered) {
  VPM::GetParameterDescriptorDigestRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  VPM::GetParameterDescriptorDigestResponse response;
  const ReadAgainOutcome outcome =
      CallReadAgain(client->GetParameterDescriptorService(), &VPM::ParameterDescriptorService_Stub::GetDigest,
                    request, &response, client->GetDefaultDeadline());
  // Only kRead refreshes the copy; kUnanswered is also reported to the client through
  // NoAnswerHeard.
  if (outcome == ReadAgainOutcome::kUnanswered) client->NoAnswerHeard();
  // Set even when the read failed: it is the negation of SaysNothing(outcome).
  if (answered != nullptr) *answered = !SaysNothing(outcome);
  if (outcome != ReadAgainOutcome::kRead) return false;
  InitializeFromDigest(response);
  return true;
}

bool RemoteParameterDescriptor::ReadAgainAndTell() {
  bool answered = false;
  // A successful read notifies listeners. An unanswered one hands the id to the client to read
  // later. A failure that was answered does neither. Returns whether the server answered.
  if (Refresh(&answered)) {
    Notify(&ParameterDescriptor::Listener::ParameterDescriptorChanged);
  } else if (!answered) {
    client->ReadDescriptorLater(descriptorId);
  }
  return answered;
}

void RemoteParameterDescriptor::InitializeFromDigest(
    const VPM::GetParameterDescriptorDigestResponse& digest) {
  // The whole refresh runs under copyMutex, so readers taking that lock see the fields of one
  // digest; the two value lists also take their static mutexes.
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  loaded = true;
  // A digest without a descriptor recalls the default message, resetting the copy's range, flags
  // and texts.
  localCopy.Recall(digest.has_value_descriptor() ? digest.value_descriptor()
                                                 : VPM::ParameterDescriptor::default_instance());
  // GetName hands out names.Newest(), not localCopy's name_, which the next Recall replaces.
  names.Keep(localCopy.GetName());
  const VPM::ParameterDescriptor& described = digest.has_value_descriptor()
                                                  ? digest.value_descriptor()
                                                  : VPM::ParameterDescriptor::default_instance();
  valueGroupNames.Keep(
      std::vector<std::string>(described.value_group_name().begin(), described.value_group_name().end()));
  // The string list is replaced only for the string-list kind. Otherwise the earlier list stays,
  // and HasStringListTexts and ConvertValueToText check the kind before reading it.
  if (static_cast<int>(localCopy.GetParameterType()) == kStringListType) {
    stringList.assign(digest.string_list_value().begin(), digest.string_list_value().end());
  }
  {
    // The flag with its list: a reader takes both under the one lock.
    std::lock_guard<std::mutex> groups(sValueGroupListMutex);
    // A digest with no groups clears the flag but keeps the old list, which no reader consults
    // while the flag is false.
    valueGroupsHeld = digest.value_group_size() > 0;
    if (valueGroupsHeld) valueGroups.assign(digest.value_group().begin(), digest.value_group().end());
  }
  {
    std::lock_guard<std::mutex> values(sValidValueListMutex);
    validValuesHeld = digest.valid_value_size() > 0;
    if (validValuesHeld) {
      validValues.clear();
      for (const VPM::Value& message : digest.valid_value()) {
        validValues.emplace_back();
        validValues.back().FromMessageValue(message);
      }
    }
  }
  if (digest.associated_database_type_size() > 0) {
    std::vector<int32_t> types(digest.associated_database_type().begin(),
                               digest.associated_database_type().end());
    // The trailing 0 ends the array that GetAssociatedDatabaseTypes returns. A digest with no
    // types leaves the earlier array as newest.
    types.push_back(0);
    databaseTypes.Keep(std::move(types));
  }
  rootObjectId = static_cast<uint64_t>(digest.associated_root_object_id());
  // The remapping is looked up again by name on every read, so a descriptor may gain or lose one
  // after a rename.
  remapping = client->GetParameterDescriptorRemapping(localCopy.GetName());
  if (digest.has_value_descriptor() && digest.value_descriptor().has_control_taper()) {
    const VPM::ControlTaper& taper = digest.value_descriptor().control_taper();
    // A taper message with no kind set clears the taper; a digest without any taper message leaves
    // the current one in place.
    if (taper.taper_type_case() == VPM::ControlTaper::TAPER_TYPE_NOT_SET) {
      controlTaper = nullptr;
    } else {
      // A taper handed out, or in use by a conversion on another thread, is
      // never replaced under its reader: each distinct one is kept.
      boost::shared_ptr<ParameterControlTaper>& kept = tapers[taper.SerializeAsString()];
      if (!kept) kept = ParameterControlTaper::CreateAndRecall(taper);
      controlTaper = kept.get();
    }
  }
}

bool RemoteParameterDescriptor::IsLoaded() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return loaded;
}

boost::shared_ptr<const ParameterDescriptorRemapping> RemoteParameterDescriptor::GetRemapping() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return remapping;
}

ParameterValue RemoteParameterDescriptor::FromRemote(const ParameterValue& value) const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  // Without a remapping, the value passes through unchanged.
  return remapping ? remapping->TransformValueFromRemote(localCopy, value) : value;
}

bool RemoteParameterDescriptor::HasStringListTexts() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  // True only for the string-list kind with at least one text read.
  return static_cast<int>(localCopy.GetParameterType()) == kStringListType && !stringList.empty();
}

//==============================================================================
ParameterValue RemoteParameterDescriptor::GetMinValueAsParameterValue() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  // With a remapping, the bounds come from the target descriptor's int32 range, so a bound that is
  // not an int32 reads as 0.
  if (remapping) return ParameterValue(remapping->GetRemapToDescriptor().GetMinValue());
  return localCopy.GetMinValueAsParameterValue();
}

ParameterValue RemoteParameterDescriptor::GetMaxValueAsParameterValue() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  if (remapping) return ParameterValue(remapping->GetRemapToDescriptor().GetMaxValue());
  return localCopy.GetMaxValueAsParameterValue();
}

// Expects copyMutex held: a refresh may swap the remapping or recall localCopy, and the reference
// returned points into one of them.
const ParameterDescriptorStorage& RemoteParameterDescriptor::EffectiveDescriptor() const {
  return remapping ? remapping->GetRemapToDescriptor() : localCopy;
}

int32_t RemoteParameterDescriptor::GetMinValue() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return EffectiveDescriptor().GetMinValue();
}

int32_t RemoteParameterDescriptor::GetMaxValue() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return EffectiveDescriptor().GetMaxValue();
}

bool RemoteParameterDescriptor::AllowUndo() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return EffectiveDescriptor().AllowUndo();
}

ParameterDescriptor::ParameterType RemoteParameterDescriptor::GetParameterType() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return EffectiveDescriptor().GetParameterType();
}

bool RemoteParameterDescriptor::CanModulate() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return EffectiveDescriptor().CanModulate();
}

int32_t RemoteParameterDescriptor::GetMaxTextLength() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return EffectiveDescriptor().GetMaxTextLength();
}

std::string RemoteParameterDescriptor::GetUnitText() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return EffectiveDescriptor().GetUnitText();
}

const ParameterControlTaper* RemoteParameterDescriptor::GetControlTaper() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  // A remapped descriptor reports no taper, so positions map linearly over the target range.
  // Otherwise the pointer is to an entry in tapers, whose entries InitializeFromDigest only adds.
  return remapping ? nullptr : controlTaper;
}

int32_t RemoteParameterDescriptor::GetNumValueGroups() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  // Counts the newest kept group names, the same list GetValueGroupName indexes.
  return static_cast<int32_t>(valueGroupNames.Newest().size());
}

const char* RemoteParameterDescriptor::GetValueGroupName(int index) const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  const std::vector<std::string>& groupNames = valueGroupNames.Newest();
  if (index < 0 || static_cast<size_t>(index) >= groupNames.size()) return "";
  return groupNames[static_cast<size_t>(index)].c_str();
}

const char* RemoteParameterDescriptor::GetName() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return names.Newest().c_str();
}

const int32_t* RemoteParameterDescriptor::GetAssociatedDatabaseTypes() const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  const std::vector<int32_t>& types = databaseTypes.Newest();
  // Null when no types were ever kept; otherwise the newest array, which ends with 0.
  return types.empty() ? nullptr : types.data();
}

//==============================================================================
ParameterValue RemoteParameterDescriptor::ToRemote(const ParameterValue& value) const {
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  return remapping ? remapping->TransformValueToRemote(localCopy, value) : value;
}

bool RemoteParameterDescriptor::IsValidValue(const ParameterValue& value) const {
  // The cached list holds the digest's values in the server's terms, so the value is converted
  // before comparing.
  const ParameterValue remote = ToRemote(value);
  {
    std::lock_guard<std::mutex> lock(sValidValueListMutex);
    if (validValuesHeld) {
      for (const ParameterValue& valid : validValues) {
        if (valid == remote) return true;
      }
      // With a list held, a value not in it is invalid without asking the server.
      return false;
    }
  }
  VPM::IsValidValueRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  remote.ToMessageValue(request.mutable_value());
  VPM::IsValidValueResponse response;
  // A failed call counts as invalid.
  return Call(client, &VPM::ParameterDescriptorService_Stub::IsValidValue, request, &response) &&
         response.is_valid();
}

int32_t RemoteParameterDescriptor::GetValueGroupForParameterValue(const ParameterValue& value) const {
  const ParameterValue remote = ToRemote(value);
  {
    std::lock_guard<std::mutex> lock(sValueGroupListMutex);
    if (valueGroupsHeld) {
      // The cached groups are indexed by the value's int32 itself, not by its offset from the
      // minimum; in a list of 3, index 3 or -1 gives group 0.
      const int32_t index = remote.GetInt32();
      return index >= 0 && static_cast<size_t>(index) < valueGroups.size()
                 ? valueGroups[static_cast<size_t>(index)]
                 : 0;
    }
  }
  VPM::GetValueGroupRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  remote.ToMessageValue(request.mutable_value());
  VPM::GetValueGroupResponse response;
  // A failed call gives group 0.
  if (!Call(client, &VPM::ParameterDescriptorService_Stub::GetValueGroup, request, &response)) return 0;
  return response.value_group();
}

std::string RemoteParameterDescriptor::ConvertValueToText(const ParameterValue& value) const {
  {
    std::lock_guard<std::recursive_mutex> lock(copyMutex);
    // A remapping's own converter works on the client's value directly, with no transformation to
    // the server's terms.
    if (remapping && remapping->GetTextConverter() != nullptr)
      return remapping->GetTextConverter()->ConvertValueToText(value.GetInt32());
  }
  const ParameterValue remote = ToRemote(value);
  {
    std::lock_guard<std::recursive_mutex> lock(copyMutex);
    if (static_cast<int>(localCopy.GetParameterType()) == kStringListType) {
      // Wide enough that no pair of 32-bit integers wraps.
      const int64_t index = static_cast<int64_t>(remote.GetInt32()) - localCopy.GetMinValue();
      if (index >= 0 && static_cast<uint64_t>(index) < stringList.size())
        return stringList[static_cast<size_t>(index)];
    }
  }
  VPM::ConvertValueToTextRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  remote.ToMessageValue(request.mutable_value());
  VPM::ConvertValueToTextResponse response;
  if (!Call(client, &VPM::ParameterDescriptorService_Stub::ConvertValueToText, request, &response))
    return "Invalid";
  return response.text();
}

ParameterValue RemoteParameterDescriptor::ConvertTextToValue(const std::string& text) const {
  {
    std::lock_guard<std::recursive_mutex> lock(copyMutex);
    // The converter's result is already in client terms, so it is not transformed back.
    if (remapping && remapping->GetTextConverter() != nullptr)
      return ParameterValue(static_cast<int32_t>(remapping->GetTextConverter()->ConvertTextToValue(text)));
  }
  VPM::ConvertTextToValueRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  request.set_text(text);
  VPM::ConvertTextToValueResponse response;
  if (!Call(client, &VPM::ParameterDescriptorService_Stub::ConvertTextToValue, request, &response))
    return ParameterValue();
  ParameterValue value;
  value.FromMessageValue(response.value());
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  // The server answers in its own terms, so the result goes back through the remapping when there
  // is one.
  return remapping ? remapping->TransformValueFromRemote(localCopy, value) : value;
}

ParameterValue RemoteParameterDescriptor::ConvertValueToStorage(const ParameterValue& value) const {
  // Storage conversion always asks the server and applies no remapping in either direction; a
  // failed call gives null.
  VPM::ConvertValueToStorageRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  value.ToMessageValue(request.mutable_value());
  VPM::ConvertValueToStorageResponse response;
  if (!Call(client, &VPM::ParameterDescriptorService_Stub::ConvertValueToStorage, request, &response))
    return ParameterValue();
  ParameterValue stored;
  stored.FromMessageValue(response.value());
  return stored;
}

ParameterValue RemoteParameterDescriptor::ConvertValueFromStorage(const ParameterValue& value) const {
  VPM::ConvertValueFromStorageRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  value.ToMessageValue(request.mutable_value());
  VPM::ConvertValueFromStorageResponse response;
  if (!Call(client, &VPM::ParameterDescriptorService_Stub::ConvertValueFromStorage, request, &response))
    return ParameterValue();
  ParameterValue restored;
  restored.FromMessageValue(response.value());
  return restored;
}

bool RemoteParameterDescriptor::IsAssociatedLeafObject(Object* object) const {
  if (object == nullptr) return false;
  VPM::IsAssociatedLeafObjectRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  request.set_object_id(static_cast<int64_t>(object->GetObjectID()));
  VPM::IsAssociatedLeafObjectResponse response;
  // A refused request carries false.
  return CallStub(client->GetParameterDescriptorService(),
                  &VPM::ParameterDescriptorService_Stub::IsAssociatedLeafObject, request, &response,
                  client->GetDefaultDeadline()) &&
         response.is_leaf();
}

// Sources are cached per id in modulationSources. A miss asks the server and resolves the returned
// object id through the client.
Object* RemoteParameterDescriptor::GetModulationSourceObject(int source) const {
  {
    std::lock_guard<std::recursive_mutex> lock(copyMutex);
    const auto found = modulationSources.find(source);
    if (found != modulationSources.end()) return found->second.get();
  }
  VPM::GetModulationSourceObjectRequest request;
  request.set_value_descriptor_id(static_cast<int64_t>(descriptorId));
  request.set_source_id(source);
  VPM::GetModulationSourceObjectResponse response;
  if (!CallStub(client->GetParameterDescriptorService(),
                &VPM::ParameterDescriptorService_Stub::GetModulationSourceObject, request, &response,
                client->GetDefaultDeadline()) ||
      response.object_id() == 0)
    return nullptr;
  boost::intrusive_ptr<Object> object =
      client->GetObjectInternal(static_cast<uint64_t>(response.object_id()));
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  // One found meanwhile by another thread stays: replacing it would let a
  // proxy go under the copy lock.
  const auto entry = modulationSources.emplace(source, object).first;
  // Held for as long as the descriptor lives.
  KeepOnce(sourcesHandedOut, entry->second);
  // Returning the entry's object rather than the one just fetched gives every caller the same
  // object for a given source.
  return entry->second.get();
}

Object* RemoteParameterDescriptor::GetAssociatedRootObject() const {
  uint64_t id = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(copyMutex);
    if (rootObject) return rootObject.get();
    id = rootObjectId;
  }
  // The look-up runs outside the copy lock. The result is installed only if no other thread
  // installed a root meanwhile, and the listener is added once, on the installed root.
  boost::intrusive_ptr<Object> object = client->GetObjectInternal(id);
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  if (!rootObject && object) {
    rootObject = object;
    // The getter is const, but registering as a listener needs a non-const pointer; ObjectDeleted
    // later drops rootObject when the root goes.
    rootObject->AddListener(const_cast<RemoteParameterDescriptor*>(this));
  }
  return rootObject.get();
}

void RemoteParameterDescriptor::ObjectDeleted(Object* object) {
  // Let go of after the copy lock: a proxy's release can take the child-list
  // lock, which a look-up holds while the child it makes takes this lock
  // (FromRemote).
  boost::intrusive_ptr<Object> released;
  std::lock_guard<std::recursive_mutex> lock(copyMutex);
  // A deleted object other than the root is ignored.
  if (rootObject.get() == object) released.swap(rootObject);
}

void RemoteParameterDescriptor::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  if (message.server_message_type_case() != VPM::ServerPublishMessage::kParameterDescriptorChanged) return;
  // Declared first, so let go of last: a holder that drops its reference
  // during the notification then leaves this one the last, and the descriptor
  // goes here, on the client thread, whose removal of its registration does
  // not wait for this very call.
  boost::shared_ptr<RemoteParameterDescriptor> hold;
  std::map<int, boost::intrusive_ptr<Object>> asked;
  {
    std::lock_guard<std::recursive_mutex> lock(copyMutex);
    // When the last holder is already being destroyed, self has expired and hold stays empty.
    hold = self.lock();
    // The next call asks the instrument again. The objects handed out stay
    // held (sourcesHandedOut): a holder of one never meets it freed.
    asked.swap(modulationSources);
  }
  // The cleared sources are released here, outside the copy lock, as ObjectDeleted does with the
  // root.
  asked.clear();
  // While the instrument does not answer, read later instead.
  if (!client->DescriptorOwedInstead(descriptorId)) ReadAgainAndTell();
}

}  // namespace Orrery
