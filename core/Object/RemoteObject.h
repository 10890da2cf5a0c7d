// The client-side proxy of one object of the instrument's tree. Made by the
// client (by id, by path or from a digest) and shared by intrusive reference
// counts; its last release hands it to the client, which deletes it on the
// client thread.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "API/ServerMessageListener.h"
#include "Object/Object.h"
#include "Parameter/ParameterDescriptor.h"
#include "Storage/ObjectInfo.pb.h"
#include "Util/KeptValues.h"

namespace VeskProtocolMessage {
class GetDigestResponse;
class ObjectPath;
}  // namespace VeskProtocolMessage

namespace Orrery {

class Client;
class RemoteParameterDescriptor;
class RemoteUndoManager;

class RemoteObject : public Object, public ServerMessageListener, public ParameterDescriptor::Listener {
public:
  struct ChildObject {
    boost::intrusive_ptr<Object> object;  // null until first needed
    uint64_t id = 0;
  };

  explicit RemoteObject(Client* client);
  RemoteObject(Client* client, const uint64_t& id);
  RemoteObject(Client* client, const std::string& path);
  RemoteObject(Client* client, const VeskProtocolMessage::GetDigestResponse& digest);
  // As the client's directory makes them: not yet listening to the server,
  // so that one the directory does not take (another proxy of the same
  // object was filed first) is let go of without waiting for a notice to it
  // (a wait that could close a cycle through the child-list lock, which a
  // look-up may hold). The directory has the one it files Listen.
  struct NotListening {};
  RemoteObject(Client* client, const uint64_t& id, NotListening);
  RemoteObject(Client* client, const std::string& path, NotListening);
  RemoteObject(Client* client, const VeskProtocolMessage::GetDigestResponse& digest, NotListening);
  ~RemoteObject() override;

  void Initialize(const VeskProtocolMessage::ObjectPath& path);
  // Takes in a digest. False, having changed nothing, when its value's
  // descriptor could not be fetched for want of an answer in time: a proxy
  // being made stays invalid then, and one that had a state keeps it. Only
  // an answer that the descriptor is unknown makes it a value that cannot
  // be read or shown, which leaves the proxy invalid.
  bool InitializeFromDigest(const VeskProtocolMessage::GetDigestResponse& digest);
  // Registers for the notices of its id, and has later refreshes do so; for
  // one made NotListening. Nothing while it is not initialised.
  void Listen();

  //==============================================================================
  // Identity.
  bool IsInitialized() const override;
  uint64_t GetObjectID() const override;
  void SetNameInternal(const char* name) override;
  // Stays valid, with the bytes it had, while the object lives: a rename
  // adds a name, or goes back to the one kept for an earlier equal name
  // (the same pointer), and never rewrites one.
  const char* GetName() const override;
  std::string GetFullPath() const override;
  // Set by the client's directory when an ancestor is renamed, or (with the
  // parents) moved.
  void SetFullPath(const std::string& path);
  // The client's directory's half of a rename notice of this object: the
  // name and the path that ends with it, in one step, so that whoever finds
  // the object at that path reads that name. A changed name is told by the
  // notice's own handling, which follows on a listening proxy
  // (ServerMessageReceived).
  void SetNameAndPath(const std::string& name, const std::string& path);
  void SetPlace(const std::string& path, const std::vector<uint64_t>& parents);
  std::string GetHumanReadableRelativeLocation(const Object* ancestor) const override;
  // Direct parent first.
  std::vector<uint64_t> GetParentIds() const;
  int GetIndexOfParentID(const uint64_t& id) const;
  Client* GetClient() const { return client; }
  // The client's connection it was made on.
  std::uint64_t GetConnection() const { return connection; }

  //==============================================================================
  // Storage information from the digest. The type names and the database
  // types stay valid, unchanged, while the object lives, as names do.
  const char* GetStorageTypeName() const override;
  int GetStorageVersion() const override;
  const VeskProtocolMessage::ObjectInfo* GetObjectInfo() const override;
  bool IsStorable() const override;
  const int* GetAssociatedDatabaseTypes() const override;
  Poco::UUID GetDatabaseUuid() const override;
  int64_t GetDatabaseRowId() const override;
  Poco::UUID GetCopiedFromDatabaseUuid() const override;
  int64_t GetCopiedFromDatabaseRowId() const override;
  int64_t WriteToDatabase(int64_t rowId, const Poco::UUID* newUuid) override;
  bool CopyFromDatabase(int64_t rowId, ChangeType changeType) override;
  // Changes the info on the instrument only; the held info follows its
  // info-changed notification.
  void SetObjectInfo(const VeskProtocolMessage::ObjectInfo& info) override;

  //==============================================================================
  // Buffers, coded streams, defaults and diagnostics: single remote calls.
  bool WriteToBuffer(std::string* out) const override;
  bool ReadFromBuffer(const std::string& buffer) override;
  bool ReadFromBufferByRpc(const std::string& buffer, bool undoable);
  // The buffer framed by its 32-bit little-endian length. When there is no
  // buffer a zero length still keeps the framing, and false says so.
  bool WriteToCodedStream(CodedStreamOutput& out) const override;
  // False, without a remote call, for a length that the stream cannot hold,
  // a short stream or a zero length (a failed write).
  bool ReadFromCodedStream(CodedStreamInput& in) override;
  bool HasDefaultSettings() const override;
  bool WriteAsDefaults() const override;
  bool RecallDefaultSettings() override;
  bool RecallDefaultSettingsByRpc(bool undoable);
  std::string DebugString() const override;

  //==============================================================================
  // Tree. The objects handed out here are not references. Each stays valid
  // while something holds it; a proxy let go of is deleted on the client
  // thread between notices, never during a listener call, so on the client
  // thread one read in a listener call stays valid for the rest of that
  // call. On other threads the client thread's next notice may let go of it
  // (and delete it after that notice): hold it with boost::intrusive_ptr at
  // once to use or keep it, or look it up through the client, which hands
  // out held references. A reference taken while it is valid keeps it, also
  // one already let go of and not yet deleted.
  // - GetParentObject: the directory's proxy of the parent, never one it
  //   no longer files (kept past a reconnect, which hears no notices, or
  //   forgotten below a changed child). A parent whose child slot lists
  //   this object is held by whatever holds that parent (its own parent's
  //   slot, the client's caches, the user); one found by id is held by this
  //   object, as long as something besides that parent's own slot holds
  //   this object (other proxies of the parent that list it, one kept past
  //   a reconnect, count as such holders only while they live). A notice
  //   that removes the parent from the tree may end it.
  // - GetMutableChildObject: held by this object's child slot until a notice
  //   removes or replaces the child or refreshes this object, or this object
  //   goes.
  Object* GetParentObject() const override;
  boost::intrusive_ptr<Object> ResolveAlias() override;
  int GetNumChildObjects() const override;
  Object* GetMutableChildObject(int index) const override;
  Object* GetMutableChildObject(const char* name) const override;
  int GetIndexOfChildObject(const Object* child) const override;
  int GetIndexOfChildObject(const char* name) const override;
  bool HasDynamicChildren() const override;
  bool CanCreateChild() const override;
  const char* GetChildStorageTypeName() const override;
  bool CanCreateType(const std::string& typeName) const override;
  int CreateChildObjectsAt(int start, int count, ChangeType changeType) override;
  bool DeleteChildObjects(int start, int count, ChangeType changeType) override;
  void RearrangeChildObjects(const std::vector<int>& order, ChangeType changeType) override;
  Object* GetChildObjectUnchecked(int index) const override;
  void DoRemoveChildObject(int start, int count, bool flag) override;
  Object* InitializeChild(int index) const;
  // Whether `child`, held by a slot of this proxy, is valid but no longer
  // the directory's proxy of its id while this one is. Under the child-list
  // lock.
  bool ForgottenByTheDirectory(const Object& child) const;
  void AddChildUnique(int index, uint64_t id);
  // A child slot of this object has taken `child` (holds its reference), or
  // lets it go; the caller holds sRemoteObjectChildListMutex.
  void Adopt(Object* child) const;
  void Orphan(Object* child) const;
  // As AddChildUnique(start + i, ids[i]) for each id in turn, in linear time.
  void AddChildrenUnique(int64_t start, const std::vector<uint64_t>& ids);
  // The id of a child slot (0 outside the slots), whether or not its object exists yet.
  uint64_t GetChildObjectId(int index) const;

  //==============================================================================
  // Reference counting: the last release unregisters the object and hands it
  // to the client for deletion on the client thread.
  void AddObjectReference() override;
  void ReleaseObjectReference() override;
  int GetObjectReferenceCount() const override;
  // Adds a reference unless the object is already on its way to deletion.
  bool TryAddObjectReference();
  // Its last reference has gone; it is deleted on the client thread.
  bool IsGoing() const;
  // Asked by the client before it deletes the object it queued: true when a
  // reference has been taken on it since (AddObjectReference). The object is
  // then not deleted and no longer going, and is queued again when its last
  // reference goes; it stays out of the directory and hears no more
  // notices, as a proxy kept past a close does.
  bool KeptByAReference();

  //==============================================================================
  // Value. The descriptor and the undo manager handed out stay valid, on
  // any thread, while the object lives: a reassignment or a refresh that
  // names another keeps the earlier ones (each distinct one once, so going
  // back to one seen before hands out the same again).
  const ParameterDescriptor* GetParameterDescriptor() const override;
  bool HasValue() const override;
  ParameterValue GetValue() const override;
  // A write is sent unless this client is sure that the instrument ends at
  // its value (or at what it makes of it) without it:
  // - while writes of it are unsettled (see writesUnsettled), when the
  //   value is the last write's, that write is not in doubt, and no other
  //   write of this proxy was under way when it was recorded;
  // - otherwise when it is the value held (the published value being told,
  //   while its listeners are), and a published value has settled a write
  //   of this proxy made since its value was last read (the proxy made, or
  //   read again: a read's value may be older or newer than published
  //   values still to be told) or may have changed unheard
  //   (ValueMayHaveChangedUnheard).
  // Either holds only for the proxy the directory files, which hears every
  // notice of its object; only while it has matched every published value
  // of its writes to its writes in order (none passed over, none let go of
  // unheard); and only while the client has made no call on the connection
  // whose changes it cannot follow (Client::ValueCall). So, once a write of
  // this proxy has been settled, with 5 held from a published value and
  // nothing unsettled, SetValue(5) sends nothing; SetValue(6) sends, and a
  // second SetValue(6) sends nothing; once a published 7 is told,
  // SetValue(6) sends again. A write sent needlessly is harmless; one left
  // unsent would be lost. No write waits for another's call (one on the
  // client thread would hold the notices back by that call's deadline):
  // while a call is under way every write is sent, and a write recorded
  // while one was is never a reason to leave another unsent, since the
  // instrument may take them in another order.
  void SetValue(const ParameterValue& value, ChangeType changeType) override;
  void SetValueByRelativeSteps(int steps, bool coarse, ChangeType changeType) override;
  void SuggestValue(const ParameterValue& value) override;
  bool IsValueEditable() const override;
  bool UndoableReadFromBuffer(const std::string& buffer) override;
  bool UndoableRecallDefaultSettings() override;
  bool CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>& targets) const override;
  std::string ConvertValueToText(const ParameterValue& value) const override;
  // The text the server gave with the value, when it gave one.
  std::optional<std::string> GetValueText() const;
  UndoManagerBase* GetUndoManager() const override;
  void SetValueInternal(ParameterValue& value, ChangeType changeType) override;
  void SetParameterValueInternal(const ParameterValue& value) override;

  //==============================================================================
  // Notification state shared by every remote object.
  void AdjustNumActiveNotifications(int delta) override;
  int GetNumActiveNotifications() const override;
  Object::Listener* GetGlobalListener() const override { return nullptr; }
  std::mutex& GetListenersMutex() const override;
  std::set<Object*>& GetObjectsWaitingForListenerCleanup() const override;

  //==============================================================================
  // Notifications, on the client thread (or, for a proxy being made, on the
  // looking-up thread before anyone else sees it).
  // A child notice applies to the child list held only when it fits it: a
  // change whose old id is the one listed at its index, a rearrangement
  // whose order is a permutation of the whole list, children added at a
  // place within the list or at its end, children removed from within it.
  // One that does not fit (a notice lost, or applied to a list read before
  // it) is not guessed at: the object reads its children again from a fresh
  // digest, and its listeners hear all of them removed and the new ones
  // added. What cannot be told apart without sequence numbers stays: a
  // removal or a rearrangement of the right shape that the digest the list
  // came from already had, heard after that digest because this thread was
  // behind, is applied again.
  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage& message) override;
  // A child notice applied to the list held as ServerMessageReceived applies
  // it; false, having changed nothing, when it does not fit. For a proxy
  // being made (not yet listening), which nobody else has seen, a changed
  // child is only listed: no proxy of it is looked up or refreshed, and no
  // listener told.
  bool ApplyChildNotice(const VeskProtocolMessage::ServerPublishMessage& message);
  // Replaces the child slots by those of a fresh digest. Nothing changes
  // when the instrument answers that the object is gone (its deletion
  // notice follows), nor when no answer comes, or a failure other than that
  // it is not there: then false, the list held being still one a notice did
  // not fit, to be read again later.
  bool ReadChildrenAgain();
  void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) override;
  // Drops the children and takes a fresh digest; a filed proxy is then filed
  // where the digest says it is. An answer that the object is not there
  // makes it invalid. Without an answer in time (a deadline, a transport
  // error, a closed connection) or with any other failure answered, for the
  // digest or for its value's descriptor, nothing changes and false comes
  // back: the instrument may well still have the object, so the proxy stays
  // valid with what it had, and a filed one is read again by the client
  // thread until it is read (Client::RefreshLater). Only a read without an
  // answer tells the client the instrument is silent. A descriptor other
  // than the one it had is told as a reassignment (its notice's fetch may
  // have had no answer).
  bool InvalidateChildrenAndRefresh();
  // The instrument's value may have changed in a way this proxy has not
  // heard or cannot weigh: a read of it is due or made, a value was
  // published that it could not take in, or what it held and wrote was
  // taken with another descriptor. Neither the value held nor the last
  // write is taken for the instrument's until a write made from here on is
  // settled (see SetValue).
  void ValueMayHaveChangedUnheard();
  // The instrument reassigned the value to descriptor `descriptorId`. When
  // that cannot be fetched for want of an answer in time (or for a failure
  // other than that the descriptor is unknown), nothing changes,
  // nobody is told and false comes back: a filed proxy reads itself again
  // later (Client::RefreshLater), and a look-up replaying the notice on a
  // proxy being made has it read again once filed. On the client thread,
  // while the instrument is known not to answer, the fetch is not made at
  // all (Client::ReassignmentOwedInstead): a filed proxy's refresh is owed
  // instead, and one the directory does not file stays as it was.
  bool ApplyDescriptorReassigned(int64_t descriptorId);
  // How often it has begun to: the client's upkeep of a child-changed notice
  // refreshes a child its parent's proxy did not.
  unsigned Refreshes() const { return refreshes; }
  // Whether published values of its writes may still come that it has not
  // matched to them (see followsItsWrites): the directory, letting go of
  // it, has the client's later proxies of the object no longer leave a write
  // unsent. Takes sValueMutex, which the directory's lock may hold.
  bool WritesUnheard() const;

protected:
  void MarkUninitialized();
  void ReplaceObjectInfo(const VeskProtocolMessage::ObjectInfo& info);
  // A path component of digits only that fits an int: an index.
  static bool ParseIndex(const std::string& component, int* index);
  VeskProtocolMessage::ObjectPath OwnPath() const;
  // The descriptor of `digest`'s value, when it has one (empty when the
  // instrument does not know it); false when no answer came in time. Without
  // the object's lock: it may ask the instrument.
  bool FetchDescriptor(const VeskProtocolMessage::GetDigestResponse& digest,
                       boost::shared_ptr<RemoteParameterDescriptor>* descriptor) const;
  // Takes in `digest`, with its value's descriptor as fetched.
  void TakeIn(const VeskProtocolMessage::GetDigestResponse& digest,
              boost::shared_ptr<RemoteParameterDescriptor> descriptor);
  boost::shared_ptr<RemoteParameterDescriptor> HeldDescriptor() const;
  // Values on their way to and from the server pass the descriptor's remapping.
  ParameterValue ToServer(const ParameterValue& value) const;
  ParameterValue FromServer(const ParameterValue& value) const;
  // Adds a reference unless there is none yet or the object is going.
  bool HoldDuringNotification();
  // The children as they are now, each made when first needed, held so that
  // they can be looked at after the child-list lock is let go.
  std::vector<boost::intrusive_ptr<Object>> HoldChildren() const;
  // Whether the parent pointer names the parent its parent ids give first,
  // as the directory files it (the one of its connection), and that is not
  // going. Under the child-list lock.
  bool NamesCurrentParent() const;
  // The child slots of `object` that hold this object. Under the child-list
  // lock.
  unsigned SlotsOf(const Object* object) const;
  // The id it listens to the server under: its own may have changed since
  // (a failed refresh leaves it 0), and the registration is taken out under
  // the id it was made with.
  uint64_t ListeningId() const;
  // A rename notice's name: applied unless the directory's step or a read
  // has brought it in already; true when it differs from the name held or
  // from the one the listeners last heard, so that each rename is heard
  // once, whichever brought the name in first.
  bool ApplyRenamed(const std::string& name);
  void ApplyValueChanged(const VeskProtocolMessage::ServerPublishMessage& message);
  // Under sValueMutex. Whether the instrument is sure to end at `value`
  // without a write of it (see SetValue), `filed` saying whether the
  // directory files this proxy; a write to be sent; a published value told.
  bool EndsAtWithoutWrite(const ParameterValue& value, bool filed) const;
  void RecordWrite(std::optional<ParameterValue> value);
  // The client a recorded write or step counts as a value call of
  // (Client::ValueCall): none for the filed proxy.
  Client* ValueCallClient() const;
  void SettleWrites(const ParameterValue& published);
  // A write's call has ended; `answered` whether it was carried out.
  void WriteEnded(bool answered);
  void ApplyDatabaseIdChanged(const VeskProtocolMessage::ServerPublishMessage& message);
  // Each false, having changed nothing, when the notice does not fit the
  // child list held (see ServerMessageReceived).
  bool ApplyChildChanged(int index, uint64_t oldId, uint64_t newId);
  bool ApplyChildAdded(int64_t start, const std::vector<uint64_t>& ids);
  bool ApplyChildRemoved(int start, int count);
  bool ApplyChildRearranged(const std::vector<int>& order);
  // Whether it listens to the server: once the directory has filed it.
  bool Listening() const;

  // Infos are equal when their wire forms are (the message has no maps).
  struct InfoLess {
    bool operator()(const VeskProtocolMessage::ObjectInfo& a,
                    const VeskProtocolMessage::ObjectInfo& b) const {
      return a.SerializeAsString() < b.SerializeAsString();
    }
  };

  Client* client;
  // The client's connection count when it was made.
  const std::uint64_t connection;
  KeptValues<std::string> names;
  std::string fullPath;
  bool storable = false;
  KeptValues<std::string> storageTypeNames;
  int storageVersion = 0;
  KeptValues<VeskProtocolMessage::ObjectInfo, InfoLess> objectInfos;
  int64_t databaseRowId = 0;
  int64_t copiedFromDatabaseRowId = 0;
  Poco::UUID copiedFromDatabaseUuid;
  KeptValues<std::string> childStorageTypeNames;
  mutable std::optional<std::string> valueText;  // a cache, filled by reads too
  boost::shared_ptr<RemoteParameterDescriptor> parameterDescriptor;
  boost::shared_ptr<RemoteUndoManager> undoManager;
  // Every descriptor and undo manager the object has held, each once, kept
  // for as long as it lives; the two above are the current ones.
  std::vector<boost::shared_ptr<RemoteParameterDescriptor>> descriptorsHeld;
  std::vector<boost::shared_ptr<RemoteUndoManager>> undoManagersHeld;
  ParameterValue cachedValue;
  // Under sValueMutex, with the five below. The writes (SetValue) and
  // relative steps whose calls are under way.
  int writesUnderWay = 0;
  // A write sent that no published value has settled yet: its value (none
  // for a relative step: only the instrument knows it), and whether no
  // other write of this proxy was under way when it was recorded. The
  // instrument applies one client's calls in the order it takes them, which
  // is the order recorded only for calls made one after the other.
  struct Write {
    std::optional<ParameterValue> value;
    bool alone = true;
    // The value may have changed unheard since it was recorded
    // (ValueMayHaveChangedUnheard): settling it says nothing of the
    // instrument's value now.
    bool overtaken = false;
  };
  // Oldest first. A published value equal to one of them settles it and
  // every write before it.
  std::deque<Write> writesUnsettled;
  // Since the last write was sent, its call failed, a published value that
  // settles no write was told (a value clipped, or another writer's), or the
  // value may have changed unheard: the instrument may not end at the last
  // write.
  bool lastWriteInDoubt = false;
  // Every published value that settled a write settled the first unsettled
  // one, and none was let go of (kWritesUnsettledKept): once one has been
  // passed over, its own published value (a step's or a clipped value,
  // unknown here) may still come, and settle a later write of that value
  // ahead of that write's own. False for good then.
  bool followsItsWrites = true;
  // A published value has settled a write of this proxy made since the
  // value held may last have been other than the instrument's (the proxy
  // made, ValueMayHaveChangedUnheard).
  bool heldSure = false;
  // A published value whose listeners are being told: what the instrument
  // has, before cachedValue takes it in.
  std::optional<ParameterValue> valueBeingTold;
  bool valueEditable = false;
  // Each ending with 0; kept as the names are.
  KeptValues<std::vector<int>> associatedDatabaseTypes{std::vector<int>{0}};
  // Guards the fields of this object but those identityMutex guards. Taken
  // under the child-list lock by a proxy being made there, never the other
  // way round (a refresh replaces the child slots before taking it); never
  // held while a listener is called or a proxy is let go of.
  mutable std::recursive_mutex mutex;
  // Guards the object id, the names, the full path, the parent ids, the id
  // it listens under, whether it listens and heardName, which the
  // client's directory reads and writes under its own lock: a leaf lock,
  // under which nothing else is taken. The name and the path are one fact
  // (the path ends with the name), so each change sets both under it.
  mutable std::mutex identityMutex;
  uint64_t listeningId = 0;
  bool listens = true;
  // The name its listeners last heard of: the one it had when a listener
  // could first be added, or the last one told (a rename notice, SetName).
  // Empty until it has a name.
  std::optional<std::string> heardName;
  // A parent found by id, held for as long as something besides that
  // parent's child slots holds this object: let go of when a release
  // (ReleaseObjectReference) or a slot that takes this object (Adopt)
  // leaves only those slots.
  // Written under the child-list lock and the count's lock, as is
  // holdsParent, which says whether it is set and is read under the count's
  // lock alone.
  mutable boost::intrusive_ptr<Object> parentHolder;
  mutable bool holdsParent = false;
  // The proxies whose child slots hold this object, once per slot that
  // holds it: more than one when two proxies of its parent list it (one kept
  // past a reconnect), or one proxy lists it in two slots (the instrument's
  // notices said so). An entry is added when a slot takes the object and
  // taken out when that slot lets go of it, so the count is exact whatever
  // the notices say. Guarded, as the parent pointer is, by
  // sRemoteObjectChildListMutex.
  mutable std::vector<const RemoteObject*> listedBy;
  mutable std::vector<ChildObject> children;
  std::vector<uint64_t> parentIds;
  unsigned referenceCount = 0;
  bool deletionPending = false;
  std::atomic<unsigned> refreshes{0};

  static std::shared_mutex sValueTextCacheMutex;
  // Guards every object's child slots and parent pointer. While it is held,
  // a child is made (directory, reference counts, and a new proxy's own
  // locks and remote calls), but no other object's own lock is taken and no
  // listener is called: a by-name look-up holds the children and reads
  // their names after letting it go. It is never taken under an object's
  // own lock.
  static std::recursive_mutex sRemoteObjectChildListMutex;
  // Guards every object's value and its writes (cachedValue and the members
  // declared with it). The innermost lock: it may be taken under any other,
  // and nothing is taken, no listener told and no call made under it.
  static std::recursive_mutex sValueMutex;
  static std::mutex sReferenceCountMutex;
  static std::mutex sListenersMutex;
  static std::set<Object*> sObjectWaitingForListenerCleanup;
  static int sNumActiveNotifications;
};

}  // namespace Orrery
