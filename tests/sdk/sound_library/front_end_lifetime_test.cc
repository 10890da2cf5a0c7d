// The front-ends a connection makes (the sound library and the mixer
// feedback) stay whole while the client thread closes the client under them:
// when the instrument falls silent while a caller uses them, and when one of
// their own listeners closes the client from its callback. The owner's next
// Close or Connect lets them go.
#include <atomic>
#include <thread>
#include <vector>

#include "API/RemotePerformanceMixerFeedback.h"
#include "sound_library_fixture.h"

namespace Orrery::Test {
namespace {

using Events = std::vector<std::string>;
using std::chrono::milliseconds;

TEST_F(SoundLibraryTest, FrontEndsOutliveTheClientThreadsOwnClose) {
  Connect();
  SoundLibraryBase* library = client.GetSoundLibrary();
  RemotePerformanceMixerFeedback* feedback = client.GetMixerFeedback();
  ASSERT_NE(library, nullptr);
  ASSERT_NE(feedback, nullptr);
  library->AddListener(&listener);

  // A caller keeps using both while the instrument falls silent and the
  // client thread closes the client.
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop) {
      (void)library->GetCollectionInfos();
      (void)feedback->GetLastFeedbackIds();
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  instrument->SetHeartbeat(false);
  const bool closed = WaitFor([&] { return client.IsClosed(); });
  stop = true;
  caller.join();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(listener.Events().empty());  // not deleted under the caller
  EXPECT_EQ(client.GetSoundLibrary(), library);
  EXPECT_EQ(library->GetCollectionInfos().size(), 2u);

  // The owner's next connect lets them go, on its own thread.
  instrument->SetHeartbeat(true);
  Connect();
  EXPECT_EQ(listener.Events(), Events{"deleted"});
  ASSERT_NE(client.GetSoundLibrary(), nullptr);
  EXPECT_EQ(client.GetSoundLibrary()->GetCollectionInfos().size(), 2u);
}

// Closes the client from inside its first callback, on the client thread.
class ClosingSoundListener : public RecordingListener {
public:
  explicit ClosingSoundListener(Client& client) : client(client) {}
  void SoundLibrarySoundsAdded(SoundLibraryBase*, const SparseSet<long long>&) override { client.Close(); }
  Client& client;
};

class FeedbackListener : public RemotePerformanceMixerFeedback::Listener {
public:
  explicit FeedbackListener(Client* closing = nullptr) : closing(closing) {}
  void PerformanceMixerFeedbackReceived(const std::vector<uint64_t>& objectIds) override {
    if (closing != nullptr) closing->Close();
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(objectIds);
  }
  std::vector<std::vector<uint64_t>> Received() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }

private:
  Client* closing;
  mutable std::mutex mutex;
  std::vector<std::vector<uint64_t>> received;
};

TEST_F(SoundLibraryTest, AListenerMayCloseTheClientUnderItsFrontEndsDispatch) {
  // The sound library: the listener after the closing one still hears the
  // notification, and of the deletion only when the owner closes.
  Connect();
  ClosingSoundListener closing(client);
  Library().AddListener(&closing);
  Library().AddListener(&listener);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  VPM::ServerPublishMessage added;
  added.set_object_id(1);
  added.mutable_sound_library_sound_added()->add_id_range(5);
  added.mutable_sound_library_sound_added()->add_id_range(8);
  ASSERT_TRUE(instrument->Publish(added));
  ASSERT_TRUE(WaitFor([&] { return client.IsClosed() && !listener.Events().empty(); }));
  EXPECT_EQ(listener.Events(), Events{"sounds added [5-8]"});
  client.Close();
  EXPECT_EQ(listener.Events(), (Events{"sounds added [5-8]", "deleted"}));
  EXPECT_EQ(client.GetSoundLibrary(), nullptr);

  // The mixer feedback likewise.
  Connect();
  FeedbackListener closingFeedback(&client), recording;
  client.GetMixerFeedback()->AddListener(&closingFeedback);
  client.GetMixerFeedback()->AddListener(&recording);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  VPM::ServerPublishMessage feedback;
  feedback.set_object_id(1);
  feedback.mutable_performance_mixer_feedback()->add_feedback_object_id(7);
  feedback.mutable_performance_mixer_feedback()->add_feedback_object_id(9);
  ASSERT_TRUE(instrument->Publish(feedback));
  ASSERT_TRUE(WaitFor([&] { return client.IsClosed() && !recording.Received().empty(); }));
  EXPECT_EQ(recording.Received(), (std::vector<std::vector<uint64_t>>{{7, 9}}));
  EXPECT_EQ(client.GetMixerFeedback()->GetLastFeedbackIds(), (std::vector<uint64_t>{7, 9}));
  client.Close();
  EXPECT_EQ(client.GetMixerFeedback(), nullptr);
}

}  // namespace
}  // namespace Orrery::Test
