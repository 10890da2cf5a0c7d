// The listeners: each reads what it is told about, as an application's
// listeners do, and most then act from inside their calls (Stress::Heard):
// they let go of references, close the client and connect again. These
// behaviours are named for ORRERY_STRESS_SKIP like the tables' operations.

#include <cstring>
#include <thread>

#include "identity.h"
#include "stress.h"

namespace Orrery::StressTest {

std::mt19937& ListenerRandom() {
  static std::atomic<std::uint64_t> threads{0};
  thread_local std::mt19937 random(static_cast<std::uint32_t>(Mix(gRun.seed ^ Mix(++threads))));
  return random;
}

//==============================================================================
// What listeners do in their calls.

namespace {

// Counts a listener call that may act, from before it asks whether it may:
// one that asks after the run stopped does nothing.
class Acting {
public:
  explicit Acting(std::atomic<int>& count) : count(count) { ++count; }
  ~Acting() { --count; }
  Acting(const Acting&) = delete;
  Acting& operator=(const Acting&) = delete;

private:
  std::atomic<int>& count;
};

}  // namespace

bool Stress::WaitForListenersActing(std::chrono::milliseconds bound) {
  for (const auto end = Clock::now() + bound; listenersActing.load() != 0;) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void Stress::Heard(const char* what, int closePerMille, bool early) {
  Log(what);
  ++listenerCalls;
  const Acting acting(listenersActing);
  if (!ListenersMayAct()) return;
  std::mt19937& random = ListenerRandom();
  if (On(dropInListener) && random() % 4 == 0) {
    dropBox.DropOne(random());
    features.Count(dropInListener);
  }
  if (closePerMille > 0 && On(closeInListener) && static_cast<int>(random() % 1000) < closePerMille &&
      (early || Aged()))
    CloseFromListener(what);
}

void Stress::CloseFromListener(const char* what) {
  if (!OnTestThread()) {
    // The client thread: its own close, which leaves the front-ends in place.
    Log("close in listener call on the SDK's thread");
    client.Close();
    features.Count(closeInListener);
    return;
  }
  GateHold hold(gate, FrontEndGate::kCloseOrConnect, 0ms);
  if (!hold) return Log("close in listener call: front-ends in use");
  // Asked again inside the gate, which a settle waits for.
  if (!ListenersMayAct()) return Log("close in listener call: the run settles");
  Log("close in listener call", static_cast<long long>(std::strlen(what)));
  client.Close();
  features.Count(closeInListener);
}

void Stress::ConnectFromListener() {
  const Acting acting(listenersActing);
  if (!On(connectInListener) || !ListenersMayAct()) return;
  if (!OnTestThread()) {
    // Fails on the client thread, at once.
    Log("connect in ClientClosed on the SDK's thread", Connect(ListenerRandom()()));
    return;
  }
  GateHold hold(gate, FrontEndGate::kCloseOrConnect, 0ms);
  if (!hold) return Log("connect in ClientClosed: front-ends in use");
  if (!ListenersMayAct()) return Log("connect in ClientClosed: the run settles");
  Log("connect in ClientClosed", Connect(ListenerRandom()()));
  features.Count(connectInListener);
}

//==============================================================================
void ReadClientStrings(Stress& stress, const Client& client) {
  static const int feature = stress.features.Find("client strings");
  if (!stress.On(feature)) return;
  const std::string all = client.GetName() + "/" + client.GetProductName() + "/" +
                          client.GetProductNameCode() + "/" + client.GetProductVersion() + "/" +
                          client.GetRpcEndpoint();
  Log("client strings read", static_cast<long long>(all.size()));
}

void ConnectionWatcher::ConnectedToServer(Client* client) {
  // At the end of a Connect, which may have waited long: a look-up here
  // begins now.
  NoticeTracker::Looking::Again();
  ReadClientStrings(stress, *client);
  if (stress.ListenersMayAct() && ListenerRandom()() % 4 == 0) {
    // A first look at the tree, let go of inside the call.
    const boost::intrusive_ptr<Object> root = client->GetObjectInternal(std::string("|"));
    Log("ConnectedToServer: root", root ? root->GetNumChildObjects() : -1);
  }
  stress.Heard("ConnectedToServer", 15, true);
}

void ConnectionWatcher::DisconnectedFromServer(Client* client) {
  ReadClientStrings(stress, *client);
  stress.Heard("DisconnectedFromServer", 0);
}

void ConnectionWatcher::ClientClosed(Client* client) {
  (void)client->IsClosed();
  stress.Heard("ClientClosed", 0);
  if (ListenerRandom()() % 100 < 30) stress.ConnectFromListener();
}

void MessageWatcher::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  Log("server message", message.object_id(), message.server_message_type_case());
  stress.Heard("server-message listener", 3);
}

void MarkerWatcher::ServerMessageReceived(const VPM::ServerPublishMessage& message) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    heard = std::max<std::int64_t>(heard, message.object_info_changed().info().rating());
  }
  changed.notify_all();
}

bool MarkerWatcher::WaitFor(std::int64_t number, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, bound, [&] { return heard >= number; });
}

//==============================================================================
namespace {

// On the client thread, inside an object's notice: each valid child its
// slots hold is the directory's proxy of its id (a slot's child stays
// valid for the rest of the call there, and the directory's is only
// compared). A slot may keep a child that became invalid (its refresh
// failed), which the directory then no longer files.
void CompareSlotsWithTheDirectory(Stress& stress, Object* object) {
  auto* parent = dynamic_cast<RemoteObject*>(object);
  if (OnTestThread() || parent == nullptr || parent->GetClient() != &stress.client) return;
  const Side side = MainSide(stress);
  const std::uint64_t connection = OpenConnection(stress.client);
  const int children = parent->GetNumChildObjects();
  for (int i = 0; i < children; ++i) {
    const auto* child = dynamic_cast<const RemoteObject*>(parent->GetChildObjectUnchecked(i));
    if (child == nullptr || !child->IsInitialized()) continue;
    // When the slot was filled is not known: a change above the child since
    // the run began lets the two differ (`since` 0); the quiet checks
    // compare every slot with the directory.
    Handed slot;
    slot.pointer = child;
    slot.id = static_cast<std::int64_t>(child->GetObjectID());
    slot.ofObject = true;
    slot.connection = connection;
    slot.comparable = connection != 0;
    Handed filed = slot;
    filed.pointer = stress.client.GetObjectWithoutCreating(child->GetObjectID());
    if (filed.pointer != nullptr)
      ExpectSame(side, "proxies", "a child slot's and what the directory has filed for its id", slot, filed);
  }
}

}  // namespace

void ObjectWatcher::ObjectDeleted(Object* object) {
  Log("object deleted", static_cast<long long>(object->GetObjectID()));
  stress.Heard("object listener: deleted", 0);
}

void ObjectWatcher::ObjectEnablementChanged(Object* object) {
  Log("object enablement changed", static_cast<long long>(object->GetObjectID()));
  stress.Heard("object listener: enablement", 3);
}

void ObjectWatcher::ObjectRenamed(Object* object) {
  const std::string name = object->GetName();
  Log("object renamed", static_cast<long long>(name.size()));
  stress.Heard("object listener: renamed", 3);
}

void ObjectWatcher::ObjectValueChanged(Object* object) {
  const ParameterValue value = object->GetValue();
  Log("object value changed", value.GetInt32());
  stress.Heard("object listener: value", 3);
}

void ObjectWatcher::ObjectValueDescriptorReassigned(Object* object) {
  // The object tells, so it and the descriptor it now holds are whole.
  const ParameterDescriptor* descriptor = object->GetParameterDescriptor();
  const std::string name = descriptor != nullptr ? descriptor->GetName() : "";
  Log("object descriptor reassigned", descriptor != nullptr ? descriptor->GetMaxValue() : -1,
      static_cast<long long>(name.size()));
  stress.Heard("object listener: reassigned", 3);
}

void ObjectWatcher::ObjectInfoChanged(Object* object) {
  const VPM::ObjectInfo* info = object->GetObjectInfo();
  Log("object info changed", info != nullptr ? static_cast<long long>(info->name().size()) : -1);
  stress.Heard("object listener: info", 3);
}

void ObjectWatcher::ObjectDatabaseIdChanged(Object* object) {
  Log("object database id changed", static_cast<long long>(object->GetDatabaseRowId()),
      static_cast<long long>(object->GetDatabaseUuid().toString().size()));
  stress.Heard("object listener: database id", 3);
}

void ObjectWatcher::ChildChanged(Object* object, int index, Object* child) {
  const std::string name = child != nullptr ? child->GetName() : "";
  Log("child changed", index, static_cast<long long>(name.size()));
  CompareSlotsWithTheDirectory(stress, object);
  stress.Heard("object listener: child changed", 3);
}

void ObjectWatcher::ChildAdded(Object* object, int start, int count) {
  // On the client thread a child read here stays valid for the call.
  Object* child = start < object->GetNumChildObjects() ? object->GetMutableChildObject(start) : nullptr;
  Log("child added", start,
      child != nullptr ? static_cast<long long>(std::strlen(child->GetName())) : -count);
  CompareSlotsWithTheDirectory(stress, object);
  stress.Heard("object listener: child added", 3);
}

void ObjectWatcher::ChildRemoved(Object* object, int start, int count) {
  Log("children removed", start, count);
  (void)object->GetNumChildObjects();
  stress.Heard("object listener: child removed", 3);
}

void ObjectWatcher::ChildRearranged(Object* object, const std::vector<int>& order) {
  Log("children rearranged", static_cast<long long>(order.size()), object->GetNumChildObjects());
  CompareSlotsWithTheDirectory(stress, object);
  stress.Heard("object listener: rearranged", 3);
}

//==============================================================================
void ReadDescriptor(Stress& stress, const ParameterDescriptor& descriptor, std::uint32_t pick) {
  static const int valueGroups = stress.features.Find("value groups");
  static const int taper = stress.features.Find("taper");
  static const int convert = stress.features.Find("convert");
  const std::string name = descriptor.GetName();
  const int type = descriptor.GetParameterType();
  const int32_t low = descriptor.GetMinValue();
  const int32_t high = descriptor.GetMaxValue();
  long long sum = static_cast<long long>(name.size()) + type + low + high;
  if (stress.On(valueGroups)) {
    const int32_t groups = descriptor.GetNumValueGroups();
    for (int32_t i = 0; i < groups; ++i)
      sum += static_cast<long long>(std::strlen(descriptor.GetValueGroupName(i)));
  }
  if (stress.On(taper)) {
    if (const ParameterControlTaper* kept = descriptor.GetControlTaper()) {
      float slope = 0.0f;
      sum +=
          kept->TransformControlPositionToValue(static_cast<float>(pick % 101) / 100.0f, &slope).GetInt32();
    }
  }
  if (stress.On(convert)) {
    sum += descriptor.TransformControlPositionToValue(static_cast<float>(pick % 101) / 100.0f, true, 1.0f)
               .GetInt32();
    sum += static_cast<long long>(
        descriptor.TransformValueToControlPosition(ParameterValue(int32_t(pick % 128))));
  }
  Log("descriptor read", sum);
}

void DescriptorWatcher::ParameterDescriptorChanged(const ParameterDescriptor* descriptor) {
  static const int read = stress.features.Find("read descriptor");
  if (stress.On(read)) ReadDescriptor(stress, *descriptor, ListenerRandom()());
  stress.Heard("descriptor listener: changed", 3);
}

void DescriptorWatcher::ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) {
  // Told while the descriptor is whole: a listener may read any of it.
  if (stress.On(stress.descriptorDeleted)) {
    ReadDescriptor(stress, *descriptor, ListenerRandom()());
    stress.features.Count(stress.descriptorDeleted);
  }
  stress.Heard("descriptor listener: deleted", 0);
}

void NameKeeper::ParameterDescriptorDeleted(const ParameterDescriptor* descriptor) {
  if (stress.On(stress.descriptorDeleted)) {
    // The name it handed out earlier, and what it says now.
    if (std::strcmp(name, copy.c_str()) != 0)
      stress.Problem("a descriptor's name handed out read otherwise when it was deleted",
                     "\"" + std::string(name) + "\", not \"" + copy + "\"");
    const std::string now = descriptor->GetName();
    Log("keeper: descriptor deleted", descriptor->GetParameterType(), static_cast<long long>(now.size()));
    stress.features.Count(stress.descriptorDeleted);
  }
  stress.Heard("keeper: deleted", 0);
}

void UndoWatcher::ChangeListenerCallback(ChangeBroadcaster* source) {
  if (auto* manager = dynamic_cast<UndoManagerBase*>(source)) {
    const std::string description = manager->GetUndoDescription();
    Log("undo status", manager->CanUndo(), static_cast<long long>(description.size()));
  }
  stress.Heard("change listener", 3);
}

void FeedbackWatcher::PerformanceMixerFeedbackReceived(const std::vector<uint64_t>& objectIds) {
  Log("mixer feedback", static_cast<long long>(objectIds.size()));
  stress.Heard("mixer feedback listener", 3);
}

//==============================================================================
void LibraryWatcher::SoundLibraryCollectionsAdded(SoundLibraryBase* library,
                                                  const std::map<Poco::UUID, std::string>&) {
  Heard(library, "collections added");
}

void LibraryWatcher::SoundLibraryCollectionsRemoved(SoundLibraryBase* library,
                                                    const std::map<Poco::UUID, std::string>&) {
  Heard(library, "collections removed");
}

void LibraryWatcher::SoundLibrarySoundsAdded(SoundLibraryBase* library, const SparseSet<long long>&) {
  Heard(library, "sounds added");
}

void LibraryWatcher::SoundLibrarySoundsRemoved(SoundLibraryBase* library, const SparseSet<long long>&) {
  Heard(library, "sounds removed");
}

void LibraryWatcher::SoundLibrarySoundsChanged(SoundLibraryBase* library, const SparseSet<long long>&) {
  Heard(library, "sounds changed");
}

void LibraryWatcher::SoundLibraryCollectionPreloadChanged(SoundLibraryBase* library, const Poco::UUID&,
                                                          bool) {
  Heard(library, "preload changed");
}

void LibraryWatcher::Heard(SoundLibraryBase* library, const char* what) {
  const int call = ++calls;
  Log(what, static_cast<long long>(library->GetCollectionInfos().size()), call);
  stress.Heard(fresh ? "fresh library's listener" : "sound-library listener", fresh && call == 1 ? 150 : 3,
               fresh && call == 1);
  if (fresh && call <= 2 && stress.ListenersMayAct()) {
    // Asks the library that tells, as a listener may, also after a close.
    std::vector<std::string> names;
    library->GetCollectionNames({}, names);
  }
}

void LibraryWatcher::SoundLibraryDeleted(SoundLibraryBase* library) {
  // Told from the library's destructor while it is whole.
  Log("sound library deleted", static_cast<long long>(library->GetCollectionInfos().size()));
  stress.Heard("sound-library listener: deleted", 0);
}

}  // namespace Orrery::StressTest
