// A client connected to the simulated instrument, whose sound library the
// front-end made on connecting, and a listener that writes down what the
// library tells it, as text, for the tests of the sound-library front-end.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/running_instrument.h"
#include "API/DUDClient.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteSoundLibrary.h"
#include "sound_library.h"

namespace Orrery::Test {

namespace VPM = VeskProtocolMessage;
using SoundLibraryStore = Simulator::SoundLibrary;

inline std::string Text(const SparseSet<long long>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.NumRanges(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(ids.GetRange(i).begin) + "-" + std::to_string(ids.GetRange(i).end);
  }
  return text + "]";
}

inline std::string Text(const std::map<Poco::UUID, std::string>& collections) {
  std::string text = "{";
  for (const auto& [uuid, name] : collections) {
    if (text.size() > 1) text += ",";
    text += name;
  }
  return text + "}";
}

// The UUID the instrument's bytes stand for.
inline Poco::UUID Uuid(const std::string& bytes) {
  Poco::UUID uuid;
  uuid.copyFrom(bytes.data());
  return uuid;
}

class RecordingListener : public SoundLibraryBase::Listener {
public:
  void SoundLibraryCollectionsAdded(SoundLibraryBase*, const std::map<Poco::UUID, std::string>& c) override {
    Add("collections added " + Text(c));
  }
  void SoundLibraryCollectionsRemoved(SoundLibraryBase*,
                                      const std::map<Poco::UUID, std::string>& c) override {
    Add("collections removed " + Text(c));
  }
  void SoundLibrarySoundsAdded(SoundLibraryBase*, const SparseSet<long long>& ids) override {
    Add("sounds added " + Text(ids));
  }
  void SoundLibrarySoundsRemoved(SoundLibraryBase*, const SparseSet<long long>& ids) override {
    Add("sounds removed " + Text(ids));
  }
  void SoundLibrarySoundsChanged(SoundLibraryBase*, const SparseSet<long long>& ids) override {
    Add("sounds changed " + Text(ids));
  }
  void SoundLibraryCollectionPreloadChanged(SoundLibraryBase*, const Poco::UUID&, bool preload) override {
    Add(std::string("preload ") + (preload ? "on" : "off"));
  }
  void SoundLibraryDeleted(SoundLibraryBase*) override { Add("deleted"); }

  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // Takes the events so far once `last` has come.
  std::vector<std::string> TakeUntil(const std::string& last) {
    EXPECT_TRUE(WaitFor([&] {
      const auto seen = Events();
      return !seen.empty() && seen.back() == last;
    })) << "waiting for "
        << last;
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(events);
    if (!taken.empty()) taken.pop_back();
    return taken;
  }

protected:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }

  mutable std::mutex mutex;
  std::vector<std::string> events;
};

class SoundLibraryTest : public testing::Test {
protected:
  // These tests read the requests the front-end sent.
  SoundLibraryTest() { Store().SetRecordRequests(true); }

  void Connect() { ASSERT_EQ(client.Connect("sound library", "127.0.0.1", instrument->RpcPort(), ""), 0); }

  RemoteSoundLibrary& Library() { return *static_cast<RemoteSoundLibrary*>(client.GetSoundLibrary()); }
  SoundLibraryStore& Store() { return instrument->Sounds(); }

  // Publishes a sound-library notification, then a marker (sounds added
  // [-2,-1)) whose arrival shows that the first has been handled.
  void Publish(const VPM::ServerPublishMessage& message) {
    VPM::ServerPublishMessage envelope = message;
    envelope.set_object_id(1);
    ASSERT_TRUE(instrument->Publish(envelope));
    VPM::ServerPublishMessage marker;
    marker.set_object_id(1);
    marker.mutable_sound_library_sound_added()->add_id_range(-2);
    marker.mutable_sound_library_sound_added()->add_id_range(-1);
    ASSERT_TRUE(instrument->Publish(marker));
  }
  std::vector<std::string> EventsOf(const VPM::ServerPublishMessage& message) {
    Publish(message);
    return listener.TakeUntil("sounds added [-2--1]");
  }

  RunningInstrument instrument;
  RecordingListener listener;  // outlives the client, which deletes the library
  DUDClient client;
};

}  // namespace Orrery::Test
