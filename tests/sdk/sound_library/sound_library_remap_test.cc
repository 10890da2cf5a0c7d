// The asynchronous multisample remap: it returns at once, and its completion
// runs exactly once, on a transport thread, whatever becomes of the call (an
// answer, a failure result, a silent server, a shutdown, a hand-over that
// fails), freeing everything the call held.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "API/Message/SoundLibraryMessages.vrpc.h"
#include "sound_library_fixture.h"
#include "support/test_channel.h"

namespace Orrery::Test {
namespace {

using Simulator::Fault;
using std::chrono::milliseconds;

class Completion {
public:
  RemoteSoundLibrary::RemapCompletion Function() {
    return [this](bool succeeded, std::string* log) {
      std::lock_guard<std::mutex> lock(mutex);
      ++runs;
      ok = succeeded;
      logSeen = log;
      thread = std::this_thread::get_id();
      done.notify_all();
    };
  }

  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(10), [this] { return runs > 0; });
  }
  int Runs() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }

  std::mutex mutex;
  std::condition_variable done;
  int runs = 0;
  bool ok = false;
  std::string* logSeen = nullptr;
  std::thread::id thread;
};

const std::map<Poco::UUID, std::string> kSources = {{Uuid(SoundLibraryStore::MakeUuid(0, 101)), "Cello"}};
const std::set<std::string> kTargets = {"Yelt Strings"};

class SoundLibraryRemap : public SoundLibraryTest {
protected:
  void SetUp() override { Connect(); }

  void Slow(milliseconds delay) {
    Fault fault;
    fault.kind = Fault::Kind::kDelay;
    fault.delay = delay;
    instrument->SetFault("RemapMultiSampleReferences", fault);
  }
  void Silent() {
    Fault fault;
    fault.kind = Fault::Kind::kDrop;
    instrument->SetFault("RemapMultiSampleReferences", fault);
  }

  Completion completion;
  std::string log = "pre";
};

TEST_F(SoundLibraryRemap, ReturnsAtOnceAndCompletesOnceOnATransportThread) {
  Slow(milliseconds(300));
  EXPECT_EQ(Library().RemapAllMultiSampleReferencesAsync(kSources, kTargets, &log, completion.Function()), 0);
  EXPECT_EQ(completion.Runs(), 0);
  ASSERT_TRUE(completion.Wait());
  EXPECT_TRUE(completion.ok);
  EXPECT_EQ(completion.logSeen, &log);
  EXPECT_EQ(log, "Cello: Yelt Strings\n");
  EXPECT_NE(completion.thread, std::this_thread::get_id());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(completion.Runs(), 1);
}

TEST_F(SoundLibraryRemap, FailureResultLeavesTheLog) {
  Store().SetResult("RemapMultiSampleReferences", VPM::RESULT_GENERIC_FAILURE);
  Library().RemapAllMultiSampleReferencesAsync(kSources, kTargets, &log, completion.Function());
  ASSERT_TRUE(completion.Wait());
  EXPECT_FALSE(completion.ok);
  EXPECT_EQ(log, "pre");
}

// A server that never answers: the client's long deadline ends the call.
TEST_F(SoundLibraryRemap, SilentServerEndsAtTheLongDeadline) {
  Silent();
  client.SetLongDeadline(300);
  Library().RemapAllMultiSampleReferencesAsync(kSources, kTargets, &log, completion.Function());
  ASSERT_TRUE(completion.Wait());
  EXPECT_FALSE(completion.ok);
  EXPECT_EQ(log, "pre");
}

// The front-end may go before the answer comes; the call does not need it.
TEST_F(SoundLibraryRemap, CompletesAfterTheFrontEndIsGone) {
  Slow(milliseconds(300));
  Library().RemapAllMultiSampleReferencesAsync(kSources, kTargets, &log, completion.Function());
  client.Close();
  ASSERT_EQ(client.GetSoundLibrary(), nullptr);
  ASSERT_TRUE(completion.Wait());
  EXPECT_TRUE(completion.ok);
}

// A call still pending when the client goes ends with it.
TEST_F(SoundLibraryRemap, PendingCallCompletesWhenTheClientGoes) {
  auto owned = std::make_unique<DUDClient>();
  ASSERT_EQ(owned->Connect("second", "127.0.0.1", instrument->RpcPort(), ""), 0);
  Silent();
  auto* library = static_cast<RemoteSoundLibrary*>(owned->GetSoundLibrary());
  library->RemapAllMultiSampleReferencesAsync(kSources, kTargets, &log, completion.Function());
  owned.reset();
  ASSERT_TRUE(completion.Wait());
  EXPECT_FALSE(completion.ok);
  EXPECT_EQ(completion.Runs(), 1);
}

TEST_F(SoundLibraryRemap, NullLogCompletesAtOnceWithoutACall) {
  EXPECT_EQ(Library().RemapAllMultiSampleReferencesAsync(kSources, kTargets, nullptr, completion.Function()),
            0);
  EXPECT_EQ(completion.Runs(), 1);
  EXPECT_FALSE(completion.ok);
  EXPECT_TRUE(Store().Requests("RemapMultiSampleReferences").empty());
}

// A call the channel refuses before sending (as one that cannot be
// serialised): the transport will never run the completion, so it runs here.
TEST(SoundLibraryRemapHandOver, RefusedCallCompletesOnceAsFailed) {
  TestChannel channel;
  VPM::SoundLibraryService_Stub stub(&channel, false);
  std::string log = "pre";
  Completion refused;
  channel.set_reject_requests(true);
  StartRemapMultiSampleReferences(stub, VPM::RemapMultiSampleReferencesRequest(), 1000, &log,
                                  refused.Function());
  EXPECT_EQ(refused.Runs(), 1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(log, "pre");

  VPM::RemapMultiSampleReferencesResponse answer;
  answer.set_result_log("done");
  channel.set_reject_requests(false);
  channel.set_response(answer);
  Completion answered;
  StartRemapMultiSampleReferences(stub, VPM::RemapMultiSampleReferencesRequest(), 1000, &log,
                                  answered.Function());
  ASSERT_TRUE(answered.Wait());
  EXPECT_TRUE(answered.ok);
  EXPECT_EQ(log, "done");
  EXPECT_EQ(channel.last_call().deadline_ms, 1000);
}

}  // namespace
}  // namespace Orrery::Test
