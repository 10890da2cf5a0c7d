// The client's proxy of one parameter descriptor of the instrument: a local
// copy taken from the descriptor's digest, service calls for the rest, and a
// refresh when the server says the descriptor changed. Always held by
// boost::shared_ptr; the client's cache holds it weakly.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "API/ServerMessageListener.h"
#include "Object/Object.h"
#include "Parameter/ParameterDescriptorRemapping.h"
#include "Parameter/ParameterDescriptorStorage.h"
#include "Util/KeptValues.h"

namespace VeskProtocolMessage {
class GetParameterDescriptorDigestResponse;
}

namespace Orrery {

class Client;

class RemoteParameterDescriptor : public ParameterDescriptor,
                                  private ServerMessageListener,
                                  private Object::Listener {
public:
  // Fetches the digest itself.
  RemoteParameterDescriptor(Client* client, uint64_t id);
  // Takes in a digest already fetched.
  RemoteParameterDescriptor(Client* client, uint64_t id,
                            const VeskProtocolMessage::GetParameterDescriptorDigestResponse& digest);
  ~RemoteParameterDescriptor() override;
  // Shared descriptors as the client makes them: each holds itself while it
  // tells its listeners of a change, so that a holder letting go of it then
  // (under a lock that a listener waits for) never drops the last reference.
  // When the last reference goes, the descriptor is unhooked and deleted on
  // the client thread (or at the next close, or the client's end), never
  // under the holder that let it go.
  static boost::shared_ptr<RemoteParameterDescriptor> Make(Client* client, uint64_t id);
  static boost::shared_ptr<RemoteParameterDescriptor> Make(
      Client* client, uint64_t id, const VeskProtocolMessage::GetParameterDescriptorDigestResponse& digest);

  bool Refresh();
  void InitializeFromDigest(const VeskProtocolMessage::GetParameterDescriptorDigestResponse& digest);

  uint64_t GetDescriptorId() const { return descriptorId; }
  // Whether a digest has been taken in.
  bool IsLoaded() const;
  // The connection of the client it was registered for.
  uint64_t GetConnection() const { return connection; }
  boost::shared_ptr<const ParameterDescriptorRemapping> GetRemapping() const;
  // A value from the server in the client's terms (through the remapping,
  // when there is one).
  ParameterValue FromRemote(const ParameterValue& value) const;
  // A value in the server's terms.
  ParameterValue ToRemote(const ParameterValue& value) const;
  // Whether the descriptor's own type, before any remapping, is the string
  // list and it holds texts: values then convert locally.
  bool HasStringListTexts() const;

  //==============================================================================
  ParameterValue GetMinValueAsParameterValue() const override;
  ParameterValue GetMaxValueAsParameterValue() const override;
  int32_t GetMinValue() const override;
  int32_t GetMaxValue() const override;
  bool AllowUndo() const override;
  ParameterType GetParameterType() const override;
  bool CanModulate() const override;
  int32_t GetMaxTextLength() const override;
  std::string GetUnitText() const override;
  const ParameterControlTaper* GetControlTaper() const override;
  int32_t GetNumValueGroups() const override;
  const char* GetValueGroupName(int index) const override;
  // Each stays valid, with the bytes it had, while the descriptor lives: a
  // refresh that brings another name or other types keeps them beside the
  // earlier ones (an equal one only once) and never rewrites one; also in
  // the descriptor's ParameterDescriptorDeleted notice.
  const char* GetName() const override;
  const int32_t* GetAssociatedDatabaseTypes() const override;

  bool IsValidValue(const ParameterValue& value) const override;
  int32_t GetValueGroupForParameterValue(const ParameterValue& value) const override;
  std::string ConvertValueToText(const ParameterValue& value) const override;
  ParameterValue ConvertTextToValue(const std::string& text) const override;
  ParameterValue ConvertValueToStorage(const ParameterValue& value) const override;
  ParameterValue ConvertValueFromStorage(const ParameterValue& value) const override;
  Object* GetAssociatedRootObject() const override;
  bool IsAssociatedLeafObject(Object* object) const override;
  Object* GetModulationSourceObject(int source) const override;

private:
  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage& message) override;
  void ObjectDeleted(Object* object) override;
  // What the limits, type and texts are read from: the remapping's target
  // when there is one. Call with copyMutex held.
  const ParameterDescriptorStorage& EffectiveDescriptor() const;
  static boost::shared_ptr<RemoteParameterDescriptor> HoldingItself(RemoteParameterDescriptor* made);

  Client* client;
  const uint64_t descriptorId;
  const uint64_t connection;

  // Guards what a refresh on the client thread rewrites while other threads
  // read it: everything below up to the lists with their own locks. Taken
  // under an object's own lock and under the child-list lock (a child made
  // there converts its value), so while it is held only the two list locks
  // below are taken, and no proxy is let go of.
  mutable std::recursive_mutex copyMutex;
  ParameterDescriptorStorage localCopy;
  KeptValues<std::string> names;  // the local copy's, as taken in
  std::vector<std::string> stringList;
  // Each ending with 0; empty until a digest carried some.
  KeptValues<std::vector<int32_t>> databaseTypes;
  uint64_t rootObjectId = 0;
  bool loaded = false;
  mutable boost::intrusive_ptr<Object> rootObject;
  mutable std::map<int, boost::intrusive_ptr<Object>> modulationSources;
  boost::shared_ptr<const ParameterDescriptorRemapping> remapping;
  boost::shared_ptr<ParameterControlTaper> controlTaper;
  // The descriptor's own shared ownership, set by Make: a change notification
  // holds the descriptor through it. Empty for one made otherwise.
  boost::weak_ptr<RemoteParameterDescriptor> self;

  std::vector<int32_t> valueGroups;
  bool valueGroupsHeld = false;
  std::vector<ParameterValue> validValues;
  bool validValuesHeld = false;

  static std::mutex sValidValueListMutex;
  static std::mutex sValueGroupListMutex;
};

}  // namespace Orrery
