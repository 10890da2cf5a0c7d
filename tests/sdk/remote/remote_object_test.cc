// Remote objects through the client's directory against the simulated
// instrument: the version read the updater makes, lazy children, the
// directory's upkeep on renames and replaced children, deferred deletion,
// the descriptor cache and reconnecting to a restarted instrument.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/ServerMessages.pb.h"
#include "API/RemotePerformanceMixerFeedback.h"
#include "Object/RemoteObject.h"
#include "Parameter/RemoteParameterDescriptor.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
namespace Ids = Simulator::ObjectIds;
using Simulator::Fault;
using Simulator::Settings;
using Test::RunningInstrument;
using Test::WaitFor;

// Path to the version leaf that most tests look up; its value reads "1.0.5" on a fresh instrument
// and "1.0.6" after RestartWithVersion.
const char kVersionPath[] = "|System Preferences|Version|Version";

// Offsets every object id by kLargeIdOffset, so the ids the client sees are large enough to show
// whether any step narrows them to 32 bits.
Settings LargeIds() {
  Settings settings;
  settings.object_id_offset = Ids::kLargeIdOffset;
  return settings;
}

// Each test gets its own instrument and a client connected to it; the instrument is declared
// first, so the client is destroyed before it.
class RemoteObjectTest : public ::testing::Test {
protected:
  RemoteObjectTest() : instrument(LargeIds()) {}

  // Waiting until the instrument counts one subscriber ensures that notices a test publishes
  // afterwards reach this client.
  void SetUp() override {
    ASSERT_EQ(client.Connect("remote objects", "127.0.0.1", instrument->RpcPort(), ""), 0);
    ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  }

  // Maps a base id to the instrument's offset id, converted to the unsigned type the client's
  // objects use.
  uint64_t Id(int64_t base) const { return static_cast<uint64_t>(instrument->Id(base)); }
  // Tests read this count before and after a step to show whether that step asked the server for a
  // digest.
  int DigestCalls() const { return instrument->Observe().digest_calls; }

  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
};

// A value that is not text gives a marker that no expected text equals, so a wrong kind of value
// fails the comparison.
std::string Text(const ParameterValue& value) {
  return value.IsString() ? value.GetString() : "(not a text)";
}

//==============================================================================
TEST_F(RemoteObjectTest, ReadsTheInstalledVersionWithOneDigestCall) {
  // Resolving the whole path costs exactly one digest call, as the check below counts.
  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(version);
  EXPECT_EQ(Text(version->GetValue()), "1.0.5");
  EXPECT_EQ(version->GetObjectID(), Id(Ids::kVersion));  // above 2^32, not narrowed
  EXPECT_STREQ(version->GetName(), "Version");
  EXPECT_EQ(version->GetFullPath(), kVersionPath);
  EXPECT_TRUE(version->HasValue());
  EXPECT_EQ(DigestCalls(), 1);

  // The same proxy by path again and by id, without asking the server.
  EXPECT_EQ(client.GetObjectInternal(std::string(kVersionPath)), version);
  // A lookup by the offset id must return the same proxy as the lookup by path, still with no
  // further digest call.
  EXPECT_EQ(client.GetObjectInternal(Id(Ids::kVersion)), version);
  EXPECT_EQ(DigestCalls(), 1);

  // The root, under "|" and the empty path alike.
  boost::intrusive_ptr<Object> root = client.GetObjectInternal("|");
  ASSERT_TRUE(root);
  EXPECT_EQ(client.GetObjectInternal(""), root);
  // A path that names no object gives no proxy.
  EXPECT_FALSE(client.GetObjectInternal("|No Such Object"));
}

TEST_F(RemoteObjectTest, AValueWithoutAResolvableDescriptorLeavesTheObjectMissing) {
  // The fault makes every GetDigest answer carry an error header, so the valued object cannot get
  // its descriptor and is not handed out.
  instrument->SetFault("ParameterDescriptorService.GetDigest", Fault{Fault::Kind::kErrorHeader});
  EXPECT_FALSE(client.GetObjectInternal(kVersionPath));
  // Objects without a value do not need one.
  EXPECT_TRUE(client.GetObjectInternal("|System Preferences|Version"));
  instrument->ClearFaults();
  // After the faults are cleared the same path resolves, so the failed lookup left nothing behind
  // that blocks it.
  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(version);
  EXPECT_EQ(Text(version->GetValue()), "1.0.5");
}

TEST_F(RemoteObjectTest, AClosedClientHandsOutNothingAndAsksNothing) {
  // Once closed, lookups by path and by id both fail without reaching the instrument, which the
  // unchanged digest count shows.
  client.Close();
  const int before = DigestCalls();
  EXPECT_FALSE(client.GetObjectInternal(kVersionPath));
  EXPECT_FALSE(client.GetObjectInternal(Id(Ids::kVersion)));
  EXPECT_EQ(DigestCalls(), before);
}

TEST_F(RemoteObjectTest, ChildrenAreMadeWhenFirstAskedFor) {
  boost::intrusive_ptr<Object> root = client.GetObjectInternal("|");
  ASSERT_TRUE(root);
  const int calls = DigestCalls();
  // The child count is known at once, but every slot stays empty and no digest is asked for until
  // a child is requested.
  ASSERT_EQ(root->GetNumChildObjects(), 3);  // System Preferences, corvalent, Programs
  for (int i = 0; i < 3; ++i) EXPECT_EQ(root->GetChildObjectUnchecked(i), nullptr);
  EXPECT_EQ(DigestCalls(), calls);

  // Asking for a child builds only that child and costs one digest call; the other slots stay
  // empty.
  Object* preferences = root->GetMutableChildObject(0);
  ASSERT_NE(preferences, nullptr);
  EXPECT_STREQ(preferences->GetName(), "System Preferences");
  EXPECT_EQ(preferences->GetParentObject(), root.get());
  EXPECT_EQ(root->GetChildObjectUnchecked(0), preferences);
  EXPECT_EQ(root->GetChildObjectUnchecked(1), nullptr);
  EXPECT_EQ(DigestCalls(), calls + 1);
  // Negative, one-past-the-end and very large indexes all give null instead of building anything.
  for (const int index : {-1, 3, 1 << 30}) EXPECT_EQ(root->GetMutableChildObject(index), nullptr) << index;
  EXPECT_EQ(root->GetIndexOfChildObject("Programs"), 2);

  // A parent found by id from a child made first.
  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(version && version->GetParentObject());
  EXPECT_STREQ(version->GetParentObject()->GetName(), "Version");
  EXPECT_EQ(version->GetParentObject()->GetParentObject(), preferences);
}

TEST_F(RemoteObjectTest, CreatesDeletesAndRearrangesChildrenOnTheInstrument) {
  boost::intrusive_ptr<Object> programs = client.GetObjectInternal("|Programs");
  ASSERT_TRUE(programs);
  // The return value is the number of children created; the first is named "Program 1" and is
  // filed under its parent's path.
  EXPECT_EQ(programs->CreateChildObjectsAt(0, 2, Object::CHANGED_BY_USER_ACTION), 2);
  ASSERT_EQ(programs->GetNumChildObjects(), 2);
  Object* first = programs->GetMutableChildObject(0);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->GetName(), "Program 1");
  EXPECT_EQ(first->GetFullPath(), "|Programs|Program 1");
  // A request for zero children creates nothing and returns zero.
  EXPECT_EQ(programs->CreateChildObjectsAt(0, 0, Object::CHANGED_INTERNALLY), 0);  // refused
  programs->RearrangeChildObjects({1, 0}, Object::CHANGED_BY_USER_ACTION);
  EXPECT_TRUE(programs->DeleteChildObjects(0, 1, Object::CHANGED_BY_USER_ACTION));
  // Deleting at an index past the last child returns false.
  EXPECT_FALSE(programs->DeleteChildObjects(5, 1, Object::CHANGED_BY_USER_ACTION));
  // A folder of fixed children refuses.
  boost::intrusive_ptr<Object> preferences = client.GetObjectInternal("|System Preferences");
  // The fixed folder creates nothing and returns zero.
  EXPECT_EQ(preferences->CreateChildObjectsAt(0, 1, Object::CHANGED_BY_USER_ACTION), 0);
}

//==============================================================================
TEST_F(RemoteObjectTest, ARenameRewritesThePathsOfTheObjectAndItsDescendants) {
  boost::intrusive_ptr<Object> preferences = client.GetObjectInternal("|System Preferences");
  boost::intrusive_ptr<Object> folder = client.GetObjectInternal("|System Preferences|Version");
  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(preferences && folder && version);

  // The rename reaches the client as a notice, so the test polls until the new path is filed
  // before checking the old paths.
  ASSERT_TRUE(instrument->RenameObject(instrument->Id(Ids::kSystemPreferences), "Preferences"));
  ASSERT_TRUE(
      WaitFor([&] { return client.GetObjectWithoutCreating("|Preferences|Version|Version") != nullptr; }));
  EXPECT_EQ(client.GetObjectWithoutCreating("|Preferences|Version|Version"), version.get());
  EXPECT_EQ(client.GetObjectWithoutCreating("|Preferences|Version"), folder.get());
  EXPECT_EQ(client.GetObjectWithoutCreating("|Preferences"), preferences.get());
  EXPECT_EQ(client.GetObjectWithoutCreating(kVersionPath), nullptr);
  EXPECT_EQ(client.GetObjectWithoutCreating("|System Preferences"), nullptr);
  EXPECT_EQ(version->GetFullPath(), "|Preferences|Version|Version");

  // After the rename, a lookup by the new path is served from the directory, with no digest call.
  const int calls = DigestCalls();
  EXPECT_EQ(client.GetObjectInternal("|Preferences|Version|Version"), version);
  EXPECT_EQ(DigestCalls(), calls);
}

TEST_F(RemoteObjectTest, AReplacedChildTakesItsDescendantsOutOfTheDirectory) {
  boost::intrusive_ptr<Object> folder = client.GetObjectInternal("|System Preferences|Version");
  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(folder && version);

  // Replacing child 0 of System Preferences must drop that child's descendants by id and by path;
  // the wait is on the id entry.
  ASSERT_TRUE(instrument->ReplaceChild(instrument->Id(Ids::kSystemPreferences), 0));
  ASSERT_TRUE(WaitFor([&] { return client.GetObjectWithoutCreating(Id(Ids::kVersion)) == nullptr; }));
  EXPECT_EQ(client.GetObjectWithoutCreating(kVersionPath), nullptr);
  // The replaced child itself stays until its own notification says more.
  EXPECT_EQ(client.GetObjectWithoutCreating(Id(Ids::kVersionFolder)), folder.get());
}

// Records the thread an object's deletion was told on.
class DeletionListener : public Object::Listener {
public:
  // Deletion may be told on the client thread, so the flag and thread id are kept under the mutex
  // and read through it.
  void ObjectDeleted(Object*) override {
    std::lock_guard<std::mutex> lock(mutex);
    thread = std::this_thread::get_id();
    deleted = true;
  }
  bool Deleted() const {
    std::lock_guard<std::mutex> lock(mutex);
    return deleted;
  }
  std::thread::id Thread() const {
    std::lock_guard<std::mutex> lock(mutex);
    return thread;
  }

private:
  mutable std::mutex mutex;
  bool deleted = false;
  std::thread::id thread;
};

// The proxy's only reference is dropped on the test thread at the end of this block.
TEST_F(RemoteObjectTest, TheLastReleaseIsDeletedOnTheClientThread) {
  DeletionListener listener;
  {
    boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
    ASSERT_TRUE(version);
    version->AddListener(&listener);
  }
  // Out of the directory at once, deleted at the client thread's next step.
  EXPECT_EQ(client.GetObjectWithoutCreating(kVersionPath), nullptr);
  ASSERT_TRUE(WaitFor([&] { return listener.Deleted(); }));
  // The deletion ran on another thread than the one that dropped the last reference.
  EXPECT_NE(listener.Thread(), std::this_thread::get_id());
  // And asked for again, a new proxy.
  boost::intrusive_ptr<Object> again = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(again);
  // A new proxy built after the deletion reads the value afresh.
  EXPECT_EQ(Text(again->GetValue()), "1.0.5");
}

TEST_F(RemoteObjectTest, AChildAndTheParentItFoundGoOnceTheChildIsReleased) {
  DeletionListener childGone, parentGone, siblingGone;
  const uint64_t folderId = Id(Ids::kVersionFolder);
  {
    boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
    ASSERT_TRUE(version);
    // The parent found by id is held by the child; once the parent's slot 0 is filled, each holds
    // the other.
    Object* folder = version->GetParentObject();  // found by id: held by the child
    ASSERT_NE(folder, nullptr);
    // Its children: the child itself, now held by the parent too, and a sibling.
    ASSERT_EQ(folder->GetMutableChildObject(0), version.get());
    Object* serial = folder->GetMutableChildObject(1);
    ASSERT_NE(serial, nullptr);
    version->AddListener(&childGone);
    folder->AddListener(&parentGone);
    serial->AddListener(&siblingGone);
    // While anything outside holds the child, the parent it handed out stays.
    boost::intrusive_ptr<Object> another = version;
    another.reset();
    EXPECT_EQ(client.GetObjectWithoutCreating(folderId), folder);
    EXPECT_EQ(version->GetParentObject(), folder);
    EXPECT_STREQ(folder->GetName(), "Version");
  }
  // Released: the parent is let go of at once, and the rest goes with it.
  EXPECT_EQ(client.GetObjectWithoutCreating(folderId), nullptr);
  ASSERT_TRUE(WaitFor([&] { return childGone.Deleted() && parentGone.Deleted() && siblingGone.Deleted(); }));
}

// Lets go of a proxy when the client closes, as an application may.
class ReleaseOnClose : public Client::ConnectionListener {
public:
  // Holds a proxy and drops it from ClientClosed, so the release happens inside Close.
  explicit ReleaseOnClose(boost::intrusive_ptr<Object> held) : held(std::move(held)) {}
  void ConnectedToServer(Client*) override {}
  void DisconnectedFromServer(Client*) override {}
  void ClientClosed(Client*) override { held.reset(); }

  boost::intrusive_ptr<Object> held;
};

// Under ThreadSanitizer: a child made under the child-list lock looks itself
// up in the directory, and a closing listener's release reaches the child-list
// lock; the two must take the locks in one order.
TEST_F(RemoteObjectTest, AReleaseWhenTheClientClosesKeepsTheChildLookUpsLockOrder) {
  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(version);
  Object* folder = version->GetParentObject();  // found by id: held by the child
  ASSERT_NE(folder, nullptr);
  ASSERT_EQ(folder->GetMutableChildObject(0), version.get());
  ReleaseOnClose listener(std::move(version));
  // Two references remain: the listener's and the parent's child slot filled just above.
  ASSERT_EQ(listener.held->GetObjectReferenceCount(), 2);  // the listener and the parent's slot
  client.AddConnectionListener(&listener);
  // Close calls ClientClosed, whose release runs while the client is closing; afterwards the
  // listener has let go of the proxy.
  client.Close();
  // Removed before it goes out of scope, so the client keeps no pointer to a local listener.
  client.RemoveConnectionListener(&listener);
  EXPECT_FALSE(listener.held);
}

// Four threads look up and drop the same proxy 200 times each, so one thread's last release races
// another's lookup.
TEST_F(RemoteObjectTest, LookUpsRacingTheLastReleaseNeverGetADyingProxy) {
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
        // A missing, uninitialised or wrong-valued proxy counts as bad, since any of these means a
        // lookup got a proxy that was being torn down.
        if (!version || !version->IsInitialized() || Text(version->GetValue()) != "1.0.5") ++bad;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad, 0);
}

//==============================================================================
TEST_F(RemoteObjectTest, FetchesUncachedDescriptorsOnceInOneCall) {
  boost::intrusive_ptr<Object> serial = client.GetObjectInternal("|System Preferences|Version|Serial Number");
  ASSERT_TRUE(serial);  // caches the serial number's descriptor
  const uint64_t version = Id(Ids::kVersionDescriptor), serialNumber = Id(Ids::kSerialNumberDescriptor);
  const uint64_t unknown = Id(299);
  std::vector<boost::shared_ptr<RemoteParameterDescriptor>> fetched;
  // The version id given twice is fetched once, the cached serial-number descriptor is skipped,
  // and the unknown id returns nothing.
  client.GetUncachedRemoteParameterDescriptors({version, version, serialNumber, unknown}, fetched);
  ASSERT_EQ(fetched.size(), 1u);  // the unknown one is answered RESULT_NO_OBJECT
  EXPECT_EQ(fetched[0]->GetDescriptorId(), version);
  EXPECT_STREQ(fetched[0]->GetName(), "Version");
  // Now cached: the proxy made next uses it.
  EXPECT_EQ(client.GetRemoteParameterDescriptor(version), fetched[0]);
  fetched.clear();
  // Asking only for an already cached id returns an empty list.
  client.GetUncachedRemoteParameterDescriptors({serialNumber}, fetched);
  EXPECT_TRUE(fetched.empty());
}

TEST_F(RemoteObjectTest, CollectsModulationTargetsWithTheirDescriptorsInOneCall) {
  boost::intrusive_ptr<Object> folder = client.GetObjectInternal("|System Preferences|Version");
  ASSERT_TRUE(folder);
  const int singleFetches = instrument->Observe().descriptor_digest_calls;
  std::vector<boost::intrusive_ptr<Object>> targets;
  // Both descriptors come in one bulk request, in child order, with no single-descriptor fetches.
  ASSERT_TRUE(folder->CollectModulationTargets(targets));
  ASSERT_EQ(targets.size(), 2u);  // Version and Serial Number
  EXPECT_STREQ(targets[0]->GetName(), "Version");
  EXPECT_EQ(Text(targets[1]->GetValue()), "SIM-0001");
  const auto observed = instrument->Observe();
  EXPECT_EQ(observed.descriptors_fetched_in_bulk,
            (std::vector<int64_t>{instrument->Id(Ids::kVersionDescriptor),
                                  instrument->Id(Ids::kSerialNumberDescriptor)}));
  EXPECT_EQ(observed.descriptor_digest_calls, singleFetches);  // none one by one

  // A registered proxy is handed out as it is; cached descriptors are not
  // fetched again.
  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  targets.clear();
  // The second collection returns the registered proxy itself, and the bulk list still has two
  // entries, so nothing was fetched again.
  ASSERT_TRUE(folder->CollectModulationTargets(targets));
  EXPECT_EQ(targets[0], version);
  EXPECT_EQ(instrument->Observe().descriptors_fetched_in_bulk.size(), 2u);
}

TEST_F(RemoteObjectTest, AProxyTheServerDeletedIsReplacedOnItsNextLookUp) {
  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(version);
  VPM::ServerPublishMessage deleted;
  deleted.set_object_id(instrument->Id(Ids::kVersion));
  deleted.mutable_object_deleted();
  // The deletion notice marks the proxy uninitialised; the test waits for that on the client
  // thread before looking up again.
  ASSERT_TRUE(instrument->Publish(deleted));
  ASSERT_TRUE(WaitFor([&] { return !version->IsInitialized(); }));
  boost::intrusive_ptr<Object> again = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(again);
  EXPECT_NE(again, version);
  // Destroying the old proxy must leave the new proxy's path and id entries in place.
  version.reset();  // the old one's going leaves the new one filed
  EXPECT_EQ(client.GetObjectWithoutCreating(kVersionPath), again.get());
  EXPECT_EQ(client.GetObjectWithoutCreating(Id(Ids::kVersion)), again.get());
}

TEST_F(RemoteObjectTest, PassesTheMixerFeedbackToItsListeners) {
  struct Listener : RemotePerformanceMixerFeedback::Listener {
    // Feedback arrives on the client thread, so the received lists are guarded by the mutex the
    // wait below also takes.
    void PerformanceMixerFeedbackReceived(const std::vector<uint64_t>& ids) override {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(ids);
    }
    std::mutex mutex;
    std::vector<std::vector<uint64_t>> received;
  } listener;
  ASSERT_NE(client.GetMixerFeedback(), nullptr);
  client.GetMixerFeedback()->AddListener(&listener);
  VPM::ServerPublishMessage message;
  message.set_object_id(1);
  message.mutable_performance_mixer_feedback()->add_feedback_object_id(7);
  message.mutable_performance_mixer_feedback()->add_feedback_object_id(9);
  ASSERT_TRUE(instrument->Publish(message));
  // A message with an emptied id list is still delivered, as an empty vector.
  message.mutable_performance_mixer_feedback()->clear_feedback_object_id();
  ASSERT_TRUE(instrument->Publish(message));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(listener.mutex);
    return listener.received.size() == 2;
  }));
  EXPECT_EQ(listener.received[0], (std::vector<uint64_t>{7, 9}));
  EXPECT_TRUE(listener.received[1].empty());
  client.GetMixerFeedback()->RemoveListener(&listener);
}

//==============================================================================
TEST_F(RemoteObjectTest, AReconnectToARestartedInstrumentReadsTheNewVersion) {
  boost::intrusive_ptr<Object> old = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(old);
  // The restart closes the client; the test waits for the close and for the instrument to serve
  // again before reconnecting.
  instrument->RestartWithVersion("1.0.6");
  ASSERT_TRUE(WaitFor([&] { return client.IsClosed(); }));
  ASSERT_TRUE(instrument->WaitUntilServing(1, std::chrono::milliseconds(10000)));
  ASSERT_EQ(client.Connect("remote objects", "127.0.0.1", instrument->RpcPort(), ""), 0);
  EXPECT_EQ(client.GetProductVersion(), "1.0.6");

  boost::intrusive_ptr<Object> version = client.GetObjectInternal(kVersionPath);
  ASSERT_TRUE(version);
  // The close emptied the directory, so the lookup builds a new proxy reading "1.0.6", while the
  // old proxy still reads "1.0.5".
  EXPECT_NE(version, old);  // the directory was emptied by the close
  EXPECT_EQ(Text(version->GetValue()), "1.0.6");
  EXPECT_EQ(Text(old->GetValue()), "1.0.5");
  // The descriptor is this connection's, registered for its notifications.
  auto* descriptor = static_cast<const RemoteParameterDescriptor*>(version->GetParameterDescriptor());
  auto* oldDescriptor = static_cast<const RemoteParameterDescriptor*>(old->GetParameterDescriptor());
  EXPECT_NE(descriptor, oldDescriptor);
  // The new descriptor carries the current connection count, so it belongs to this connection and
  // not to the one that was closed.
  EXPECT_EQ(descriptor->GetConnection(), client.GetConnectionCount());

  // The old proxy and its descriptor going take out only their own entries.
  DeletionListener listener;
  old->AddListener(&listener);
  old.reset();
  // Releasing the old proxy removes none of the new proxy's directory entries.
  EXPECT_EQ(client.GetObjectWithoutCreating(Id(Ids::kVersion)), version.get());
  ASSERT_TRUE(WaitFor([&] { return listener.Deleted(); }));
  // The descriptor cache still hands out the new descriptor after the old one has gone.
  EXPECT_EQ(client.GetRemoteParameterDescriptor(Id(Ids::kVersionDescriptor)).get(), descriptor);
}

}  // namespace
}  // namespace Orrery
