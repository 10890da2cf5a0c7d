// The sound-library front-end against the simulated instrument: made on
// every connection with the instrument's collections, kept current by the
// notifications 300 to 306, and gone with the connection.
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sound_library_fixture.h"

namespace Orrery::Test {
namespace {

using Simulator::Fault;
using Simulator::SampleCollection;
using Events = std::vector<std::string>;
using std::chrono::milliseconds;

const std::string kFactory = SoundLibraryStore::MakeUuid(0, 1);
const std::string kYelt = SoundLibraryStore::MakeUuid(1, 2);

TEST_F(SoundLibraryTest, EachConnectionMakesALibraryWithTheCollections) {
  Connect();
  ASSERT_NE(client.GetSoundLibrary(), nullptr);
  const auto cache = Library().GetCollectionInfos();
  ASSERT_EQ(cache.size(), 2u);
  const auto& factory = cache.at(Uuid(kFactory));
  EXPECT_EQ(factory.name, "Factory");
  EXPECT_EQ(factory.vendorName, "Vesk");
  EXPECT_EQ(factory.storageSizeBytes, 300u << 20);
  EXPECT_EQ(factory.ramSizeBytes, 120u << 20);
  EXPECT_TRUE(factory.preload);
  EXPECT_EQ(cache.at(Uuid(kYelt)).vendorName, "Yelt");
  EXPECT_FALSE(cache.at(Uuid(kYelt)).preload);

  // Told of its deletion while it is whole: a listener may still call it.
  struct CallingBack : RecordingListener {
    void SoundLibraryDeleted(SoundLibraryBase* library) override {
      Add("deleted, size " + std::to_string(library->GetTotalZivaZevevoDataSizeBytes()));
    }
  } callingBack;
  Library().AddListener(&callingBack);
  client.Close();
  EXPECT_EQ(client.GetSoundLibrary(), nullptr);
  EXPECT_EQ(callingBack.Events(), Events{"deleted, size " + std::to_string(380u << 20)});

  // The next connection has a library of its own, loaded afresh.
  Store().SetCollections({{kYelt, "Yelt Strings", true, 1, 2}});
  Connect();
  ASSERT_EQ(Library().GetCollectionInfos().size(), 1u);
  EXPECT_TRUE(Library().GetCollectionInfos().at(Uuid(kYelt)).preload);
}

// UUIDs of another length than 16 bytes are skipped; the first entry of a
// UUID counts; byte 4 names the vendor.
TEST_F(SoundLibraryTest, InitialLoadSkipsBadEntriesAndKeepsTheFirstOfAUuid) {
  const std::string unknownVendor = SoundLibraryStore::MakeUuid(7, 3);
  Store().SetCollections({
      {kFactory, "First", false, 1, 1},
      {kFactory, "Second", true, 2, 2},
      {kYelt.substr(0, 15), "Short", false, 0, 0},
      {kYelt + "x", "Long", false, 0, 0},
      {unknownVendor, "Other", false, 0, 0},
  });
  Connect();
  const auto cache = Library().GetCollectionInfos();
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at(Uuid(kFactory)).name, "First");
  EXPECT_EQ(cache.at(Uuid(unknownVendor)).vendorName, "Unknown");
}

// A failed load leaves the cache empty and the connection standing; a
// preload flag it does not know is asked for, not assumed.
TEST_F(SoundLibraryTest, FailedInitialLoadLeavesPreloadRequestsToTheInstrument) {
  Fault drop;
  drop.kind = Fault::Kind::kDrop;
  instrument->SetFault("GetAllCollectionInfo", drop);
  // Long enough for the connect's own calls on a loaded machine, short
  // enough that the dropped load is not waited for long; the calls after it
  // are answered, and wait as long as a loaded machine takes.
  client.SetDefaultDeadline(3000);
  Connect();
  client.SetDefaultDeadline(30000);
  EXPECT_TRUE(Library().GetCollectionInfos().empty());

  EXPECT_TRUE(Library().SetCollectionPreload(Uuid(kFactory), false));
  EXPECT_EQ(Store().Requests("SetCollectionPreload").size(), 1u);
  EXPECT_FALSE(Store().Collections()[0].preload);
  // A collection the instrument does not have: its answer says so.
  EXPECT_FALSE(Library().SetCollectionPreload(Uuid(SoundLibraryStore::MakeUuid(0, 9)), true));
}

// Notifications that come while the answer is on its way know no sizes: the
// answer's entries replace theirs.
TEST_F(SoundLibraryTest, InitialAnswerReplacesWhatNotificationsCachedMeanwhile) {
  Fault slow;
  slow.kind = Fault::Kind::kDelay;
  slow.delay = milliseconds(500);
  instrument->SetFault("GetAllCollectionInfo", slow);
  std::thread connecting([this] { Connect(); });
  ASSERT_TRUE(WaitFor([&] { return Store().Requests("GetAllCollectionInfo").size() == 1; }));
  VPM::ServerPublishMessage added;
  added.set_object_id(1);
  added.mutable_sound_library_collection_added()->add_name("Early");
  added.mutable_sound_library_collection_added()->add_uuid(Uuid(kFactory).toString());
  ASSERT_TRUE(instrument->Publish(added));
  connecting.join();
  const auto cache = Library().GetCollectionInfos();
  EXPECT_EQ(cache.at(Uuid(kFactory)).name, "Factory");
  EXPECT_EQ(cache.at(Uuid(kFactory)).storageSizeBytes, 300u << 20);
  EXPECT_TRUE(cache.at(Uuid(kFactory)).preload);
}

//==============================================================================
VPM::ServerPublishMessage Sounds(int body, std::vector<long long> values) {
  VPM::ServerPublishMessage message;
  google::protobuf::RepeatedField<std::int64_t>* ids =
      body == 300   ? message.mutable_sound_library_sound_added()->mutable_id_range()
      : body == 301 ? message.mutable_sound_library_sound_removed()->mutable_id_range()
                    : message.mutable_sound_library_sound_changed()->mutable_id_range();
  for (const long long value : values) ids->Add(value);
  return message;
}

VPM::ServerPublishMessage Collections(bool added, std::vector<std::string> names,
                                      std::vector<std::string> uuids) {
  VPM::ServerPublishMessage message;
  auto fill = [&](auto* body) {
    for (const auto& name : names) body->add_name(name);
    for (const auto& uuid : uuids) body->add_uuid(uuid);
  };
  if (added) {
    fill(message.mutable_sound_library_collection_added());
  } else {
    fill(message.mutable_sound_library_collection_removed());
  }
  return message;
}

VPM::ServerPublishMessage Preload(const std::string& uuid, bool preload) {
  VPM::ServerPublishMessage message;
  message.mutable_sound_library_collection_preload_changed()->set_uuid(uuid);
  message.mutable_sound_library_collection_preload_changed()->set_preload(preload);
  return message;
}

// The cache as text: name, sizes and flag per collection, in UUID order.
std::string CacheText(const RemoteSoundLibrary& library) {
  std::string text;
  for (const auto& [uuid, info] : library.GetCollectionInfos()) {
    text += info.name + "/" + info.vendorName + "/" + std::to_string(info.storageSizeBytes) +
            (info.preload ? "/on " : "/off ");
  }
  return text;
}

// The instrument changes its collections after it has made the answer to the
// first load, and its notices come before that answer: they are newer and win.
// A flag that stayed stale would make a later request look needless.
TEST_F(SoundLibraryTest, NoticesThatOvertakeTheFirstAnswerWinOverIt) {
  Fault slow;
  slow.kind = Fault::Kind::kDelay;
  slow.delay = milliseconds(1000);
  slow.times = 1;
  instrument->SetFault("GetAllCollectionInfo", slow);
  // Waited for also when an assertion below returns early.
  auto connecting = std::async(std::launch::async, [this] { Connect(); });
  ASSERT_TRUE(WaitFor([&] { return Store().Requests("GetAllCollectionInfo").size() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));

  std::vector<SampleCollection> collections = Store().Collections();
  ASSERT_EQ(collections.size(), 2u);
  ASSERT_EQ(collections[1].uuid, kYelt);
  collections[1].preload = true;
  const std::string added = SoundLibraryStore::MakeUuid(0, 70);
  Store().SetCollections({collections[1], {added, "Added", false, 0, 0}});
  VPM::ServerPublishMessage removed = Collections(false, {"Factory"}, {Uuid(kFactory).toString()});
  VPM::ServerPublishMessage preload = Preload(kYelt, true);
  VPM::ServerPublishMessage addedNotice = Collections(true, {"Added"}, {Uuid(added).toString()});
  for (VPM::ServerPublishMessage* notice : {&removed, &preload, &addedNotice}) {
    notice->set_object_id(1);
    ASSERT_TRUE(instrument->Publish(*notice));
  }
  connecting.get();
  // Whichever came first, the notices have been handled after this.
  VPM::ServerPublishMessage viewUpdated;
  viewUpdated.mutable_sound_database_view_updated();
  Library().AddListener(&listener);
  EventsOf(viewUpdated);

  EXPECT_EQ(CacheText(Library()), "Added/Vesk/0/off Yelt Strings/Yelt/83886080/on ");
  EXPECT_TRUE(Library().SetCollectionPreload(Uuid(kYelt), false));
  EXPECT_EQ(Store().Requests("SetCollectionPreload").size(), 1u);
  EXPECT_FALSE(Store().Collections()[0].preload);
}

// One notification at a time, in this order, on one connection: what the
// listener hears and what the cache holds after it.
TEST_F(SoundLibraryTest, NotificationsReachListenersAndCache) {
  Connect();
  Library().AddListener(&listener);
  const std::string factory = "Factory/Vesk/314572800/on ";
  const std::string yelt = "Yelt Strings/Yelt/83886080/off ";
  const std::string newUuid = SoundLibraryStore::MakeUuid(1, 50);
  const std::string newText = Uuid(newUuid).toString();
  struct Case {
    std::string name;
    VPM::ServerPublishMessage message;
    Events heard;
    std::string cache;
  };
  const std::vector<Case> cases = {
      {"pairs", Sounds(300, {5, 8, 10, 12}), {"sounds added [5-8,10-12]"}, factory + yelt},
      {"odd last value", Sounds(301, {5, 8, 10}), {"sounds removed [5-8]"}, factory + yelt},
      {"reversed pair", Sounds(302, {8, 5}), {"sounds changed []"}, factory + yelt},
      {"largest id",
       Sounds(302, {LLONG_MAX - 1, LLONG_MAX}),
       {"sounds changed [9223372036854775806-9223372036854775807]"},
       factory + yelt},
      {"counts differ", Collections(true, {"A", "B"}, {newText}), {}, factory + yelt},
      {"nothing added", Collections(true, {}, {}), {"collections added {}"}, factory + yelt},
      {"text that is no UUID",
       Collections(true, {"Bad", "New"}, {"not-a-uuid", newText}),
       {"collections added {New}"},
       factory + yelt + "New/Yelt/0/off "},
      {"already cached",
       Collections(true, {"Renamed"}, {Uuid(kFactory).toString()}),
       {"collections added {Renamed}"},
       factory + yelt + "New/Yelt/0/off "},
      {"removing one not cached",
       Collections(false, {"Gone"}, {Uuid(SoundLibraryStore::MakeUuid(0, 60)).toString()}),
       {"collections removed {Gone}"},
       factory + yelt + "New/Yelt/0/off "},
      {"removing a cached one",
       Collections(false, {"New"}, {newText}),
       {"collections removed {New}"},
       factory + yelt},
      {"preload changes", Preload(kYelt, true), {"preload on"}, factory + "Yelt Strings/Yelt/83886080/on "},
      {"preload already so", Preload(kYelt, true), {}, factory + "Yelt Strings/Yelt/83886080/on "},
      {"preload of one not cached", Preload(newUuid, true), {}, factory + "Yelt Strings/Yelt/83886080/on "},
      {"preload with a short UUID",
       Preload(kFactory.substr(1), false),
       {},
       factory + "Yelt Strings/Yelt/83886080/on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventsOf(c.message), c.heard);
    EXPECT_EQ(CacheText(Library()), c.cache);
  }
  VPM::ServerPublishMessage viewUpdated;
  viewUpdated.mutable_sound_database_view_updated();
  EXPECT_EQ(EventsOf(viewUpdated), Events{});
  // Other object ids are not the library's.
  VPM::ServerPublishMessage elsewhere = Sounds(300, {1, 2});
  elsewhere.set_object_id(2);
  ASSERT_TRUE(instrument->Publish(elsewhere));
  EXPECT_EQ(EventsOf(Sounds(300, {3, 4})), Events{"sounds added [3-4]"});
}

// A change the front-end asks for comes back as the instrument's notice; only
// that changes the cache. A flag that is already so asks for nothing.
TEST_F(SoundLibraryTest, PreloadChangesFollowTheInstrument) {
  Connect();
  Library().AddListener(&listener);
  EXPECT_TRUE(Library().SetCollectionPreload(Uuid(kFactory), true));
  EXPECT_TRUE(Store().Requests("SetCollectionPreload").empty());
  EXPECT_TRUE(Library().SetCollectionPreload(Uuid(kYelt), true));
  EXPECT_EQ(Store().Requests("SetCollectionPreload").size(), 1u);
  EXPECT_EQ(listener.TakeUntil("preload on"), Events{});
  EXPECT_TRUE(Library().GetCollectionInfos().at(Uuid(kYelt)).preload);
}

// The instrument's own changes reach the listeners as its notices.
TEST_F(SoundLibraryTest, EditsOnTheInstrumentAreHeard) {
  Connect();
  Library().AddListener(&listener);
  SparseSet<long long> cello;
  cello.AddRange({2, 3});
  std::vector<std::string> tags = {"warm"};
  ASSERT_TRUE(Library().AddTag(cello, tags));
  EXPECT_EQ(listener.TakeUntil("sounds changed [2-3]"), Events{});
  ASSERT_TRUE(Library().DeleteSound(cello));
  EXPECT_EQ(listener.TakeUntil("sounds removed [2-3]"), Events{});
  Library().RemoveListener(&listener);
  client.Close();
  EXPECT_TRUE(listener.Events().empty());
}

}  // namespace
}  // namespace Orrery::Test
