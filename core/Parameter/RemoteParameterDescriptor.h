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
  // Fetches the digest itself; *answered (when given) as Refresh sets it.
  RemoteParameterDescriptor(Client* client, uint64_t id, bool* answered = nullptr);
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
  static boost::shared_ptr<RemoteParameterDescriptor> Make(Client* client, uint64_t id,
                                                           bool* answered = nullptr);
  static boost::shared_ptr<RemoteParameterDescriptor> Make(
      Client* client, uint64_t id, const VeskProtocolMessage::GetParameterDescriptorDigestResponse& digest);

  // Reads the digest again; true once one is taken in. *answered (when
  // given) says whether the instrument answered what it has: without an
  // answer in time (a deadline, a transport error, a closed connection), or
  // with a failure other than that it does not know the descriptor, nothing
  // changes, and the read is still to be made; only the first tells the
  // client the instrument is silent. An answer that the descriptor is
  // unknown changes nothing either.
  bool Refresh(bool* answered = nullptr);
  // The instrument said the descriptor changed: reads it again and tells the
  // listeners the change read. A read that gets no answer in time (or a
  // failure other than that the descriptor is unknown) tells
  // nobody; the client thread makes it again until it is answered
  // (Client::ReadDescriptorLater), and false is returned. On the client
  // thread, by a holder of the descriptor.
  bool ReadAgainAndTell();
  // Lets go of the root object and the modulation sources it holds; the
  // client's end has each descriptor still alive do so, since descriptors
  // and proxies may hold each other (an object its descriptor, the
  // descriptor a source object that holds that object's parent).
  void LetGoOfObjects();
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
  // The name, the database types, the value-group names and the taper each
  // stay valid, with the bytes they had, while the descriptor lives (also
  // in its ParameterDescriptorDeleted notice): a refresh that brings other
  // ones keeps them beside the earlier ones (an equal one only once, so
  // that a value seen before is handed out again from where it is kept) and
  // never rewrites one. The control-position conversions use the taper so:
  // one kept, which outlives their call.
  const ParameterControlTaper* GetControlTaper() const override;
  int32_t GetNumValueGroups() const override;
  const char* GetValueGroupName(int index) const override;
  const char* GetName() const override;
  const int32_t* GetAssociatedDatabaseTypes() const override;

  bool IsValidValue(const ParameterValue& value) const override;
  int32_t GetValueGroupForParameterValue(const ParameterValue& value) const override;
  std::string ConvertValueToText(const ParameterValue& value) const override;
  ParameterValue ConvertTextToValue(const std::string& text) const override;
  ParameterValue ConvertValueToStorage(const ParameterValue& value) const override;
  ParameterValue ConvertValueFromStorage(const ParameterValue& value) const override;
  // The root object, held by the descriptor until the instrument deletes
  // it (the descriptor is then told ObjectDeleted on the client thread and
  // lets go of it, and the proxy goes on that thread between notices): on
  // the client thread valid for the rest of the listener call it was read
  // in; elsewhere hold it (boost::intrusive_ptr) at once to keep it past a
  // notice that deletes it.
  Object* GetAssociatedRootObject() const override;
  bool IsAssociatedLeafObject(Object* object) const override;
  // Valid, on any thread, while the descriptor lives: a change of the
  // descriptor makes the next call ask the instrument again, but each source
  // object handed out stays held (one per proxy, so one per distinct id
  // while its proxy lives) until the descriptor goes.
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
  // The local copy's value-group names, as taken in.
  KeptValues<std::vector<std::string>> valueGroupNames;
  std::vector<std::string> stringList;
  // Each ending with 0; empty until a digest carried some.
  KeptValues<std::vector<int32_t>> databaseTypes;
  uint64_t rootObjectId = 0;
  bool loaded = false;
  mutable boost::intrusive_ptr<Object> rootObject;
  mutable std::map<int, boost::intrusive_ptr<Object>> modulationSources;
  // Every source object handed out, each once, kept after a change empties
  // the map above.
  mutable std::vector<boost::intrusive_ptr<Object>> sourcesHandedOut;
  boost::shared_ptr<const ParameterDescriptorRemapping> remapping;
  // Every distinct taper taken in, by its wire form, each made once and
  // never changed after; the current one points at one of them, or is null.
  std::map<std::string, boost::shared_ptr<ParameterControlTaper>> tapers;
  const ParameterControlTaper* controlTaper = nullptr;
  // The descriptor's own shared ownership, set by Make: a change notification
  // holds the descriptor through it. Empty for one made otherwise.
  boost::weak_ptr<RemoteParameterDescriptor> self;

  // Each guarded, with its held flag, by the list lock below it.
  std::vector<int32_t> valueGroups;
  bool valueGroupsHeld = false;
  std::vector<ParameterValue> validValues;
  bool validValuesHeld = false;

  // Each guards one list of every remote descriptor; taken alone or under
  // copyMutex, never together, and nothing is taken under either.
  static std::mutex sValidValueListMutex;
  static std::mutex sValueGroupListMutex;
};

}  // namespace Orrery
