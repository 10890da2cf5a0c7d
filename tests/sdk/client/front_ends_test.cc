// The file-system, event and undo front-ends against the simulated instrument.

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteEventManager.h"
#include "API/RemoteFileSystem.h"
#include "API/RemoteUndoManager.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "support/deadlock_watchdog.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
using Simulator::Fault;
using std::chrono::milliseconds;
using Test::DeadlockWatchdog;
using Test::RunningInstrument;
using Test::WaitFor;

VPM::ServerPublishMessage UndoStatusChanged(std::int64_t id, const std::string& undoDescription) {
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  VPM::UndoStatus* status = message.mutable_undo_status_changed()->mutable_status();
  status->set_can_undo(true);
  status->set_undo_description(undoDescription);
  return message;
}

class FrontEndsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(client.Connect("front ends", "127.0.0.1", instrument->RpcPort(), ""), 0);
    files = client.GetFileSystem();
  }

  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  RemoteFileSystem* files = nullptr;
};

TEST_F(FrontEndsTest, WritesListsAndDeletesFiles) {
  // A write may take longer than an ordinary call: it has the long deadline.
  client.SetDefaultDeadline(200);
  client.SetLongDeadline(10000);
  Fault slow;
  slow.kind = Fault::Kind::kDelay;
  slow.delay = milliseconds(600);
  instrument->SetFault("WriteFile", slow);
  const std::string chunk(131072, 'x');
  EXPECT_TRUE(files->WriteFile(Poco::Path("/Updater/CurrentUpdater/a.bin"), 0, chunk));
  instrument->ClearFaults();
  EXPECT_TRUE(files->WriteFile(Poco::Path("/Updater/CurrentUpdater/a.bin"), 131072, chunk));
  EXPECT_EQ(instrument.storage.read("instrument/Updater/CurrentUpdater/a.bin"), chunk + chunk);
  // A chunk beyond the end is refused by the instrument.
  EXPECT_FALSE(files->WriteFile(Poco::Path("/Updater/CurrentUpdater/a.bin"), 1 << 20, chunk));

  client.SetDefaultDeadline(5000);
  ASSERT_TRUE(files->WriteFile(Poco::Path("/Updater/notes.txt"), 0, "n"));
  std::vector<FileNode> nodes(1);  // appended to, not cleared
  ASSERT_TRUE(files->GetFileList(Poco::Path("/Updater"), nodes, true));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[1].name, "CurrentUpdater");
  EXPECT_TRUE(nodes[1].isFolder);
  ASSERT_EQ(nodes[1].children.size(), 1u);
  EXPECT_EQ(nodes[1].children[0].name, "a.bin");
  EXPECT_EQ(nodes[2].name, "notes.txt");
  EXPECT_FALSE(nodes[2].isFolder);

  EXPECT_FALSE(files->DeleteFile(Poco::Path("/Updater"), false));  // a folder needs recursive
  EXPECT_TRUE(files->DeleteFile(Poco::Path("/Updater"), true));
  EXPECT_FALSE(files->GetFileList(Poco::Path("/Updater"), nodes, false));
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_TRUE(files->WriteGlobalSettings());
  EXPECT_TRUE(files->Synchronize());
  EXPECT_EQ(files->GetExternalRootPath().toString(Poco::Path::PATH_UNIX), "/");
  std::int64_t space = -1;
  EXPECT_TRUE(files->GetAvailableUserStorageSpace(0, &space));
  EXPECT_GE(space, 0);
  EXPECT_FALSE(files->GetAvailableUserStorageSpace(1, &space));
}

TEST_F(FrontEndsTest, TriggerSoftwareUpdateHandsBackTheInstrumentsText) {
  instrument->SetRefuseUpdate(std::string("Battery too low"));
  std::string text = "unchanged";
  EXPECT_FALSE(files->TriggerSoftwareUpdate(&text));
  EXPECT_EQ(text, "Battery too low");
  EXPECT_EQ(instrument->Observe().update_starts, 1);

  // A call that fails on the way leaves the text alone.
  instrument->SetFault("StartSystemUpdate", Fault{Fault::Kind::kErrorHeader});
  text = "unchanged";
  EXPECT_FALSE(files->TriggerSoftwareUpdate(&text));
  EXPECT_EQ(text, "unchanged");

  // Refused calls of every other kind are false, never an exception.
  instrument->SetFault("FileSystemService.WriteFile", Fault{Fault::Kind::kGarbage});
  EXPECT_FALSE(files->WriteFile(Poco::Path("/x"), 0, "x"));
}

TEST_F(FrontEndsTest, SendsEvents) {
  RemoteEventManager* events = client.GetEventManager();
  events->NoteOn(0, 60, 100);
  events->NoteOff(0, 60, 0);
  const std::uint8_t midi[] = {0x90, 60, 100};
  events->RawMidiMessage(midi, 3);
  EXPECT_EQ(instrument->Observe().note_events, 3);
}

// Records the status it sees when it is told of a change.
class StatusListener : public ChangeListener {
public:
  void ChangeListenerCallback(ChangeBroadcaster* source) override {
    auto* manager = static_cast<RemoteUndoManager*>(source);
    undoDescription = manager->GetUndoDescription();
    ++calls;
  }
  std::string undoDescription;
  std::atomic<int> calls{0};
};

TEST_F(FrontEndsTest, UndoManagersAreSharedAndKeepThePublishedStatus) {
  const std::int64_t id = Simulator::ObjectIds::kLargeIdOffset + 9;
  auto manager = RemoteUndoManager::GetRemoteUndoManager(&client, id);
  EXPECT_EQ(RemoteUndoManager::GetRemoteUndoManager(&client, id), manager);
  EXPECT_EQ(instrument->Observe().undo_calls, 1);  // one status read
  EXPECT_FALSE(manager->CanUndo());

  manager->BeginNewTransaction("Change Volume");
  EXPECT_TRUE(manager->Undo());
  EXPECT_TRUE(manager->Redo());
  EXPECT_FALSE(manager->Redo());     // nothing left to redo
  EXPECT_FALSE(manager->CanUndo());  // changes only by notification
  manager->SetDirty();
  EXPECT_TRUE(manager->IsDirty());
  EXPECT_EQ(instrument->Observe().undo_calls, 5);  // SetDirty sends nothing

  StatusListener listener;
  manager->AddChangeListener(&listener);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  VPM::UndoStatus* status = message.mutable_undo_status_changed()->mutable_status();
  status->set_can_undo(true);
  status->set_undo_description("Change Volume");
  status->set_can_redo(true);
  status->set_redo_description("Change Pan");
  ASSERT_TRUE(instrument->Publish(message));
  ASSERT_TRUE(WaitFor([&] { return listener.calls == 1; }));
  client.Close();
  EXPECT_EQ(listener.undoDescription, "Change Volume");  // kept before the listener ran
  EXPECT_TRUE(manager->CanUndo());
  EXPECT_TRUE(manager->CanRedo());
  EXPECT_EQ(manager->GetRedoDescription(), "Change Pan");
  EXPECT_FALSE(manager->IsDirty());
  manager->RemoveChangeListener(&listener);
}

// Tells when a notification for its id has been handled.
class MarkerListener : public ServerMessageListener {
public:
  void ServerMessageReceived(const VPM::ServerPublishMessage&) override { seen = true; }
  std::atomic<bool> seen{false};
};

// A change published while the first status read is on its way is newer than
// the answer, whichever reaches the client first: the manager keeps it.
TEST_F(FrontEndsTest, AStatusPublishedWhileTheFirstReadIsOnItsWayWinsOverItsAnswer) {
  const std::int64_t id = 21;
  Fault slow;
  slow.kind = Fault::Kind::kDelay;
  slow.delay = milliseconds(1000);
  instrument->SetFault("UndoService.GetStatus", slow);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  // Waited for also when an assertion below returns early.
  auto making =
      std::async(std::launch::async, [&] { return RemoteUndoManager::GetRemoteUndoManager(&client, id); });
  ASSERT_TRUE(WaitFor([&] { return instrument->Observe().undo_calls == 1; }));
  VPM::ServerPublishMessage message;
  message.set_object_id(id);
  VPM::UndoStatus* status = message.mutable_undo_status_changed()->mutable_status();
  status->set_can_undo(true);
  status->set_undo_description("Change Volume");
  status->set_is_dirty(true);
  ASSERT_TRUE(instrument->Publish(message));
  const boost::shared_ptr<RemoteUndoManager> manager = making.get();

  // Published after the change: once it is heard, the change has been too.
  MarkerListener marker;
  client.AddServerMessageListener(id + 1, &marker);
  VPM::ServerPublishMessage ping;
  ping.set_object_id(id + 1);
  ping.mutable_object_value_changed();
  ASSERT_TRUE(instrument->Publish(ping));
  ASSERT_TRUE(WaitFor([&] { return marker.seen.load(); }));
  client.RemoveServerMessageListener(id + 1, &marker);

  EXPECT_TRUE(manager->CanUndo());
  EXPECT_EQ(manager->GetUndoDescription(), "Change Volume");
  EXPECT_TRUE(manager->IsDirty());
}

TEST_F(FrontEndsTest, UndoCallsToAnInstrumentThatStopsAnsweringReturnWithinTheDeadline) {
  client.SetDefaultDeadline(300);
  instrument->SetFault("UndoService.GetStatus", Fault{});
  instrument->SetFault("UndoService.Undo", Fault{});
  instrument->SetFault("UndoService.ClearUndoHistory", Fault{});
  auto manager = RemoteUndoManager::GetRemoteUndoManager(&client, 5);
  EXPECT_FALSE(manager->CanUndo());
  EXPECT_FALSE(manager->Undo());
  manager->ClearUndoHistory();
}

TEST_F(FrontEndsTest, AnUndoManagerOfAnEarlierConnectionIsNotReused) {
  auto first = RemoteUndoManager::GetRemoteUndoManager(&client, 11);
  client.Close();
  ASSERT_EQ(client.Connect("front ends", "127.0.0.1", instrument->RpcPort(), ""), 0);
  auto second = RemoteUndoManager::GetRemoteUndoManager(&client, 11);
  EXPECT_NE(first, second);
  first.reset();  // the old one's going leaves the new one's entry alone
  EXPECT_EQ(RemoteUndoManager::GetRemoteUndoManager(&client, 11), second);
}

// Slow in its callback, so that the manager's last reference can go on
// another thread meanwhile; reads the manager after that.
class SlowStatusListener : public ChangeListener {
public:
  void ChangeListenerCallback(ChangeBroadcaster* source) override {
    entered = true;
    std::this_thread::sleep_for(milliseconds(300));
    undoDescription = static_cast<RemoteUndoManager*>(source)->GetUndoDescription();
    done = true;
  }
  std::string undoDescription;
  std::atomic<bool> entered{false}, done{false};
};

// Lets go of the manager from inside its callback, on the client thread.
class ReleasingListener : public ChangeListener {
public:
  void ChangeListenerCallback(ChangeBroadcaster*) override { held.reset(); }
  boost::shared_ptr<RemoteUndoManager> held;
};

TEST_F(FrontEndsTest, AnUndoManagerReleasedDuringItsNotificationOutlivesTheCall) {
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));

  // Released on this thread while the client thread is in its listener: it
  // goes only after the notification.
  auto manager = RemoteUndoManager::GetRemoteUndoManager(&client, 21);
  SlowStatusListener slow;
  manager->AddChangeListener(&slow);
  ASSERT_TRUE(instrument->Publish(UndoStatusChanged(21, "Change Volume")));
  ASSERT_TRUE(WaitFor([&] { return slow.entered.load(); }));
  manager.reset();
  ASSERT_TRUE(WaitFor([&] { return slow.done.load(); }));
  EXPECT_EQ(slow.undoDescription, "Change Volume");

  // Released by a listener on the client thread: the later listener is still
  // told, and the manager goes after the notification.
  manager = RemoteUndoManager::GetRemoteUndoManager(&client, 22);
  ReleasingListener releasing;
  StatusListener later;
  releasing.held = manager;
  manager->AddChangeListener(&releasing);
  manager->AddChangeListener(&later);
  manager.reset();
  ASSERT_TRUE(instrument->Publish(UndoStatusChanged(22, "Change Pan")));
  ASSERT_TRUE(WaitFor([&] { return later.calls == 1; }));
  EXPECT_EQ(later.undoDescription, "Change Pan");
}

// Stays in its callback until the test has begun to remove it, and a while
// longer, so that a removal that does not wait for the call returns during it.
class LingeringListener : public ChangeListener {
public:
  void ChangeListenerCallback(ChangeBroadcaster* source) override {
    entered = true;
    WaitFor([&] { return removing.load(); });
    std::this_thread::sleep_for(milliseconds(300));
    undoDescription = static_cast<RemoteUndoManager*>(source)->GetUndoDescription();
    finished = true;
  }
  std::string undoDescription;
  std::atomic<bool> entered{false}, removing{false}, finished{false};
};

// A change listener removed on another thread while the client thread is in
// its callback: the removal returns once the call has ended, after which the
// listener is freed and never called again.
TEST_F(FrontEndsTest, RemovingAChangeListenerWaitsForItsCallOnTheClientThread) {
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  auto manager = RemoteUndoManager::GetRemoteUndoManager(&client, 23);
  auto lingering = std::make_unique<LingeringListener>();
  StatusListener later;
  manager->AddChangeListener(lingering.get());
  manager->AddChangeListener(&later);
  DeadlockWatchdog watchdog("removing a change listener during its call");
  ASSERT_TRUE(instrument->Publish(UndoStatusChanged(23, "Change Volume")));
  ASSERT_TRUE(WaitFor([&] { return lingering->entered.load(); }));
  lingering->removing = true;
  manager->RemoveChangeListener(lingering.get());
  EXPECT_TRUE(lingering->finished);
  EXPECT_EQ(lingering->undoDescription, "Change Volume");
  lingering.reset();
  ASSERT_TRUE(WaitFor([&] { return later.calls == 1; }));
  ASSERT_TRUE(instrument->Publish(UndoStatusChanged(23, "Change Pan")));
  ASSERT_TRUE(WaitFor([&] { return later.calls == 2; }));
  EXPECT_EQ(later.undoDescription, "Change Pan");
  manager->RemoveChangeListener(&later);
}

// A thread calling the file-system, event and undo front-ends while the owner
// closes, is refused (which drops the stubs the attempt made) and connects
// again: each call ends on the connection it started on or fails, never on a
// stub that is gone.
TEST_F(FrontEndsTest, CallsDuringReconnectsEndOnTheirConnectionOrFail) {
  auto manager = RemoteUndoManager::GetRemoteUndoManager(&client, 31);
  RemoteEventManager* events = client.GetEventManager();
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::thread caller([&] {
    const std::string chunk(4096, 'x');
    while (!stop) {
      (void)files->WriteFile(Poco::Path("/Updater/CurrentUpdater/r.bin"), 0, chunk);
      events->NoteOn(0, 60, 100);
      (void)manager->Undo();
      ++calls;
    }
  });
  int connected = 0;
  for (int round = 0; round < 10; ++round) {
    client.Close();
    EXPECT_EQ(client.Connect("front ends", "127.0.0.1", instrument->RpcPort(), "No Such Product"), 1);
    if (client.Connect("front ends", "127.0.0.1", instrument->RpcPort(), "") == 0) ++connected;
  }
  const bool called = WaitFor([&] { return calls > 10; });
  stop = true;
  caller.join();
  EXPECT_TRUE(called);
  EXPECT_EQ(connected, 10);
  EXPECT_TRUE(files->WriteFile(Poco::Path("/Updater/CurrentUpdater/r.bin"), 0, "last"));
}

}  // namespace
}  // namespace Orrery
