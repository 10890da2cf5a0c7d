// Remote objects' values, storage calls and the server's notifications,
// against the simulated instrument over TCP: a write is only sent and the
// cached value follows the server's notification; buffers, coded streams,
// the database and defaults are single calls; child notifications edit the
// local slots.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/Message/ObjectMessages.pb.h"
#include "API/Message/ServerMessages.pb.h"
#include "API/RemoteEventManager.h"
#include "API/RemoteUndoManager.h"
#include "API/ServiceChannel.h"
#include "Object/RemoteObject.h"
#include "Products/Common/MainLib/CommonProductClient.h"
#include "Util/UuidUtil.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

namespace VPM = VeskProtocolMessage;
namespace Ids = Simulator::ObjectIds;
using Simulator::Fault;
using Test::RunningInstrument;
using Test::WaitFor;

const char kVolumePath[] = "|System Preferences|Volume";

Fault FailOnce() {
  Fault fault;
  fault.kind = Fault::Kind::kErrorHeader;
  fault.times = 1;
  return fault;
}
const char kClockSourcePath[] = "|System Preferences|Clock Source";

// Records what an object tells its listeners, one line per callback.
class Recorder : public Object::Listener {
public:
  void ObjectDeleted(Object*) override { Add("deleted"); }
  void ObjectEnablementChanged(Object*) override { Add("enablement"); }
  void ObjectValueAboutToChange(Object*) override { Add("about to change"); }
  void ObjectValueChanged(Object* object) override { Add("value " + Text(object->GetValue())); }
  void ObjectValueDescriptorReassigned(Object*) override { Add("descriptor"); }
  void ObjectInfoChanged(Object*) override { Add("info"); }
  void ObjectDatabaseIdChanged(Object*) override { Add("database id"); }
  void ChildChanged(Object*, int index, Object* child) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("child changed " + std::to_string(index));
    changedChild = child;
  }
  void ChildAdded(Object*, int start, int count) override {
    Add("added " + std::to_string(start) + "+" + std::to_string(count));
  }
  void ChildRemoved(Object*, int start, int count) override {
    Add("removed " + std::to_string(start) + "+" + std::to_string(count));
  }
  void ChildRearranged(Object*, const std::vector<int>& order) override {
    std::string line = "rearranged";
    for (const int i : order) line += " " + std::to_string(i);
    Add(line);
  }

  static std::string Text(const ParameterValue& value) {
    if (value.IsString()) return value.GetString();
    if (value.IsNull()) return "null";
    return std::to_string(value.GetInt32());
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  bool Saw(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  Object* ChangedChild() const {
    std::lock_guard<std::mutex> lock(mutex);
    return changedChild;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
    changedChild = nullptr;
  }

private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  mutable std::mutex mutex;
  std::vector<std::string> events;
  Object* changedChild = nullptr;
};

class RemoteValuesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(client.Connect("remote values", "127.0.0.1", instrument->RpcPort(), ""), 0);
    ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  }
  void TearDown() override {
    for (auto& [object, listener] : listening) object->RemoveListener(listener);
  }

  boost::intrusive_ptr<Object> Get(const char* path, Recorder* listener = nullptr) {
    boost::intrusive_ptr<Object> object = client.GetObjectInternal(path);
    EXPECT_TRUE(object) << path;
    if (object && listener != nullptr) {
      object->AddListener(listener);
      listening.emplace_back(object, listener);
    }
    return object;
  }
  int Calls(const std::string& method) const {
    const auto calls = instrument->Observe().object_calls;
    const auto found = calls.find(method);
    return found == calls.end() ? 0 : found->second;
  }
  template <typename Request>
  Request LastRequest(const std::string& method) const {
    Request request;
    request.ParseFromString(instrument->Observe().last_object_request[method]);
    return request;
  }
  static bool ValueIs(const boost::intrusive_ptr<Object>& object, int value) {
    const ParameterValue current = object->GetValue();
    return !current.IsString() && !current.IsNull() && current.GetInt32() == value;
  }
  bool Publish(int64_t base, const std::function<void(VPM::ServerPublishMessage&)>& fill) {
    VPM::ServerPublishMessage message;
    message.set_object_id(instrument->Id(base));
    fill(message);
    return instrument->Publish(message);
  }
  // A value notice to Clock Source, published after the notices of every
  // call answered before: the instrument publishes those right after its
  // answer, before it takes the next call (here one of `object`).
  bool PublishMark(Object& object) {
    object.DebugString();
    return Publish(Ids::kClockSource,
                   [](auto& m) { m.mutable_object_value_changed()->mutable_value()->set_int_value(1); });
  }

  // The instrument says `child` of `parent` (whose base id is `parentId`)
  // changed inside: the same object in its slot, changed as a preset loaded
  // into it would be, with no notice of its own.
  bool PublishChangedInside(Object& parent, std::int64_t parentId, Object& child, std::int64_t childId) {
    const int index = parent.GetIndexOfChildObject(&child);
    return index >= 0 && Publish(parentId, [&](auto& m) {
             m.mutable_object_child_changed()->set_child_index(index);
             m.mutable_object_child_changed()->set_old_child_object_id(instrument->Id(childId));
             m.mutable_object_child_changed()->set_new_child_object_id(instrument->Id(childId));
           });
  }

  // A client of its own, connected once the instrument counts its
  // subscription beside the fixture client's: each case of a table gets a
  // connection whose proxies have followed nothing of an earlier case's
  // (a value passed over, a value call, leave it unsure for good).
  std::unique_ptr<CommonProduct::CommonProductClient> OwnClient() {
    auto own = std::make_unique<CommonProduct::CommonProductClient>();
    EXPECT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
    EXPECT_EQ(own->Connect("own", "127.0.0.1", instrument->RpcPort(), ""), 0);
    EXPECT_TRUE(WaitFor([&] { return instrument->Subscribers() == 2; }));
    return own;
  }

  // Members, so that they outlive the notifications still on their way.
  Recorder recorder, folderRecorder;
  RunningInstrument instrument;
  CommonProduct::CommonProductClient client;
  std::vector<std::pair<boost::intrusive_ptr<Object>, Recorder*>> listening;
};

//==============================================================================
TEST_F(RemoteValuesTest, ASetValueIsSentOnceAndReadOnlyAfterTheServerPublishesIt) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  ASSERT_TRUE(volume && ValueIs(volume, 100));
  // A value read may be newer than published values still to be told: a
  // write of it is sent.
  volume->SetValue(ParameterValue(100), Object::CHANGED_BY_USER_ACTION);
  EXPECT_EQ(Calls("SetValue"), 1);
  // Once a published value has settled a write, the value held is the
  // instrument's.
  volume->SetValue(ParameterValue(5), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 5); }));
  volume->SetValue(ParameterValue(5), Object::CHANGED_BY_USER_ACTION);
  EXPECT_EQ(Calls("SetValue"), 2);
  // A value set here only is not the instrument's.
  volume->SetParameterValueInternal(ParameterValue(9));
  volume->SetValue(ParameterValue(9), Object::CHANGED_BY_USER_ACTION);
  EXPECT_EQ(Calls("SetValue"), 3);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 9); }));
  volume->SetValue(ParameterValue(5), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 5); }));
  EXPECT_EQ(Calls("SetValue"), 4);

  instrument->SetPublishChanges(false);
  volume->SetValue(ParameterValue(6), Object::CHANGED_BY_SERVER);
  EXPECT_EQ(Calls("SetValue"), 5);
  const auto sent = LastRequest<VPM::SetValueRequest>("SetValue");
  EXPECT_EQ(sent.object_path().id(), instrument->Id(Ids::kVolume));
  EXPECT_EQ(sent.value().int_value(), 6);
  EXPECT_EQ(sent.change_type(), VPM::OBJECT_CHANGED_INTERNALLY);
  EXPECT_TRUE(ValueIs(volume, 5));                                      // not until the server says so
  volume->SetValue(ParameterValue(6), Object::CHANGED_BY_USER_ACTION);  // the pending value
  EXPECT_EQ(Calls("SetValue"), 5);

  // A published value other than the write's (here the write went
  // unpublished) leaves the instrument unsure to end at it: sent again.
  ASSERT_TRUE(Publish(Ids::kVolume, [](auto& m) {
    m.mutable_object_value_changed()->mutable_value()->set_int_value(7);
    m.mutable_object_value_changed()->set_value_as_text("7");
  }));
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 7); }));
  volume->SetValue(ParameterValue(6), Object::CHANGED_BY_USER_ACTION);
  EXPECT_EQ(Calls("SetValue"), 6);
  EXPECT_EQ(LastRequest<VPM::SetValueRequest>("SetValue").change_type(), VPM::OBJECT_CHANGED_BY_USER_ACTION);
  // That write is applied after whatever put it in doubt.
  volume->SetValue(ParameterValue(6), Object::CHANGED_BY_USER_ACTION);
  EXPECT_EQ(Calls("SetValue"), 6);
}

// A write of the value still pending, made while the instrument's newer value
// is told, is a write against that newer value: it is sent. And one made
// then of another value stays pending past the notice, so that a later write
// of the published value is sent as well.
TEST_F(RemoteValuesTest, AWriteMadeWhileANewerValueIsToldIsSent) {
  // Writes from the listener's call the value being told names.
  class Writer : public Object::Listener {
  public:
    Writer(bool beforeTheValue, int write) : beforeTheValue(beforeTheValue), write(write) {}
    void ObjectValueAboutToChange(Object* object) override {
      // Still the value it had: the new one is taken in after this call.
      if (std::exchange(first, false)) valueBefore = object->GetValue();
      if (beforeTheValue) Write(object);
    }
    void ObjectValueChanged(Object* object) override {
      if (!beforeTheValue) Write(object);
    }
    void ObjectDeleted(Object*) override {}
    bool Wrote() const { return wrote; }
    // Read once Wrote() is true.
    const ParameterValue& ValueBefore() const { return valueBefore; }

  private:
    void Write(Object* object) {
      if (std::exchange(once, false)) object->SetValue(ParameterValue(write), Object::CHANGED_BY_USER_ACTION);
      wrote = true;
    }
    const bool beforeTheValue;
    const int write;
    bool once = true;
    bool first = true;
    ParameterValue valueBefore;
    std::atomic<bool> wrote{false};
  };
  struct Case {
    const char* name;
    bool beforeTheValue;
    int write;  // while 6 is pending and a newer value is told
  };
  const Case cases[] = {
      {"the pending value, told it is about to change", true, 6},
      {"the pending value, told the new value", false, 6},
      {"another value, told it is about to change", true, 9},
      {"another value, told the new value", false, 9},
  };
  instrument->SetPublishChanges(false);
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  ASSERT_TRUE(volume);
  int published = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer(c.beforeTheValue, c.write);
    volume->AddListener(&writer);
    const int before = Calls("SetValue");
    const ParameterValue told = volume->GetValue();
    volume->SetValue(ParameterValue(6), Object::CHANGED_BY_USER_ACTION);
    ASSERT_EQ(Calls("SetValue"), before + 1);
    published += 2;
    ASSERT_TRUE(Publish(Ids::kVolume, [&](auto& m) {
      m.mutable_object_value_changed()->mutable_value()->set_int_value(published);
    }));
    ASSERT_TRUE(WaitFor([&] { return writer.Wrote(); }));
    volume->RemoveListener(&writer);
    EXPECT_TRUE(writer.ValueBefore() == told) << "told it is about to change with the new value in";
    EXPECT_EQ(Calls("SetValue"), before + 2);
    EXPECT_EQ(LastRequest<VPM::SetValueRequest>("SetValue").value().int_value(), c.write);
    // The instrument is to have the listener's write: the published value is
    // news to it again.
    volume->SetValue(ParameterValue(published), Object::CHANGED_BY_USER_ACTION);
    EXPECT_EQ(Calls("SetValue"), before + 3);
    // Ends what is pending, for the next case, once handled.
    ASSERT_TRUE(Publish(Ids::kVolume, [&](auto& m) {
      m.mutable_object_value_changed()->mutable_value()->set_int_value(published + 1);
    }));
    ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, published + 1); }));
  }
}

// Holds the client thread inside a listener of another object (Clock
// Source), once per Arm(), until Release(): what the instrument publishes
// meanwhile waits to be told. Counts the notices it hears, so that one
// published last says that everything before it was told.
class ClientThreadHold : public Object::Listener {
public:
  void ObjectValueChanged(Object*) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++heard;
    changed.notify_all();
    if (!std::exchange(armed, false)) return;
    ++entered;
    inside = true;
    released = false;
    changed.notify_all();
    // Bounded, so that a test that fails before releasing still ends.
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    inside = false;
  }
  void ObjectDeleted(Object*) override {}
  // The next notice heard holds the client thread.
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
    awaited = entered + 1;
  }
  // Until the client thread is held by the notice armed for.
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= awaited && inside; });
  }
  // Once it is held.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  int Heard() const {
    std::lock_guard<std::mutex> lock(mutex);
    return heard;
  }

private:
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool armed = false, inside = false, released = false;
  int heard = 0, entered = 0, awaited = 0;
};

// Removed however the test ends: the client thread let go of first.
struct Listening {
  Listening(Object* object, Object::Listener* listener, ClientThreadHold* hold = nullptr)
      : object(object), listener(listener), hold(hold) {
    object->AddListener(listener);
  }
  ~Listening() {
    if (hold != nullptr) hold->Release();
    object->RemoveListener(listener);
  }
  Object* const object;
  Object::Listener* const listener;
  ClientThreadHold* const hold;
};

// The user's last write reaches the instrument whatever order the published
// values of earlier writes are told in: the client thread is held while A,
// then B, are written (both answered), and the published A is still to be
// told when the user writes again. The instrument, the proxy and a fresh
// client end at the last write, or at what the instrument makes of it
// (Volume is clipped to 0..127).
TEST_F(RemoteValuesTest, TheLastWriteIsSentWhateverEarlierValueIsStillTold) {
  enum class When { kAboutToChange, kChanged, kBetween };
  // Writes once, from the call of the first value told after Arm().
  class Writer : public Object::Listener {
  public:
    explicit Writer(When when, int write) : when(when), write(write) {}
    void ObjectValueAboutToChange(Object* object) override {
      if (when == When::kAboutToChange) Write(object);
    }
    void ObjectValueChanged(Object* object) override {
      if (when == When::kChanged) Write(object);
    }
    void ObjectDeleted(Object*) override {}
    void Arm() { armed = true; }
    bool Wrote() const { return wrote; }

  private:
    void Write(Object* object) {
      if (!armed.exchange(false)) return;
      object->SetValue(ParameterValue(write), Object::CHANGED_BY_USER_ACTION);
      wrote = true;
    }
    const When when;
    const int write;
    std::atomic<bool> armed{false}, wrote{false};
  };
  enum class B { kValue, kSteps, kNone };  // how B is written, if at all
  struct Road {
    const char* name;
    int a;
    B bKind;
    int b;
    When when;  // of the first value told, A's; kBetween: after its listeners, B not yet heard
    int write;
    int end;    // what the instrument ends at
    int calls;  // SetValue calls: A, B (a value) and the last write unless it is sure to come
  };
  const Road roads[] = {
      // With A alone, the value held before A is a change again while A is
      // told.
      {"the value held before, told A alone is about to change", 30, B::kNone, 0, When::kAboutToChange, 10,
       10, 2},
      {"A again, told A is about to change", 30, B::kValue, 40, When::kAboutToChange, 30, 30, 3},
      {"A again, told A", 30, B::kValue, 40, When::kChanged, 30, 30, 3},
      {"A again, after A was told and before B is heard", 30, B::kValue, 40, When::kBetween, 30, 30, 3},
      {"200 (told 127) again, told 127", 200, B::kValue, 60, When::kChanged, 200, 127, 3},
      {"127, told 127 is about to change", 200, B::kValue, 60, When::kAboutToChange, 127, 127, 3},
      {"127, after 127 was told and before 60 is heard", 200, B::kValue, 60, When::kBetween, 127, 127, 3},
      {"A again, told A, B a step up", 30, B::kSteps, 1, When::kChanged, 30, 30, 2},
      // Controls: B is sent and applied last without a write of it again;
      // another value is sent.
      {"B again, told A", 30, B::kValue, 40, When::kChanged, 40, 40, 2},
      {"another value, told A", 30, B::kValue, 40, When::kChanged, 50, 50, 3},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const auto own = OwnClient();
    boost::intrusive_ptr<Object> volume = own->GetObjectInternal(kVolumePath);
    boost::intrusive_ptr<Object> clock = own->GetObjectInternal(kClockSourcePath);
    ASSERT_TRUE(volume && clock);
    ClientThreadHold hold;
    const Listening holding(clock.get(), &hold, &hold);
    // Holds the client thread when armed, and once heard says that
    // everything published before it was told.
    int marks = 0;
    auto mark = [&] {
      ++marks;
      return PublishMark(*volume);
    };
    auto quiet = [&] { return mark() && WaitFor([&] { return hold.Heard() == marks; }); };
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(quiet());
    ASSERT_TRUE(ValueIs(volume, 10));
    const int before = Calls("SetValue");
    Writer writer(road.when, road.write);
    const Listening writing(volume.get(), &writer);

    hold.Arm();
    ASSERT_TRUE(mark());
    ASSERT_TRUE(hold.WaitInside());
    volume->SetValue(ParameterValue(road.a), Object::CHANGED_BY_USER_ACTION);
    // Between A and B: the client thread is held again once A was told.
    if (road.when == When::kBetween) {
      ASSERT_TRUE(mark());
    }
    if (road.bKind == B::kSteps)
      volume->SetValueByRelativeSteps(road.b, false, Object::CHANGED_BY_USER_ACTION);
    if (road.bKind == B::kValue) volume->SetValue(ParameterValue(road.b), Object::CHANGED_BY_USER_ACTION);
    EXPECT_EQ(Calls("SetValue"), before + (road.bKind == B::kValue ? 2 : 1));
    if (road.when == When::kBetween) {
      hold.Arm();
      hold.Release();
      ASSERT_TRUE(hold.WaitInside());
      volume->SetValue(ParameterValue(road.write), Object::CHANGED_BY_USER_ACTION);
    } else {
      writer.Arm();
      hold.Release();
      ASSERT_TRUE(WaitFor([&] { return writer.Wrote(); }));
    }
    if (road.when == When::kBetween) hold.Release();
    ASSERT_TRUE(quiet());

    EXPECT_EQ(Calls("SetValue"), before + road.calls);
    EXPECT_TRUE(ValueIs(volume, road.end)) << "the proxy: " << Recorder::Text(volume->GetValue());
    CommonProduct::CommonProductClient fresh;
    ASSERT_EQ(fresh.Connect("fresh", "127.0.0.1", instrument->RpcPort(), ""), 0);
    const boost::intrusive_ptr<Object> theInstruments = fresh.GetObjectInternal(kVolumePath);
    ASSERT_TRUE(theInstruments);
    EXPECT_TRUE(ValueIs(theInstruments, road.end))
        << "the instrument: " << Recorder::Text(theInstruments->GetValue());
  }
}

// A published value that equals a later write may come from an earlier one
// (200 told as 127): the writes after that earlier one are still to come, so
// a write of a value told in between is sent, also by a proxy that was sure
// of the value it held before. Written 200, 60 and 127 while the client
// thread is held, then 60 again while the instrument's 60 is told.
TEST_F(RemoteValuesTest, AWriteOfAValueToldBeforeAnEarlierWritesEqualValueIsSent) {
  class Writer : public Object::Listener {
  public:
    void ObjectValueChanged(Object* object) override {
      const ParameterValue told = object->GetValue();
      if (told.IsNull() || told.IsString() || told.GetInt32() != 60 || !armed.exchange(false)) return;
      object->SetValue(ParameterValue(60), Object::CHANGED_BY_USER_ACTION);
      wrote = true;
    }
    void ObjectDeleted(Object*) override {}
    std::atomic<bool> armed{false}, wrote{false};
  } writer;
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(volume && clock);
  volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 10); }));
  ClientThreadHold hold;
  const Listening holding(clock.get(), &hold, &hold);
  const Listening writing(volume.get(), &writer);
  hold.Arm();
  ASSERT_TRUE(PublishMark(*volume));
  ASSERT_TRUE(hold.WaitInside());
  for (const int value : {200, 60, 127})
    volume->SetValue(ParameterValue(value), Object::CHANGED_BY_USER_ACTION);
  writer.armed = true;
  hold.Release();
  ASSERT_TRUE(WaitFor([&] { return writer.wrote.load(); }));
  ASSERT_TRUE(PublishMark(*volume));
  ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 2; }));
  EXPECT_TRUE(ValueIs(volume, 60)) << "the proxy: " << Recorder::Text(volume->GetValue());
  CommonProduct::CommonProductClient fresh;
  ASSERT_EQ(fresh.Connect("fresh", "127.0.0.1", instrument->RpcPort(), ""), 0);
  const boost::intrusive_ptr<Object> theInstruments = fresh.GetObjectInternal(kVolumePath);
  ASSERT_TRUE(theInstruments);
  EXPECT_TRUE(ValueIs(theInstruments, 60))
      << "the instrument: " << Recorder::Text(theInstruments->GetValue());
}

// Set by the gate's hook once the watched thread's call has passed it.
std::atomic<std::thread::id> gWatchedCaller{};
std::atomic<bool> gWatchedCallPassed{false};
void NoteWatchedCaller() {
  if (std::this_thread::get_id() == gWatchedCaller.load()) gWatchedCallPassed = true;
}

// A write on the client thread, from a listener, does not wait for another
// thread's write call to the same object: that call may take its whole
// deadline (here the instrument never answers it), and the notices would
// wait meanwhile, a deadline for each write waited for. The other call's
// deadline is longer than the test waits for the listener's write, which
// writes the same value: sent all the same, since the call under way may
// fail (here it does).
TEST_F(RemoteValuesTest, AWriteOnTheClientThreadDoesNotWaitForAnotherThreadsWriteCall) {
  gWatchedCallPassed = false;
  client.SetDefaultDeadline(15000);
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(volume && clock);
  class Writer : public Object::Listener {
  public:
    explicit Writer(Object* volume) : volume(volume) {}
    void ObjectValueChanged(Object*) override {
      if (!armed.exchange(false)) return;
      volume->SetValue(ParameterValue(50), Object::CHANGED_BY_USER_ACTION);
      wrote = true;
    }
    void ObjectDeleted(Object*) override {}
    Object* const volume;
    std::atomic<bool> armed{false}, wrote{false};
  } writer(volume.get());
  const Listening writing(clock.get(), &writer);
  Fault drop;
  drop.kind = Fault::Kind::kDrop;
  drop.times = 1;
  instrument->SetFault("SetValue", drop);
  struct Hook {
    Hook() { GatedChannel::afterPassingGate = &NoteWatchedCaller; }
    ~Hook() { GatedChannel::afterPassingGate = nullptr; }
  } hook;
  std::atomic<bool> callEnded{false};
  std::thread other([&] {
    gWatchedCaller = std::this_thread::get_id();
    volume->SetValue(ParameterValue(50), Object::CHANGED_BY_USER_ACTION);
    callEnded = true;
  });
  const bool passed = WaitFor([] { return gWatchedCallPassed.load(); });
  writer.armed = true;
  const bool published = Publish(Ids::kClockSource, [](auto& m) {
    m.mutable_object_value_changed()->mutable_value()->set_int_value(1);
  });
  const bool wrote = WaitFor([&] { return writer.wrote.load(); });
  const bool duringTheOtherCall = !callEnded;
  other.join();
  ASSERT_TRUE(passed && published);
  EXPECT_TRUE(wrote && duringTheOtherCall);
  EXPECT_TRUE(WaitFor([&] { return ValueIs(volume, 50); })) << Recorder::Text(volume->GetValue());
}

// A write whose call failed may not have reached the instrument: the same
// write again is sent, also once a published value has settled a write made
// before it (the client thread is held until the failure).
TEST_F(RemoteValuesTest, AWriteWhoseCallFailedIsSentAgain) {
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "after an earlier write" : "alone");
    // A client of its own: the case before leaves its proxy unsure for good.
    const auto own = OwnClient();
    const boost::intrusive_ptr<Object> volume = own->GetObjectInternal(kVolumePath);
    const boost::intrusive_ptr<Object> clock = own->GetObjectInternal(kClockSourcePath);
    ASSERT_TRUE(volume && clock);
    ClientThreadHold hold;
    const Listening holding(clock.get(), &hold, &hold);
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(PublishMark(*volume));
    ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 1; }));
    ASSERT_TRUE(ValueIs(volume, 10));
    const int sure = Calls("SetValue");
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_EQ(Calls("SetValue"), sure);
    if (earlier) {
      hold.Arm();
      ASSERT_TRUE(PublishMark(*volume));
      ASSERT_TRUE(hold.WaitInside());
      volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
    }
    instrument->SetFault("SetValue", FailOnce());  // answered with an error, not carried out
    volume->SetValue(ParameterValue(50), Object::CHANGED_BY_USER_ACTION);
    if (earlier) {
      hold.Release();
      ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 30); }));
    }
    volume->SetValue(ParameterValue(50), Object::CHANGED_BY_USER_ACTION);
    EXPECT_TRUE(WaitFor([&] { return ValueIs(volume, 50); })) << Recorder::Text(volume->GetValue());
  }
}

// Holds the watched thread's call once it has passed the connection's gate,
// until let go of: a call made after it on another thread reaches the
// instrument first.
std::atomic<bool> gLetWatchedCallGo{false};
void HoldWatchedCaller() {
  if (std::this_thread::get_id() != gWatchedCaller.load()) return;
  gWatchedCallPassed = true;
  // Bounded, so that a test that fails before letting it go still ends.
  for (int i = 0; i < 6000 && !gLetWatchedCallGo; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Of two writes under way at once, the instrument may take the one recorded
// last first: a write of that value again is sent. 40 is written on another
// thread and held past the gate while 20 is written and carried out; once
// 40 is carried out too, 20 is written again, with the client thread held
// so that neither published value is told before.
TEST_F(RemoteValuesTest, AWriteRecordedWhileAnotherWasUnderWayMayNotBeTheLastTaken) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(volume && clock);
  volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 10); }));
  ClientThreadHold hold;
  const Listening holding(clock.get(), &hold, &hold);
  hold.Arm();
  ASSERT_TRUE(PublishMark(*volume));
  ASSERT_TRUE(hold.WaitInside());
  gWatchedCallPassed = false;
  gLetWatchedCallGo = false;
  struct Hook {
    Hook() { GatedChannel::afterPassingGate = &HoldWatchedCaller; }
    ~Hook() {
      gLetWatchedCallGo = true;
      GatedChannel::afterPassingGate = nullptr;
    }
  };
  std::thread other;
  {
    const Hook hook;
    other = std::thread([&] {
      gWatchedCaller = std::this_thread::get_id();
      volume->SetValue(ParameterValue(40), Object::CHANGED_BY_USER_ACTION);
    });
    ASSERT_TRUE(WaitFor([] { return gWatchedCallPassed.load(); }));
    volume->SetValue(ParameterValue(20), Object::CHANGED_BY_USER_ACTION);
  }
  other.join();
  gWatchedCaller = std::thread::id();
  const int before = Calls("SetValue");
  ASSERT_EQ(before, 3);
  volume->SetValue(ParameterValue(20), Object::CHANGED_BY_USER_ACTION);
  EXPECT_EQ(Calls("SetValue"), before + 1);
  hold.Release();
  ASSERT_TRUE(PublishMark(*volume));
  ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 2; }));
  EXPECT_TRUE(ValueIs(volume, 20)) << "the proxy: " << Recorder::Text(volume->GetValue());
}

// A write made while a relative step's call is under way is weighed with
// the step, whose value only the instrument knows: sent. So is one made while
// a recall of the defaults is under way, which may change the value too. The
// instrument carries the call out at once and answers it two seconds later;
// the write comes in between, with the client thread held so that the
// call's value is not told before.
TEST_F(RemoteValuesTest, AWriteMadeWhileAStepIsUnderWayIsSent) {
  struct Case {
    const char* method;
    std::function<void(Object&)> call;
  };
  const Case cases[] = {
      {"SetValueByRelativeSteps",
       [](Object& volume) { volume.SetValueByRelativeSteps(1, false, Object::CHANGED_BY_USER_ACTION); }},
      {"RecallDefaultSettings", [](Object& volume) { EXPECT_TRUE(volume.RecallDefaultSettings()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const auto own = OwnClient();
    const boost::intrusive_ptr<Object> volume = own->GetObjectInternal(kVolumePath);
    const boost::intrusive_ptr<Object> clock = own->GetObjectInternal(kClockSourcePath);
    ASSERT_TRUE(volume && clock);
    ClientThreadHold hold;
    const Listening holding(clock.get(), &hold, &hold);
    volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(PublishMark(*volume));
    ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 1; }));
    const int sure = Calls("SetValue");
    volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
    ASSERT_EQ(Calls("SetValue"), sure);
    hold.Arm();
    ASSERT_TRUE(PublishMark(*volume));
    ASSERT_TRUE(hold.WaitInside());
    Fault late;
    late.kind = Fault::Kind::kDelay;
    late.delay = std::chrono::milliseconds(2000);
    late.times = 1;
    instrument->SetFault(c.method, late);
    const int calls = Calls(c.method);
    std::thread calling([&] { c.call(*volume); });
    const bool taken = WaitFor([&] { return Calls(c.method) == calls + 1; });
    volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
    const int sent = Calls("SetValue") - sure;
    calling.join();
    hold.Release();
    ASSERT_TRUE(taken);
    EXPECT_EQ(sent, 1);
    ASSERT_TRUE(PublishMark(*volume));
    ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 3; }));
    EXPECT_TRUE(ValueIs(volume, 30)) << "the proxy: " << Recorder::Text(volume->GetValue());
  }
}

// Writes on several threads at once, then one more: the instrument ends at
// the last write, whichever of the values before are still to be told. In
// every other round the client thread is held until the last write was
// made, so that nothing published is told before it.
TEST_F(RemoteValuesTest, AfterWritesOnSeveralThreadsTheLastWriteIsTheInstruments) {
  constexpr int kRounds = 200, kThreads = 4, kWrites = 3;
  const int values[] = {10, 20, 30};
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(volume && clock);
  ClientThreadHold heard;
  const Listening listening(clock.get(), &heard, &heard);
  int marks = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool held = round % 2 == 1;
    if (held) {
      heard.Arm();
      ++marks;
      ASSERT_TRUE(PublishMark(*volume));
      ASSERT_TRUE(heard.WaitInside());
    }
    std::vector<std::vector<int>> writes(kThreads);
    for (auto& thread : writes) {
      for (int i = 0; i < kWrites; ++i) thread.push_back(values[random() % 3]);
    }
    std::vector<std::thread> threads;
    for (const auto& thread : writes) {
      threads.emplace_back([&volume, &thread] {
        for (const int value : thread)
          volume->SetValue(ParameterValue(value), Object::CHANGED_BY_USER_ACTION);
      });
    }
    for (std::thread& thread : threads) thread.join();
    const int last = values[random() % 3];
    volume->SetValue(ParameterValue(last), Object::CHANGED_BY_USER_ACTION);
    if (held) heard.Release();
    // Everything published before the mark has been told once it is heard:
    // the proxy then holds what the instrument has.
    ++marks;
    ASSERT_TRUE(PublishMark(*volume));
    ASSERT_TRUE(WaitFor([&] { return heard.Heard() == marks; }));
    ASSERT_TRUE(ValueIs(volume, last)) << "round " << round << ": " << Recorder::Text(volume->GetValue());
  }
}

// A Universal Real Time Master Volume message setting 100 (its most
// significant byte), which the simulated instrument takes for Volume.
const std::uint8_t kMasterVolume100[] = {0xF0, 0x7F, 0x7F, 0x04, 0x01, 0x00, 100, 0xF7};

// The user's write after a call of this client that may change the value
// without writing it is sent: the proxy still holds what it had before the
// call, as the change is told only after the write (the client thread is
// held meanwhile). Written again: the value held, or that of the write made
// just before the call. The proxy's own read from a buffer, recall and copy,
// its parent's recall, and a master volume message (a raw MIDI message)
// bring Volume from 10 to 100; the instrument, as simulated, leaves it as it
// is on an undo, a redo or a suggestion, so that those show only in the
// writes sent.
TEST_F(RemoteValuesTest, AWriteAfterACallThatMayChangeTheValueIsSent) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  ASSERT_TRUE(volume && ValueIs(volume, 100));
  const std::int64_t row = volume->WriteToDatabase(0, nullptr);  // holding 100
  std::string buffer;
  ASSERT_TRUE(row > 0 && volume->WriteToBuffer(&buffer));
  // What a case's call is made on: the case's own client and its proxies.
  struct On {
    Client& client;
    Object& volume;
    Object& preferences;
    UndoManagerBase& undo;
  };
  struct Case {
    const char* name;
    std::function<void(On&)> call;
    bool toDefault;  // the instrument has 100 after it
  };
  const Case cases[] = {
      {"its read from a buffer", [&](On& on) { EXPECT_TRUE(on.volume.ReadFromBuffer(buffer)); }, true},
      {"its recall", [](On& on) { EXPECT_TRUE(on.volume.RecallDefaultSettings()); }, true},
      {"its copy", [&](On& on) { EXPECT_TRUE(on.volume.CopyFromDatabase(row, Object::CHANGED_BY_USER_ACTION)); },
       true},
      {"its parent's recall", [](On& on) { EXPECT_TRUE(on.preferences.RecallDefaultSettings()); }, true},
      {"an undo", [](On& on) { on.undo.Undo(); }, false},
      {"a redo", [](On& on) { on.undo.Redo(); }, false},
      {"a suggestion", [](On& on) { on.volume.SuggestValue(ParameterValue(100)); }, false},
      {"a raw MIDI message", [](On& on) { on.client.GetEventManager()->RawMidiMessage(kMasterVolume100, 8); },
       true},
  };
  volume.reset();
  for (const Case& c : cases) {
    for (const bool again : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (again ? ", the last write again" : ", the value held"));
      const auto own = OwnClient();
      const boost::intrusive_ptr<Object> ownVolume = own->GetObjectInternal(kVolumePath);
      const boost::intrusive_ptr<Object> preferences = own->GetObjectInternal("|System Preferences");
      const boost::intrusive_ptr<Object> clock = own->GetObjectInternal(kClockSourcePath);
      const boost::shared_ptr<RemoteUndoManager> undo = RemoteUndoManager::GetRemoteUndoManager(own.get(), 7);
      ASSERT_TRUE(ownVolume && preferences && clock && undo);
      ClientThreadHold hold;
      const Listening holding(clock.get(), &hold, &hold);
      int marks = 0;
      auto mark = [&] {
        ++marks;
        return PublishMark(*ownVolume);
      };
      auto quiet = [&] { return mark() && WaitFor([&] { return hold.Heard() == marks; }); };
      // Held from a published value that settled a write of it: the proxy
      // knows the instrument has it.
      ownVolume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
      ASSERT_TRUE(quiet());
      ASSERT_TRUE(ValueIs(ownVolume, 10));
      const int sure = Calls("SetValue");
      ownVolume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
      ASSERT_EQ(Calls("SetValue"), sure);
      hold.Arm();
      ASSERT_TRUE(mark());
      ASSERT_TRUE(hold.WaitInside());
      const int write = again ? 30 : 10;
      if (again) ownVolume->SetValue(ParameterValue(write), Object::CHANGED_BY_USER_ACTION);
      On on{*own, *ownVolume, *preferences, *undo};
      c.call(on);
      ownVolume->SetValue(ParameterValue(write), Object::CHANGED_BY_USER_ACTION);
      EXPECT_EQ(Calls("SetValue"), sure + (again ? 2 : 1));
      hold.Release();
      ASSERT_TRUE(quiet());
      EXPECT_TRUE(ValueIs(ownVolume, write)) << "the proxy: " << Recorder::Text(ownVolume->GetValue());
      // Not sure again on this connection: the call's published values may
      // come behind any later write's, as one equal to it.
      ownVolume->SetValue(ParameterValue(write), Object::CHANGED_BY_USER_ACTION);
      EXPECT_EQ(Calls("SetValue"), sure + (again ? 3 : 2));
      if (!c.toDefault) continue;
      CommonProduct::CommonProductClient fresh;
      ASSERT_EQ(fresh.Connect("fresh", "127.0.0.1", instrument->RpcPort(), ""), 0);
      const boost::intrusive_ptr<Object> theInstruments = fresh.GetObjectInternal(kVolumePath);
      ASSERT_TRUE(theInstruments);
      EXPECT_TRUE(ValueIs(theInstruments, write))
          << "the instrument: " << Recorder::Text(theInstruments->GetValue());
    }
  }
}

// A proxy's value read from the instrument may be newer than published
// values still to be told: a write of such an older value, made while it is
// told, is sent. 20, then 30, are written while the client thread is held;
// the proxy reads 30, and is then told the 20. Two roads to such a read: the
// proxy let go of and looked up again (written through the proxy let go
// of), and one read again as the instrument says it changed inside (written
// by another client after the notice that has it read again; the proxy had
// learnt that it held the instrument's value before).
TEST_F(RemoteValuesTest, AWriteOfAnOlderValueToldAfterTheProxysReadIsSent) {
  class Writer : public Object::Listener {
  public:
    void ObjectValueChanged(Object* object) override {
      const ParameterValue told = object->GetValue();
      if (told.IsNull() || told.IsString() || told.GetInt32() != 20 || !armed.exchange(false)) return;
      object->SetValue(ParameterValue(20), Object::CHANGED_BY_USER_ACTION);
      wrote = true;
    }
    void ObjectDeleted(Object*) override {}
    std::atomic<bool> armed{true}, wrote{false};
  };
  for (const bool lookedUp : {true, false}) {
    SCOPED_TRACE(lookedUp ? "looked up again" : "read again on a notice");
    const auto own = OwnClient();
    const boost::intrusive_ptr<Object> clock = own->GetObjectInternal(kClockSourcePath);
    ASSERT_TRUE(clock);
    ClientThreadHold hold;
    const Listening holding(clock.get(), &hold, &hold);
    boost::intrusive_ptr<Object> volume = own->GetObjectInternal(kVolumePath);
    ASSERT_TRUE(volume);
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 10); }));
    const int sure = Calls("SetValue");
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_EQ(Calls("SetValue"), sure);
    hold.Arm();
    ASSERT_TRUE(PublishMark(*volume));
    ASSERT_TRUE(hold.WaitInside());
    CommonProduct::CommonProductClient other;
    boost::intrusive_ptr<Object> writer = volume;
    if (lookedUp) {
      for (const int value : {20, 30}) writer->SetValue(ParameterValue(value), Object::CHANGED_BY_USER_ACTION);
      // Deleted only by the client thread, which is held: a new proxy is
      // one at another address.
      const Object* const letGo = volume.get();
      writer.reset();
      volume.reset();
      volume = own->GetObjectInternal(kVolumePath);
      ASSERT_TRUE(volume && volume.get() != letGo && ValueIs(volume, 30));
    } else {
      const boost::intrusive_ptr<Object> preferences = own->GetObjectInternal("|System Preferences");
      ASSERT_TRUE(preferences);
      ASSERT_TRUE(PublishChangedInside(*preferences, Ids::kSystemPreferences, *volume, Ids::kVolume));
      ASSERT_EQ(other.Connect("other", "127.0.0.1", instrument->RpcPort(), ""), 0);
      writer = other.GetObjectInternal(kVolumePath);
      ASSERT_TRUE(writer);
      for (const int value : {20, 30}) writer->SetValue(ParameterValue(value), Object::CHANGED_BY_USER_ACTION);
    }
    Writer listener;
    const Listening writing(volume.get(), &listener);
    const int before = Calls("SetValue");
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return listener.wrote.load(); }));
    EXPECT_EQ(Calls("SetValue"), before + 1);
    ASSERT_TRUE(PublishMark(*volume));
    ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 2; }));
    EXPECT_TRUE(ValueIs(volume, 20)) << "the proxy: " << Recorder::Text(volume->GetValue());
  }
}

// A proxy kept past a reconnect hears no notices, and the one the directory
// files does not hear of its writes: every write of either that follows one
// of the other's is sent, and the instrument ends at the last.
TEST_F(RemoteValuesTest, WritesThroughAProxyKeptPastAReconnectAndTheNewOneAreAllSent) {
  boost::intrusive_ptr<Object> kept = client.GetObjectInternal(kVolumePath);
  ASSERT_TRUE(kept);
  kept->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(kept, 10); }));
  ASSERT_EQ(client.Connect("remote values", "127.0.0.1", instrument->RpcPort(), ""), 0);
  ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
  boost::intrusive_ptr<Object> filed = client.GetObjectInternal(kVolumePath);
  ASSERT_TRUE(filed && filed != kept && kept->IsInitialized());
  const std::pair<Object*, int> writes[] = {
      {filed.get(), 50}, {kept.get(), 10}, {kept.get(), 70}, {filed.get(), 80}, {kept.get(), 70},
      {filed.get(), 80}};
  for (const auto& [proxy, value] : writes) {
    SCOPED_TRACE((proxy == kept.get() ? "kept " : "filed ") + std::to_string(value));
    const int before = Calls("SetValue");
    proxy->SetValue(ParameterValue(value), Object::CHANGED_BY_USER_ACTION);
    EXPECT_EQ(Calls("SetValue"), before + 1);
    // The directory's proxy hears it.
    EXPECT_TRUE(WaitFor([&] { return ValueIs(filed, value); })) << Recorder::Text(filed->GetValue());
  }
  // The same before the directory's proxy has heard the kept one's change,
  // each on a connection of its own, whose proxy is sure of a value before:
  // with the client thread held, the kept one writes 70 or steps, then the
  // directory's proxy writes that value.
  for (const bool step : {false, true}) {
    SCOPED_TRACE(step ? "the kept one steps" : "the kept one writes");
    const int sureOf = step ? 40 : 60;
    client.Close();
    ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 0; }));
    ASSERT_EQ(client.Connect("remote values", "127.0.0.1", instrument->RpcPort(), ""), 0);
    ASSERT_TRUE(WaitFor([&] { return instrument->Subscribers() == 1; }));
    filed = client.GetObjectInternal(kVolumePath);
    const boost::intrusive_ptr<Object> clock = client.GetObjectInternal(kClockSourcePath);
    ASSERT_TRUE(filed && clock);
    ClientThreadHold hold;
    const Listening holding(clock.get(), &hold, &hold);
    filed->SetValue(ParameterValue(sureOf), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(PublishMark(*filed));
    ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 1; }));
    const int sure = Calls("SetValue");
    filed->SetValue(ParameterValue(sureOf), Object::CHANGED_BY_USER_ACTION);
    ASSERT_EQ(Calls("SetValue"), sure);
    hold.Arm();
    ASSERT_TRUE(PublishMark(*filed));
    ASSERT_TRUE(hold.WaitInside());
    if (step) {
      kept->SetValueByRelativeSteps(-1, false, Object::CHANGED_BY_USER_ACTION);
    } else {
      kept->SetValue(ParameterValue(70), Object::CHANGED_BY_USER_ACTION);
    }
    filed->SetValue(ParameterValue(sureOf), Object::CHANGED_BY_USER_ACTION);
    EXPECT_EQ(Calls("SetValue"), sure + (step ? 1 : 2));
    hold.Release();
    ASSERT_TRUE(PublishMark(*filed));
    ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 3; }));
    EXPECT_TRUE(ValueIs(filed, sureOf)) << Recorder::Text(filed->GetValue());
  }
}

// What a fresh client reads of Volume: the instrument's value.
std::string InstrumentsVolume(const RunningInstrument& instrument) {
  CommonProduct::CommonProductClient fresh;
  if (fresh.Connect("fresh", "127.0.0.1", instrument->RpcPort(), "") != 0) return "no connection";
  const boost::intrusive_ptr<Object> volume = fresh.GetObjectInternal(kVolumePath);
  return volume ? Recorder::Text(volume->GetValue()) : "no proxy";
}

// This client's own calls that ended before a write was recorded were
// applied before it, but their published values may be told after it: one
// equal to the write's value settles the write, and those after it are
// then taken for the instrument's, though the write is still to be told.
// While the client thread is held, Volume is copied from a row holding 10,
// read from a buffer holding 30, and written 10; once the 30 is told, a
// write of 30 from that listener's call is sent.
TEST_F(RemoteValuesTest, AWriteAfterOwnCallsToldBehindAnEqualWriteIsSent) {
  class Writer : public Object::Listener {
  public:
    void ObjectValueChanged(Object* object) override {
      const ParameterValue told = object->GetValue();
      if (told.IsNull() || told.IsString() || told.GetInt32() != 30 || !armed.exchange(false)) return;
      before = calls();
      object->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
      after = calls();
      wrote = true;
    }
    void ObjectDeleted(Object*) override {}
    std::function<int()> calls;
    std::atomic<bool> armed{false}, wrote{false};
    int before = 0, after = 0;
  } writer;
  writer.calls = [&] { return Calls("SetValue"); };
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(volume && clock);
  volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 10); }));
  const std::int64_t row = volume->WriteToDatabase(0, nullptr);
  volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 30); }));
  std::string buffer;
  ASSERT_TRUE(row > 0 && volume->WriteToBuffer(&buffer));
  volume->SetValue(ParameterValue(50), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 50); }));
  ClientThreadHold hold;
  const Listening holding(clock.get(), &hold, &hold);
  const Listening writing(volume.get(), &writer);
  hold.Arm();
  ASSERT_TRUE(PublishMark(*volume));
  ASSERT_TRUE(hold.WaitInside());
  ASSERT_TRUE(volume->CopyFromDatabase(row, Object::CHANGED_BY_USER_ACTION));
  ASSERT_TRUE(volume->ReadFromBuffer(buffer));
  volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  writer.armed = true;
  hold.Release();
  ASSERT_TRUE(WaitFor([&] { return writer.wrote.load(); }));
  ASSERT_TRUE(PublishMark(*volume));
  ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 2; }));
  EXPECT_EQ(writer.after, writer.before + 1);
  EXPECT_TRUE(ValueIs(volume, 30)) << "the proxy: " << Recorder::Text(volume->GetValue());
  EXPECT_EQ(InstrumentsVolume(instrument), "30");
}

// More writes unsettled at once than a proxy keeps: the published value of
// one let go of may settle a later write of the same value, so that the
// writes kept are settled ahead of their own published values, and the proxy
// runs out of writes while some are still to be told. 66 writes alternate
// between 10 and 20 while the client thread is held; once the 65th (10) is
// told, the instrument has the 66th (20), and a write of 10 from that
// listener's call is sent.
TEST_F(RemoteValuesTest, AWriteAfterMoreWritesThanAreKeptIsSent) {
  constexpr int kWrites = 66;
  class Writer : public Object::Listener {
  public:
    void ObjectValueChanged(Object* object) override {
      if (++told != kWrites - 1) return;
      before = calls();
      object->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
      after = calls();
    }
    void ObjectDeleted(Object*) override {}
    std::function<int()> calls;
    std::atomic<int> told{0};
    int before = 0, after = 0;
  } writer;
  writer.calls = [&] { return Calls("SetValue"); };
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(volume && clock);
  ClientThreadHold hold;
  const Listening holding(clock.get(), &hold, &hold);
  hold.Arm();
  ASSERT_TRUE(PublishMark(*volume));
  ASSERT_TRUE(hold.WaitInside());
  for (int i = 0; i < kWrites; ++i)
    volume->SetValue(ParameterValue(i % 2 == 0 ? 10 : 20), Object::CHANGED_BY_USER_ACTION);
  const Listening writing(volume.get(), &writer);
  hold.Release();
  // Every write told, the listener's write among them made.
  ASSERT_TRUE(WaitFor([&] { return writer.told >= kWrites; }));
  ASSERT_TRUE(PublishMark(*volume));
  ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 2; }));
  EXPECT_EQ(writer.after, writer.before + 1);
  EXPECT_TRUE(ValueIs(volume, 10)) << "the proxy: " << Recorder::Text(volume->GetValue());
  EXPECT_EQ(InstrumentsVolume(instrument), "10");
}

// A published value heard while the value has no descriptor the client
// knows (the instrument named one it does not know) is not taken in, so the
// value held is no longer known to be the instrument's once the value has a
// descriptor again: a write of it is sent. The proxy is sure of 10; another
// client writes 50 while the descriptor is unknown.
TEST_F(RemoteValuesTest, AWriteAfterAValueHeardWithoutADescriptorIsSent) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  ASSERT_TRUE(volume);
  volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 10); }));
  const int sure = Calls("SetValue");
  volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  ASSERT_EQ(Calls("SetValue"), sure);
  auto reassign = [&](std::int64_t descriptor) {
    // Published after the notices of the calls answered before.
    volume->DebugString();
    return Publish(Ids::kVolume, [&](auto& m) {
      m.mutable_object_value_descriptor_reassigned()->set_value_descriptor_id(instrument->Id(descriptor));
    });
  };
  ASSERT_TRUE(reassign(299));
  ASSERT_TRUE(WaitFor([&] { return !volume->HasValue(); }));
  CommonProduct::CommonProductClient other;
  ASSERT_EQ(other.Connect("other", "127.0.0.1", instrument->RpcPort(), ""), 0);
  const boost::intrusive_ptr<Object> writer = other.GetObjectInternal(kVolumePath);
  ASSERT_TRUE(writer);
  writer->SetValue(ParameterValue(50), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(reassign(Ids::kVolumeDescriptor));
  ASSERT_TRUE(WaitFor([&] { return volume->HasValue(); }));
  volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  EXPECT_EQ(Calls("SetValue"), sure + 2);
  EXPECT_EQ(InstrumentsVolume(instrument), "10");
}

// The instrument says Volume changed inside (as a preset loaded into it
// would, with no value notice of its own), and the proxy's read of it goes
// unanswered, or is owed at once as the instrument has been silent since a
// read of Clock Source: until the read owed is answered, the value held is
// not known to be the instrument's, and a write of it is sent. The proxy is
// sure of 10; the change is 50, made unpublished.
TEST_F(RemoteValuesTest, AWriteWhileTheProxysReadIsOwedIsSent) {
  for (const bool silentBefore : {false, true}) {
    SCOPED_TRACE(silentBefore ? "owed at once" : "read unanswered");
    const auto own = OwnClient();
    const boost::intrusive_ptr<Object> volume = own->GetObjectInternal(kVolumePath);
    const boost::intrusive_ptr<Object> preferences = own->GetObjectInternal("|System Preferences");
    const boost::intrusive_ptr<Object> clock = own->GetObjectInternal(kClockSourcePath);
    ASSERT_TRUE(volume && preferences && clock);
    ClientThreadHold hold;
    const Listening holding(clock.get(), &hold, &hold);
    int marks = 0;
    auto quiet = [&] {
      ++marks;
      return PublishMark(*volume) && WaitFor([&] { return hold.Heard() == marks; });
    };
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(quiet());
    ASSERT_TRUE(ValueIs(volume, 10));
    const int sure = Calls("SetValue");
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_EQ(Calls("SetValue"), sure);
    {
      CommonProduct::CommonProductClient other;
      ASSERT_EQ(other.Connect("other", "127.0.0.1", instrument->RpcPort(), ""), 0);
      const boost::intrusive_ptr<Object> writer = other.GetObjectInternal(kVolumePath);
      ASSERT_TRUE(writer);
      instrument->SetPublishChanges(false);
      writer->SetValue(ParameterValue(50), Object::CHANGED_BY_USER_ACTION);
      volume->DebugString();
      instrument->SetPublishChanges(true);
    }
    Fault unanswered;
    unanswered.kind = Fault::Kind::kGarbled;  // every read until cleared
    instrument->SetFault("ObjectService.GetDigest", unanswered);
    auto changedInside = [&](Object& child, std::int64_t id) {
      return PublishChangedInside(*preferences, Ids::kSystemPreferences, child, id);
    };
    // Right after each other: any answer heard between would end the
    // silence.
    const unsigned reads = static_cast<RemoteObject&>(*volume).Refreshes();
    if (silentBefore) {
      ASSERT_TRUE(changedInside(*clock, Ids::kClockSource));
    }
    ASSERT_TRUE(changedInside(*volume, Ids::kVolume));
    // The notices handled, Volume's read made or owed at once.
    ASSERT_TRUE(quiet());
    ASSERT_EQ(static_cast<RemoteObject&>(*volume).Refreshes(), reads + (silentBefore ? 0 : 1));
    const int before = Calls("SetValue");
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    EXPECT_EQ(Calls("SetValue"), before + 1);
    instrument->ClearFaults();
    EXPECT_EQ(InstrumentsVolume(instrument), "10");
  }
}

// A published value heard while the value has no descriptor the client
// knows is not taken in, nor weighed against the writes still unsettled: the
// last write may no longer be the instrument's value. Volume is written 30
// while its descriptor is unknown (the published 30 is not taken in either),
// then another client writes 70; 30 is written again, with the descriptor
// still unknown or once it is known again.
TEST_F(RemoteValuesTest, AWriteOfTheLastWriteAfterAValueHeardWithoutADescriptorIsSent) {
  for (const bool knownAgain : {false, true}) {
    SCOPED_TRACE(knownAgain ? "the descriptor known again" : "the descriptor still unknown");
    const auto own = OwnClient();
    boost::intrusive_ptr<Object> volume = own->GetObjectInternal(kVolumePath);
    ASSERT_TRUE(volume);
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 10); }));
    auto reassign = [&](std::int64_t descriptor) {
      volume->DebugString();
      return Publish(Ids::kVolume, [&](auto& m) {
        m.mutable_object_value_descriptor_reassigned()->set_value_descriptor_id(instrument->Id(descriptor));
      });
    };
    ASSERT_TRUE(reassign(299));
    ASSERT_TRUE(WaitFor([&] { return !volume->HasValue(); }));
    volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
    {
      CommonProduct::CommonProductClient other;
      ASSERT_EQ(other.Connect("other", "127.0.0.1", instrument->RpcPort(), ""), 0);
      const boost::intrusive_ptr<Object> writer = other.GetObjectInternal(kVolumePath);
      ASSERT_TRUE(writer);
      writer->SetValue(ParameterValue(70), Object::CHANGED_BY_USER_ACTION);
    }
    if (knownAgain) {
      ASSERT_TRUE(reassign(Ids::kVolumeDescriptor));
      ASSERT_TRUE(WaitFor([&] { return volume->HasValue(); }));
    } else {
      // Every notice before it told: the 70 among them.
      const boost::intrusive_ptr<Object> clock = own->GetObjectInternal(kClockSourcePath);
      ASSERT_TRUE(clock);
      ClientThreadHold hold;
      const Listening holding(clock.get(), &hold, &hold);
      ASSERT_TRUE(PublishMark(*volume));
      ASSERT_TRUE(WaitFor([&] { return hold.Heard() == 1; }));
    }
    ASSERT_EQ(InstrumentsVolume(instrument), "70");
    const int before = Calls("SetValue");
    volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
    EXPECT_EQ(Calls("SetValue"), before + 1);
    EXPECT_EQ(InstrumentsVolume(instrument), "30");
  }
}

// A read of the proxy's value made after a write of it had been carried out
// is newer than that write's published value still to be told: neither the
// write still unsettled nor its published value, told after the read, says
// that the instrument ends at the written value. The instrument says Volume
// changed inside (a read is due), Volume is written 30, then changed inside
// to 60 (another client's write, unpublished, and a second such notice);
// the client thread, held meanwhile, reads 60 on the first notice and is
// held again before the second, after the 30 is told or before. 30 is then
// written again.
TEST_F(RemoteValuesTest, AWriteMadeBeforeTheProxysReadIsNotTakenForTheValueAfterIt) {
  for (const bool toldBefore : {false, true}) {
    SCOPED_TRACE(toldBefore ? "the write's published value told" : "the write's published value still to come");
    const auto own = OwnClient();
    const boost::intrusive_ptr<Object> volume = own->GetObjectInternal(kVolumePath);
    const boost::intrusive_ptr<Object> preferences = own->GetObjectInternal("|System Preferences");
    const boost::intrusive_ptr<Object> clock = own->GetObjectInternal(kClockSourcePath);
    ASSERT_TRUE(volume && preferences && clock);
    ClientThreadHold hold;
    const Listening holding(clock.get(), &hold, &hold);
    int marks = 0;
    auto mark = [&] {
      ++marks;
      return PublishMark(*volume);
    };
    auto quiet = [&] { return mark() && WaitFor([&] { return hold.Heard() == marks; }); };
    auto changedInside = [&] {
      return PublishChangedInside(*preferences, Ids::kSystemPreferences, *volume, Ids::kVolume);
    };
    volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(quiet());
    ASSERT_TRUE(ValueIs(volume, 10));

    hold.Arm();
    ASSERT_TRUE(mark());
    ASSERT_TRUE(hold.WaitInside());
    ASSERT_TRUE(changedInside());
    if (!toldBefore) {
      ASSERT_TRUE(mark());
    }
    volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
    if (toldBefore) {
      ASSERT_TRUE(mark());
    }
    {
      CommonProduct::CommonProductClient other;
      ASSERT_EQ(other.Connect("other", "127.0.0.1", instrument->RpcPort(), ""), 0);
      const boost::intrusive_ptr<Object> writer = other.GetObjectInternal(kVolumePath);
      ASSERT_TRUE(writer);
      instrument->SetPublishChanges(false);
      writer->SetValue(ParameterValue(60), Object::CHANGED_BY_USER_ACTION);
      volume->DebugString();
      instrument->SetPublishChanges(true);
    }
    ASSERT_TRUE(changedInside());
    // Held again at the second mark: the first notice has had Volume read.
    hold.Arm();
    hold.Release();
    ASSERT_TRUE(hold.WaitInside());
    ASSERT_TRUE(ValueIs(volume, toldBefore ? 30 : 60)) << Recorder::Text(volume->GetValue());
    const int before = Calls("SetValue");
    volume->SetValue(ParameterValue(30), Object::CHANGED_BY_USER_ACTION);
    EXPECT_EQ(Calls("SetValue"), before + 1);
    hold.Release();
    ASSERT_TRUE(quiet());
    EXPECT_EQ(InstrumentsVolume(instrument), "30");
  }
}

// A write through a proxy that the directory files as it begins, and that
// is forgotten (below a child changed inside) while its call is on its way,
// is one the directory's new proxy does not hear of: that proxy's write
// after it returned is sent. 50 is written through the first proxy and held
// just past the gate while the second is looked up and learns that the
// instrument has 10; the client thread is held once 50 is let go, so that
// its published value is told only after the last write.
TEST_F(RemoteValuesTest, AWriteAfterOneThroughAProxyForgottenOnItsWayIsSent) {
  boost::intrusive_ptr<Object> first = Get(kVolumePath);
  boost::intrusive_ptr<Object> root = Get("|");
  boost::intrusive_ptr<Object> preferences = Get("|System Preferences");
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(first && root && preferences && clock);
  ClientThreadHold hold;
  const Listening holding(clock.get(), &hold, &hold);
  int marks = 0;
  auto mark = [&] {
    ++marks;
    return PublishMark(*clock);
  };
  auto quiet = [&] { return mark() && WaitFor([&] { return hold.Heard() == marks; }); };
  gWatchedCallPassed = false;
  gLetWatchedCallGo = false;
  struct Hook {
    Hook() { GatedChannel::afterPassingGate = &HoldWatchedCaller; }
    ~Hook() {
      gLetWatchedCallGo = true;
      GatedChannel::afterPassingGate = nullptr;
    }
  };
  std::thread writing;
  boost::intrusive_ptr<Object> second;
  {
    const Hook hook;
    writing = std::thread([&] {
      gWatchedCaller = std::this_thread::get_id();
      first->SetValue(ParameterValue(50), Object::CHANGED_BY_USER_ACTION);
    });
    ASSERT_TRUE(WaitFor([] { return gWatchedCallPassed.load(); }));
    ASSERT_TRUE(PublishChangedInside(*root, Ids::kRoot, *preferences, Ids::kSystemPreferences));
    ASSERT_TRUE(WaitFor([&] { return !client.Files(static_cast<RemoteObject&>(*first)); }));
    second = client.GetObjectInternal(kVolumePath);
    ASSERT_TRUE(second && second != first);
    second->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
    ASSERT_TRUE(quiet());
    ASSERT_TRUE(ValueIs(second, 10));
    hold.Arm();
    ASSERT_TRUE(mark());
    ASSERT_TRUE(hold.WaitInside());
  }
  writing.join();
  gWatchedCaller = std::thread::id();
  const int before = Calls("SetValue");
  second->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  EXPECT_EQ(Calls("SetValue"), before + 1);
  hold.Release();
  ASSERT_TRUE(quiet());
  EXPECT_TRUE(ValueIs(second, 10)) << "the proxy: " << Recorder::Text(second->GetValue());
  EXPECT_EQ(InstrumentsVolume(instrument), "10");
}

TEST_F(RemoteValuesTest, AValueChangeUpdatesValueTextAndListeners) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath, &recorder);
  ASSERT_TRUE(volume);
  volume->SetValue(ParameterValue(42), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("value 42"); }));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"about to change", "value 42"}));
  EXPECT_EQ(volume->ConvertValueToText(volume->GetValue()), "42");  // the server's text

  // An empty text is the current value's text too; other values convert.
  ASSERT_TRUE(Publish(Ids::kVolume,
                      [](auto& m) { m.mutable_object_value_changed()->mutable_value()->set_int_value(43); }));
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 43); }));
  EXPECT_EQ(volume->ConvertValueToText(ParameterValue(43)), "");
  EXPECT_EQ(volume->ConvertValueToText(ParameterValue(5)), "5");

  // A string list with texts converts locally, never from the cache.
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(Publish(Ids::kClockSource,
                      [](auto& m) { m.mutable_object_value_changed()->mutable_value()->set_int_value(1); }));
  ASSERT_TRUE(WaitFor([&] { return ValueIs(clock, 1); }));
  EXPECT_EQ(clock->ConvertValueToText(ParameterValue(1)), "External");

  // An object without a descriptor ignores a value change.
  boost::intrusive_ptr<Object> preferences = Get("|System Preferences", &folderRecorder);
  ASSERT_TRUE(Publish(Ids::kSystemPreferences,
                      [](auto& m) { m.mutable_object_value_changed()->mutable_value()->set_int_value(9); }));
  ASSERT_TRUE(Publish(Ids::kSystemPreferences, [](auto& m) { m.mutable_object_info_changed(); }));
  ASSERT_TRUE(WaitFor([&] { return folderRecorder.Saw("info"); }));  // both have been handled
  EXPECT_EQ(folderRecorder.Events(), std::vector<std::string>{"info"});
  EXPECT_TRUE(preferences->GetValue().IsNull());
}

TEST_F(RemoteValuesTest, StepsSuggestionsInfoAndQueriesAreRemoteCalls) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> programs = Get("|Programs");
  ASSERT_TRUE(volume && programs);

  volume->SetValueByRelativeSteps(-3, true, Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 70); }));
  volume->SuggestValue(ParameterValue(5));
  EXPECT_EQ(LastRequest<VPM::SuggestValueRequest>("SuggestValue").value().int_value(), 5);
  EXPECT_TRUE(ValueIs(volume, 70));

  VPM::ObjectInfo info;
  info.set_name("Loud");
  instrument->SetPublishChanges(false);
  volume->SetObjectInfo(info);
  EXPECT_EQ(LastRequest<VPM::SetObjectInfoRequest>("SetObjectInfo").object_info().name(), "Loud");
  EXPECT_EQ(volume->GetObjectInfo()->name(), "");  // only the notification changes it
  instrument->SetPublishChanges(true);
  volume->SetObjectInfo(info);
  ASSERT_TRUE(WaitFor([&] { return volume->GetObjectInfo()->name() == "Loud"; }));

  EXPECT_EQ(volume->DebugString(), "|System Preferences|Volume = 70");
  EXPECT_TRUE(programs->HasDynamicChildren());
  EXPECT_TRUE(programs->CanCreateChild());
  EXPECT_TRUE(programs->CanCreateType("Program"));
  EXPECT_FALSE(programs->CanCreateType("Setting"));
  EXPECT_FALSE(volume->HasDynamicChildren());

  instrument->SetFault("DebugString", Fault{Fault::Kind::kErrorHeader});
  EXPECT_EQ(volume->DebugString(), "");
}

TEST_F(RemoteValuesTest, BuffersAndTheDatabaseGoThroughTheInstrument) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  ASSERT_TRUE(volume);
  std::string buffer = "unchanged";
  instrument->SetFault("WriteToBuffer", FailOnce());
  EXPECT_FALSE(volume->WriteToBuffer(&buffer));
  EXPECT_EQ(buffer, "unchanged");
  ASSERT_TRUE(volume->WriteToBuffer(&buffer));
  volume->SetValue(ParameterValue(10), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 10); }));
  EXPECT_TRUE(volume->UndoableReadFromBuffer(buffer));
  EXPECT_TRUE(LastRequest<VPM::ReadFromBufferRequest>("ReadFromBuffer").should_be_undoable());
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 100); }));
  EXPECT_FALSE(volume->ReadFromBuffer("\x2a"));  // no Value message
  EXPECT_FALSE(LastRequest<VPM::ReadFromBufferRequest>("ReadFromBuffer").should_be_undoable());

  Poco::UUID uuid;
  UuidUtil::CopyFromBytes(std::string("0123456789abcdef"), uuid);
  EXPECT_EQ(volume->WriteToDatabase(0, &uuid), 1);
  ASSERT_TRUE(WaitFor([&] { return volume->GetDatabaseRowId() == 1; }));
  EXPECT_EQ(volume->GetDatabaseUuid(), uuid);
  EXPECT_EQ(volume->WriteToDatabase(0, nullptr), 2);
  EXPECT_TRUE(LastRequest<VPM::WriteToDatabaseRequest>("WriteToDatabase").new_uuid().empty());

  volume->SetValue(ParameterValue(20), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 20); }));
  EXPECT_TRUE(volume->CopyFromDatabase(1, Object::CHANGED_BY_SERVER));
  EXPECT_EQ(LastRequest<VPM::CopyFromDatabaseRequest>("CopyFromDatabase").change_type(),
            VPM::OBJECT_CHANGED_INTERNALLY);
  EXPECT_EQ(volume->GetObjectInfo()->uuid(), "0123456789abcdef");  // the row's info, at once
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 100); }));
  EXPECT_FALSE(volume->CopyFromDatabase(99, Object::CHANGED_BY_USER_ACTION));

  instrument->SetFault("WriteToDatabase", Fault{Fault::Kind::kErrorHeader});
  EXPECT_EQ(volume->WriteToDatabase(0, nullptr), 0);
}

TEST_F(RemoteValuesTest, TheGlobalSettingsRecallTheirDefaults) {
  boost::intrusive_ptr<Object> preferences = Get("|System Preferences");
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(preferences && volume && clock);
  volume->SetValue(ParameterValue(3), Object::CHANGED_BY_USER_ACTION);
  clock->SetValue(ParameterValue(1), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 3) && ValueIs(clock, 1); }));

  EXPECT_TRUE(preferences->HasDefaultSettings());
  EXPECT_TRUE(preferences->RecallDefaultSettings());
  EXPECT_FALSE(LastRequest<VPM::RecallDefaultSettingsRequest>("RecallDefaultSettings").should_be_undoable());
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 100) && ValueIs(clock, 0); }));
  EXPECT_EQ(clock->ConvertValueToText(clock->GetValue()), "Internal");

  // New defaults are written and recalled per setting, undoably too.
  volume->SetValue(ParameterValue(64), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 64); }));
  EXPECT_TRUE(volume->WriteAsDefaults());
  volume->SetValue(ParameterValue(1), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 1); }));
  EXPECT_TRUE(volume->UndoableRecallDefaultSettings());
  EXPECT_TRUE(LastRequest<VPM::RecallDefaultSettingsRequest>("RecallDefaultSettings").should_be_undoable());
  ASSERT_TRUE(WaitFor([&] { return ValueIs(volume, 64); }));

  // Nothing to recall, and a call that fails.
  boost::intrusive_ptr<Object> version = Get("|System Preferences|Version|Version");
  EXPECT_FALSE(version->HasDefaultSettings());
  EXPECT_FALSE(version->RecallDefaultSettings());
  EXPECT_FALSE(version->WriteAsDefaults());
  instrument->SetFault("RecallDefaultSettings", Fault{Fault::Kind::kErrorHeader});
  EXPECT_FALSE(preferences->RecallDefaultSettings());
}

//==============================================================================
// Coded streams: a stream of objects, each framed by its length.
class CodedStreamTest : public RemoteValuesTest {
protected:
  bool Write(const boost::intrusive_ptr<Object>& object, std::string* out) {
    google::protobuf::io::StringOutputStream raw(out);
    google::protobuf::io::CodedOutputStream coded(&raw);
    CodedStreamOutput output{&coded};
    return object->WriteToCodedStream(output);
  }
  static std::string Length(uint32_t length) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(length >> (8 * i));
    return bytes;
  }
};

TEST_F(CodedStreamTest, AFailedWriteKeepsTheFramingForTheObjectsAfterIt) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  boost::intrusive_ptr<Object> clock = Get(kClockSourcePath);
  ASSERT_TRUE(volume && clock);
  clock->SetValue(ParameterValue(1), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(clock, 1); }));

  std::string stream;
  instrument->SetFault("WriteToBuffer", FailOnce());
  EXPECT_FALSE(Write(volume, &stream));
  EXPECT_EQ(stream, Length(0));
  ASSERT_TRUE(Write(clock, &stream));

  clock->SetValue(ParameterValue(0), Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return ValueIs(clock, 0); }));
  google::protobuf::io::CodedInputStream coded(reinterpret_cast<const uint8_t*>(stream.data()),
                                               static_cast<int>(stream.size()));
  CodedStreamInput input{&coded};
  EXPECT_FALSE(volume->ReadFromCodedStream(input));  // the empty entry, not sent
  EXPECT_EQ(Calls("ReadFromBuffer"), 0);
  EXPECT_TRUE(clock->ReadFromCodedStream(input));
  ASSERT_TRUE(WaitFor([&] { return ValueIs(clock, 1); }));
}

TEST_F(CodedStreamTest, LengthsBeyondTheStreamAreRefusedWithoutACall) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath);
  ASSERT_TRUE(volume);
  struct Case {
    const char* name;
    std::string bytes;
    bool limited;  // read through a stream that knows its end
  };
  const std::vector<Case> cases = {
      {"short length", std::string("\x01\x02", 2), false},
      {"truncated", Length(10) + "abcd", false},
      {"beyond the limit", Length(10) + "abcd", true},
      {"beyond any stream", Length(0xffffffff) + "abcd", false},
      {"long, no limit known", Length(0x10000000) + "abcd", false},
  };
  for (const Case& c : cases) {
    google::protobuf::io::ArrayInputStream raw(c.bytes.data(), static_cast<int>(c.bytes.size()));
    google::protobuf::io::CodedInputStream coded(&raw);
    if (c.limited) coded.PushLimit(static_cast<int>(c.bytes.size()));
    CodedStreamInput input{&coded};
    EXPECT_FALSE(volume->ReadFromCodedStream(input)) << c.name;
  }
  EXPECT_EQ(Calls("ReadFromBuffer"), 0);
}

//==============================================================================
TEST_F(RemoteValuesTest, ChildNotificationsEditTheSlots) {
  boost::intrusive_ptr<Object> programs = Get("|Programs", &recorder);
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->CreateChildObjectsAt(0, 3, Object::CHANGED_BY_USER_ACTION), 3);
  // The notification finds the slots already made, and still reports them.
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("added 0+3"); }));
  ASSERT_EQ(programs->GetNumChildObjects(), 3);
  auto names = [&] {
    std::string joined;
    for (int i = 0; i < programs->GetNumChildObjects(); ++i) {
      Object* child = programs->GetMutableChildObject(i);
      joined += child != nullptr ? child->GetName() : std::string("-");
      joined += ";";
    }
    return joined;
  };
  EXPECT_EQ(names(), "Program 1;Program 2;Program 3;");

  programs->RearrangeChildObjects({2, 0, 1}, Object::CHANGED_BY_USER_ACTION);
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("rearranged 2 0 1"); }));
  EXPECT_EQ(names(), "Program 2;Program 3;Program 1;");
  Object* first = programs->GetMutableChildObject(0);
  EXPECT_EQ(first->GetParentObject(), programs.get());

  // The server replaces the first child: the previous child object is reported.
  ASSERT_TRUE(instrument->ReplaceChild(instrument->Id(Ids::kPrograms), 0));
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("child changed 0"); }));
  EXPECT_EQ(recorder.ChangedChild(), first);
  Object* replacement = programs->GetChildObjectUnchecked(0);
  ASSERT_NE(replacement, nullptr);
  EXPECT_NE(replacement, first);
  EXPECT_EQ(replacement->GetParentObject(), programs.get());

  // Naming the id already in the slot refreshes that child and reports it.
  recorder.Clear();
  const int digests = instrument->Observe().digest_calls;
  const auto replacementId = static_cast<int64_t>(replacement->GetObjectID());
  ASSERT_TRUE(Publish(Ids::kPrograms, [&](auto& m) {
    m.mutable_object_child_changed()->set_child_index(0);
    m.mutable_object_child_changed()->set_old_child_object_id(replacementId);
    m.mutable_object_child_changed()->set_new_child_object_id(replacementId);
  }));
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("child changed 0"); }));
  EXPECT_EQ(recorder.ChangedChild(), replacement);
  EXPECT_EQ(instrument->Observe().digest_calls, digests + 1);

  EXPECT_TRUE(programs->DeleteChildObjects(2, 1, Object::CHANGED_BY_USER_ACTION));
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("removed 2+1"); }));
  EXPECT_EQ(programs->GetNumChildObjects(), 2);
}

// A child notice that does not fit the list held is not guessed at: the
// proxy reads its children again, and its listeners hear them all removed
// and the instrument's added.
TEST_F(RemoteValuesTest, AChildNoticeThatDoesNotFitTheListMakesTheProxyReadItAgain) {
  boost::intrusive_ptr<Object> programs = Get("|Programs", &recorder);
  ASSERT_TRUE(programs);
  ASSERT_EQ(programs->CreateChildObjectsAt(0, 3, Object::CHANGED_BY_USER_ACTION), 3);
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("added 0+3"); }));
  const auto* remote = static_cast<const RemoteObject*>(programs.get());
  std::vector<int64_t> listed;
  for (int i = 0; i < 3; ++i) listed.push_back(static_cast<int64_t>(remote->GetChildObjectId(i)));
  // Not the instrument's: this client's list, as stale notices leave it.
  const std::vector<std::function<void(VPM::ServerPublishMessage&)>> notices = {
      [&](auto& m) {  // an index outside the slots
        m.mutable_object_child_changed()->set_child_index(3);
        m.mutable_object_child_changed()->set_old_child_object_id(listed[0]);
        m.mutable_object_child_changed()->set_new_child_object_id(listed[0]);
      },
      [&](auto& m) {  // an old id that is not the one in the slot
        m.mutable_object_child_changed()->set_child_index(1);
        m.mutable_object_child_changed()->set_old_child_object_id(listed[0]);
        m.mutable_object_child_changed()->set_new_child_object_id(listed[0]);
      },
      [](auto& m) { m.mutable_object_child_rearranged()->add_index(0); },  // another length
      [](auto& m) {                                                        // no permutation
        for (const int place : {1, 1, 0}) m.mutable_object_child_rearranged()->add_index(place);
      },
      [](auto& m) {  // added past the end
        m.mutable_object_child_added()->set_start_index(4);
        m.mutable_object_child_added()->add_child_object_id(77777);
      },
      [](auto& m) {  // removed past the end
        m.mutable_object_child_deleted()->set_start_index(2);
        m.mutable_object_child_deleted()->set_num_objects(2);
      },
  };
  for (size_t i = 0; i < notices.size(); ++i) {
    SCOPED_TRACE("notice " + std::to_string(i));
    // A slot filled, so that the read lets go of its child.
    ASSERT_NE(programs->GetMutableChildObject(2), nullptr);
    recorder.Clear();
    const int digests = instrument->Observe().digest_calls;
    ASSERT_TRUE(Publish(Ids::kPrograms, notices[i]));
    ASSERT_TRUE(WaitFor([&] { return recorder.Saw("added 0+3"); }));
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"removed 0+3", "added 0+3"}));
    EXPECT_EQ(instrument->Observe().digest_calls, digests + 1);
    for (int slot = 0; slot < 3; ++slot) {
      EXPECT_EQ(remote->GetChildObjectId(slot), static_cast<uint64_t>(listed[static_cast<size_t>(slot)]));
      EXPECT_EQ(remote->GetChildObjectUnchecked(slot), nullptr);
    }
    Object* child = programs->GetMutableChildObject(1);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->GetParentObject(), programs.get());
  }
}

// The slots after adding children one id at a time: an id not yet present
// goes before position start + i, or at the end when that is no slot.
std::vector<uint64_t> AddedOneByOne(std::vector<uint64_t> slots, int64_t start,
                                    const std::vector<uint64_t>& ids) {
  std::unordered_set<uint64_t> present(slots.begin(), slots.end());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!present.insert(ids[i]).second) continue;
    const int64_t position = start + static_cast<int64_t>(i);
    if (position >= 0 && position < static_cast<int64_t>(slots.size()))
      slots.insert(slots.begin() + position, ids[i]);
    else
      slots.push_back(ids[i]);
  }
  return slots;
}

std::vector<uint64_t> SlotIds(const RemoteObject& object) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < object.GetNumChildObjects(); ++i) ids.push_back(object.GetChildObjectId(i));
  return ids;
}

void FillChildAdded(VPM::ServerPublishMessage& message, int start, const std::vector<uint64_t>& ids) {
  auto* added = message.mutable_object_child_added();
  added->set_start_index(start);
  for (const uint64_t id : ids) added->add_child_object_id(static_cast<int64_t>(id));
}

TEST_F(RemoteValuesTest, AddedChildrenTakeTheirPlacesAndPresentIdsAreSkipped) {
  struct Case {
    std::string name;
    std::vector<uint64_t> slots;
    int start;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {"into no slots", {}, 0, {5, 6, 7}},
      {"before the first", {1, 2, 3}, 0, {5, 6}},
      {"in the middle", {1, 2, 3}, 1, {5, 6}},
      {"at the end", {1, 2, 3}, 3, {5, 6}},
      {"running past the end", {1, 2, 3}, 2, {5, 6, 7, 8}},
      {"present ids skipped, the next still at start + i", {1, 2, 3, 4}, 0, {5, 2, 6, 3, 7}},
      {"repeats within the list", {1, 2}, 1, {5, 5, 6, 5, 7}},
      {"all present", {1, 2, 3}, 0, {3, 1}},
  };
  // Starting outside the list: not guessed at (the list is read again, and
  // the instrument knows no such object, so it stays as it was).
  const std::vector<Case> outside = {
      {"beyond the end", {1, 2, 3}, 10, {5, 6}},
      {"negative start", {1, 2, 3}, -2, {5, 6, 7, 8}},
  };
  int64_t id = 9200;
  for (const auto* table : {&cases, &outside}) {
    for (const Case& c : *table) {
      SCOPED_TRACE(c.name);
      VPM::GetDigestResponse digest;
      digest.set_object_id(++id);
      for (const uint64_t slot : c.slots) digest.add_child_id(static_cast<int64_t>(slot));
      const boost::intrusive_ptr<RemoteObject> object(new RemoteObject(&client, digest));
      VPM::ServerPublishMessage message;
      message.set_object_id(id);
      FillChildAdded(message, c.start, c.ids);
      object->ServerMessageReceived(message);
      EXPECT_EQ(SlotIds(*object), table == &cases ? AddedOneByOne(c.slots, c.start, c.ids) : c.slots);
    }
  }
}

TEST_F(RemoteValuesTest, ChildAddedPositionsPastTheLargestIndexAreIgnored) {
  boost::intrusive_ptr<Object> programs = Get("|Programs", &recorder);
  ASSERT_TRUE(programs);
  const auto* remote = static_cast<const RemoteObject*>(programs.get());
  const std::vector<uint64_t> before = SlotIds(*remote);
  // start + i passes INT_MAX at the third id; and a range whose end is
  // INT_MAX + 1.
  ASSERT_TRUE(Publish(Ids::kPrograms, [](auto& m) {
    FillChildAdded(m, INT_MAX - 1, {900001, 900002, 900005});
  }));
  ASSERT_TRUE(Publish(Ids::kPrograms, [](auto& m) { FillChildAdded(m, INT_MAX, {900003}); }));
  // One that fits, after them on the same channel.
  const int start = static_cast<int>(before.size());
  ASSERT_TRUE(Publish(Ids::kPrograms, [&](auto& m) { FillChildAdded(m, start, {900004}); }));
  const std::string added = "added " + std::to_string(start) + "+1";
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw(added); }));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{added}));
  EXPECT_EQ(SlotIds(*remote), AddedOneByOne(before, start, {900004}));
}

TEST_F(RemoteValuesTest, TwoHundredThousandAddedChildrenAreCheckedForDuplicates) {
  boost::intrusive_ptr<Object> programs = Get("|Programs", &recorder);
  ASSERT_TRUE(programs);
  const auto* remote = static_cast<const RemoteObject*>(programs.get());
  const std::vector<uint64_t> before = SlotIds(*remote);
  // New ids, with the present ones and every thousandth new one repeated.
  std::vector<uint64_t> ids(before.begin(), before.end());
  for (uint64_t i = 0; ids.size() < 200000; ++i) {
    ids.push_back(1000000 + i);
    if (i % 1000 == 999) ids.push_back(1000000 + i - 500);
  }
  const int start = before.empty() ? 0 : 1;
  ASSERT_TRUE(Publish(Ids::kPrograms, [&](auto& m) { FillChildAdded(m, start, ids); }));
  const std::string added = "added " + std::to_string(start) + "+200000";
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw(added); }, std::chrono::milliseconds(60000)));
  const std::vector<uint64_t> after = SlotIds(*remote);
  EXPECT_EQ(after, AddedOneByOne(before, start, ids));
  EXPECT_EQ(std::unordered_set<uint64_t>(after.begin(), after.end()).size(), after.size());
}

TEST_F(RemoteValuesTest, ObjectNotificationsUpdateTheProxy) {
  boost::intrusive_ptr<Object> volume = Get(kVolumePath, &recorder);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->ConvertValueToText(volume->GetValue()), "100");

  ASSERT_TRUE(
      Publish(Ids::kVolume, [](auto& m) { m.mutable_object_enablement_changed()->set_enabled(true); }));
  ASSERT_TRUE(Publish(Ids::kVolume, [&](auto& m) {
    m.mutable_object_value_descriptor_reassigned()->set_value_descriptor_id(
        instrument->Id(Ids::kClockSourceDescriptor));
  }));
  ASSERT_TRUE(Publish(Ids::kVolume, [](auto& m) {
    auto* changed = m.mutable_object_database_id_changed();
    changed->set_uuid("0123456789abcdef");
    changed->set_row_id(12);
    changed->set_copied_from_uuid("short");
    changed->set_copied_from_row_id(7);
  }));
  ASSERT_TRUE(WaitFor([&] { return recorder.Saw("database id"); }));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"enablement", "descriptor", "database id"}));
  EXPECT_STREQ(volume->GetParameterDescriptor()->GetName(), "Clock Source");
  EXPECT_TRUE(ValueIs(volume, 100));  // the value stays
  EXPECT_EQ(static_cast<RemoteObject*>(volume.get())->GetValueText(), std::nullopt);
  EXPECT_EQ(volume->GetDatabaseRowId(), 12);
  EXPECT_EQ(volume->GetObjectInfo()->uuid(), "0123456789abcdef");
  EXPECT_EQ(volume->GetCopiedFromDatabaseUuid(), Poco::UUID::null());
  EXPECT_EQ(volume->GetCopiedFromDatabaseRowId(), 7);

  // An unknown descriptor leaves the object without one.
  ASSERT_TRUE(Publish(Ids::kVolume, [&](auto& m) {
    m.mutable_object_value_descriptor_reassigned()->set_value_descriptor_id(instrument->Id(299));
  }));
  ASSERT_TRUE(WaitFor([&] { return !volume->HasValue(); }));
  EXPECT_EQ(volume->GetParameterDescriptor(), &DummyParameterDescriptor::sInstance);
}

//==============================================================================
TEST_F(RemoteValuesTest, HumanReadableLocationsCountIndexesFromOne) {
  auto made = [&](int64_t id, const std::string& path) {
    VPM::GetDigestResponse digest;
    digest.set_object_id(id);
    digest.set_full_path(path);
    return boost::intrusive_ptr<Object>(new RemoteObject(&client, digest));
  };
  const boost::intrusive_ptr<Object> ancestor = made(9001, "|P");
  struct Case {
    std::string path, expected;
  };
  const std::vector<Case> cases = {
      {"|P|S|0|Filter Matrix|K", "S: 1: K"},
      {"|P|Object|12", "13"},
      {"|P||K", "1: K"},                // an empty component is index 0
      {"|P|2147483647", "2147483648"},  // the largest index
      {"|P|2147483648", "2147483648"},  // too large for an index: shown as it is
      {"|P|99999999999999999999", "99999999999999999999"},
      {"|P", ""},
      {"|", ""},
  };
  int64_t id = 9100;
  for (const Case& c : cases)
    EXPECT_EQ(made(++id, c.path)->GetHumanReadableRelativeLocation(ancestor.get()), c.expected) << c.path;
}

}  // namespace
}  // namespace Orrery
