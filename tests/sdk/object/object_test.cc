/*
 * Tests how Object notifies listeners, cleans up removed listeners and removes child objects,
 * using TestObject, a minimal concrete Object. Its lock, active-notification count, set of objects
 * waiting for listener clean-up and global listener are static members, so every test object
 * shares one notification state. Recorder listeners append "<listener>: <callback> <object>" lines
 * to gLog, and TestObject's child hooks append "<name> hook ..." lines to the same log, so one
 * comparison checks the order of hooks and callbacks together. A listener's one-shot action can
 * add or remove listeners, delete an object or notify another object from inside a callback. The
 * fixture clears the log first and afterwards expects no running notification and no object still
 * waiting for clean-up.
 */
#include "Object/Object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Orrery::Object;
using Orrery::ParameterValue;

// Shared by Recorder and TestObject's hooks, and cleared in SetUp, so each test sees one
// interleaved sequence.
std::vector<std::string> gLog;

//==============================================================================
// A local node with named children; its notification state is shared by all
// test objects, as the remote object shares one process-wide state.
class TestObject : public Object {
public:
  // Setting parent lets changes to this object reach the parent's child hooks, as the "p hook"
  // lines in NameValueAndChildNotifications show.
  explicit TestObject(std::string name, TestObject* parentObject = nullptr) : name_(std::move(name)) {
    parent = parentObject;
  }
  // The test below expects this call to tell listeners of the deletion and to take the object out
  // of the clean-up set.
  ~TestObject() override { HandleObjectDestruction(); }

  void AddChild(const std::string& name) { children_.push_back(std::make_unique<TestObject>(name, this)); }
  // When on, the global listener in sGlobal also gets this object's notifications, seen as the
  // "g:" lines in the log.
  void HearGlobally(bool on) { globalListenerEnabled = on; }
  // Counts slots, which includes emptied ones that have not been compacted yet. It reads them
  // under the shared lock and gives 0 before any listener has been added.
  size_t ListenerSlots() const {
    std::lock_guard<std::mutex> lock(sMutex);
    return listeners ? listeners->size() : 0;
  }

  // Static, so all test objects share one lock, one active count and one waiting set, and a
  // removal on one object is deferred while any other object is notifying.
  static std::mutex sMutex;
  static int sActiveNotifications;
  static std::set<Object*> sWaiting;
  static Listener* sGlobal;

  bool IsInitialized() const override { return true; }
  void SetNameInternal(const char* name) override { name_ = name; }
  const char* GetName() const override { return name_.c_str(); }
  std::string GetFullPath() const override { return "|" + name_; }
  std::string GetHumanReadableRelativeLocation(const Object*) const override { return name_; }
  const int* GetAssociatedDatabaseTypes() const override { return kNoTypes; }
  Poco::UUID GetDatabaseUuid() const override { return Poco::UUID::null(); }
  int64_t WriteToDatabase(int64_t, const Poco::UUID*) override { return 0; }
  bool CopyFromDatabase(int64_t, ChangeType) override { return false; }
  int GetNumChildObjects() const override { return int(children_.size()); }
  Object* GetMutableChildObject(int index) const override { return children_.at(index).get(); }
  using Object::GetMutableChildObject;
  bool HasDynamicChildren() const override { return false; }
  const char* GetChildStorageTypeName() const override { return ""; }
  bool CanCreateType(const std::string&) const override { return false; }
  int CreateChildObjectsAt(int, int, ChangeType) override { return 0; }
  bool DeleteChildObjects(int, int, ChangeType) override { return false; }
  void RearrangeChildObjects(const std::vector<int>&, ChangeType) override {}
  const Orrery::ParameterDescriptor* GetParameterDescriptor() const override { return nullptr; }
  bool HasValue() const override { return true; }
  ParameterValue GetValue() const override { return value_; }
  // The value is copied so that PreSetValue can change it before it is stored: the parent's hook
  // adds 1, so 41 becomes 42.
  void SetValue(const ParameterValue& value, ChangeType changeType) override {
    ParameterValue newValue(value);
    PreSetValue(newValue);
    value_ = newValue;
    PostSetValue(changeType);
  }
  void SetValueByRelativeSteps(int, bool, ChangeType) override {}
  void SuggestValue(const ParameterValue&) override {}
  bool IsValueEditable() const override { return true; }
  bool UndoableReadFromBuffer(const std::string&) override { return false; }
  bool UndoableRecallDefaultSettings() override { return false; }
  bool CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>&) const override { return false; }
  std::string ConvertValueToText(const ParameterValue&) const override { return ""; }
  Orrery::UndoManagerBase* GetUndoManager() const override { return nullptr; }
  void SetValueInternal(ParameterValue&, ChangeType) override {}
  void HandleChildValueAboutToChange(Object* child, ParameterValue& newValue) override {
    gLog.push_back(name_ + " hook child value about to change " + child->GetName());
    newValue = ParameterValue(newValue.GetInt32() + 1);  // a parent may adjust the value
  }
  void HandleChildValueChanged(Object* child, ChangeType changeType) override {
    gLog.push_back(name_ + " hook child value changed " + child->GetName() + " " +
                   std::to_string(changeType));
  }
  void HandleChildAboutToBeRemoved(int start, int count) override {
    Hook("about to be removed", start, count);
  }
  void HandleChildRemoved(int start, int count) override { Hook("removed", start, count); }
  void SetParameterValueInternal(const ParameterValue&) override {}
  Object* GetChildObjectUnchecked(int index) const override { return children_[index].get(); }
  void DoRemoveChildObject(int start, int count, bool) override {
    Hook("do remove", start, count);
    // Clamps the end to the child count: start 2 with count 5 on three children erases only index
    // 2 and leaves 2.
    const int end = std::min(start + count, GetNumChildObjects());
    children_.erase(children_.begin() + start, children_.begin() + end);
  }
  void AdjustNumActiveNotifications(int delta) override { sActiveNotifications += delta; }
  int GetNumActiveNotifications() const override { return sActiveNotifications; }
  Listener* GetGlobalListener() const override { return sGlobal; }
  std::mutex& GetListenersMutex() const override { return sMutex; }
  std::set<Object*>& GetObjectsWaitingForListenerCleanup() const override { return sWaiting; }

private:
  static constexpr int kNoTypes[] = {0};

  // Formats "<name> hook <what> <start> <count>".
  void Hook(const char* what, int start, int count) {
    gLog.push_back(name_ + " hook " + what + " " + std::to_string(start) + " " + std::to_string(count));
  }

  std::string name_;
  ParameterValue value_;
  std::vector<std::unique_ptr<TestObject>> children_;
};

std::mutex TestObject::sMutex;
int TestObject::sActiveNotifications = 0;
std::set<Object*> TestObject::sWaiting;
Object::Listener* TestObject::sGlobal = nullptr;

// Logs "<listener>: <callback> <object> [arguments]" and runs its action
// once, on its next call.
class Recorder : public Object::Listener {
public:
  explicit Recorder(std::string name) : name_(std::move(name)) {}
  void OnNextCall(std::function<void()> action) { action_ = std::move(action); }

  void ObjectDeleted(Object* o) override { Log("deleted", o); }
  void ObjectRenamed(Object* o) override { Log("renamed", o); }
  void ObjectValueAboutToChange(Object* o) override { Log("value about to change", o); }
  void ObjectValueChanged(Object* o) override { Log("value changed", o); }
  void ChildRemoved(Object* o, int start, int count) override {
    Log("child removed", o, " " + std::to_string(start) + " " + std::to_string(count));
  }
  void ChildRearranged(Object* o, const std::vector<int>& order) override {
    std::ostringstream text;
    for (int i : order) text << " " << i;
    Log("child rearranged", o, text.str());
  }

private:
  void Log(const char* what, Object* o, const std::string& arguments = "") {
    gLog.push_back(name_ + ": " + what + " " + o->GetName() + arguments);
    // The action is cleared before it runs, so a nested notification it triggers cannot repeat it.
    if (action_) std::exchange(action_, {})();
  }

  std::string name_;
  std::function<void()> action_;
};

class ObjectTest : public testing::Test {
protected:
  void SetUp() override { gLog.clear(); }
  // Every notification has to have ended and every deferred clean-up has to be done; sGlobal is
  // reset so no test leaks a global listener.
  void TearDown() override {
    EXPECT_EQ(TestObject::sActiveNotifications, 0);
    EXPECT_TRUE(TestObject::sWaiting.empty());
    TestObject::sGlobal = nullptr;
  }
};

TEST_F(ObjectTest, ListenersChangedDuringANotification) {
  Recorder a("a"), b("b"), c("c"), d("d");  // outlive the object, which tells them of its deletion
  TestObject object("o");
  object.AddListener(&a);
  object.AddListener(&b);
  object.AddListener(&c);
  object.AddListener(&a);     // kept once
  object.RemoveListener(&d);  // never added: nothing

  // b removes itself and the later c, and adds d.
  b.OnNextCall([&] {
    object.RemoveListener(&b);
    object.RemoveListener(&c);
    object.AddListener(&d);
  });
  // b's action runs inside b's call. c's slot is emptied before its turn, so c is not called, and
  // d, which was added during the pass, is not called either.
  object.NotifyObjectRenamed();
  EXPECT_EQ(gLog, (std::vector<std::string>{"a: renamed o", "b: renamed o"}));
  EXPECT_EQ(object.ListenerSlots(), 2u);  // compacted when the notification ended

  gLog.clear();
  object.NotifyObjectRenamed();
  EXPECT_EQ(gLog, (std::vector<std::string>{"a: renamed o", "d: renamed o"}));
}

// Shows that a removal on one object is deferred while a different object notifies, because the
// state is shared.
TEST_F(ObjectTest, RemovalDuringAnotherObjectsNotificationIsCompactedByTheOutermostOne) {
  Recorder a("a"), b("b"), c("c");
  TestObject notifying("n"), other("x"), quiet("q");
  notifying.AddListener(&a);
  other.AddListener(&b);
  other.AddListener(&c);

  // The state is shared: while n notifies, x's listener is only emptied. A
  // nested notification of an object without listeners does not compact it.
  a.OnNextCall([&] {
    other.RemoveListener(&b);
    quiet.NotifyObjectRenamed();
    EXPECT_EQ(other.ListenerSlots(), 2u);
    other.NotifyObjectRenamed();
  });
  notifying.NotifyObjectRenamed();
  EXPECT_EQ(gLog, (std::vector<std::string>{"a: renamed n", "c: renamed x"}));
  EXPECT_EQ(other.ListenerSlots(), 1u);

  // Outside any notification, a notification of an object without listeners
  // still ends the pending clean-up.
  TestObject::sActiveNotifications = 1;  // as if another notification were running
  other.RemoveListener(&c);
  TestObject::sActiveNotifications = 0;
  EXPECT_EQ(other.ListenerSlots(), 1u);
  quiet.NotifyObjectRenamed();
  EXPECT_EQ(other.ListenerSlots(), 0u);
}

TEST_F(ObjectTest, AnObjectDeletedWhileWaitingForCleanUpIsLeftOut) {
  Recorder a("a"), b("b");
  TestObject notifying("n");
  auto doomed = std::make_unique<TestObject>("d");
  notifying.AddListener(&a);
  doomed->AddListener(&b);
  a.OnNextCall([&] {
    doomed->RemoveListener(&b);  // waits for the clean-up
    doomed.reset();              // tells no one (b is gone) and leaves the clean-up set
  });
  notifying.NotifyObjectRenamed();
  // Only a's call is logged; deleting doomed told no one, and TearDown later confirms it left the
  // waiting set.
  EXPECT_EQ(gLog, (std::vector<std::string>{"a: renamed n"}));

  // Deletion tells the listeners, then drops them.
  gLog.clear();
  auto other = std::make_unique<TestObject>("e");
  other->AddListener(&a);
  other.reset();
  EXPECT_EQ(gLog, (std::vector<std::string>{"a: deleted e"}));
}

TEST_F(ObjectTest, RemoveChildObject) {
  // Zero count, a negative start and a start at the child count return false and call no hook.
  // Otherwise the hooks and the listener get the count unclamped, as "2 5" shows.
  const struct {
    int start, count;
    bool removed;
    std::vector<std::string> log;
    int left;
  } cases[] = {
      {0, 0, false, {}, 3},
      {-1, 1, false, {}, 3},
      {3, 1, false, {}, 3},
      {2,
       5,
       true,
       {"p hook about to be removed 2 5", "p hook do remove 2 5", "p hook removed 2 5",
        "r: child removed p 2 5"},
       2},
      {0,
       2,
       true,
       {"p hook about to be removed 0 2", "p hook do remove 0 2", "p hook removed 0 2",
        "r: child removed p 0 2"},
       1},
  };
  for (const auto& c : cases) {
    Recorder r("r");
    TestObject object("p");
    for (const char* name : {"c0", "c1", "c2"}) object.AddChild(name);
    object.AddListener(&r);
    // Cleared after setup so the log holds only what the removal produced.
    gLog.clear();
    EXPECT_EQ(object.RemoveChildObject(c.start, c.count, false), c.removed) << c.start << "," << c.count;
    EXPECT_EQ(gLog, c.log) << c.start << "," << c.count;
    EXPECT_EQ(object.GetNumChildObjects(), c.left) << c.start << "," << c.count;
  }
}

TEST_F(ObjectTest, NameValueAndChildNotifications) {
  Recorder r("r"), global("g");
  TestObject parent("p");
  parent.AddChild("c");
  auto* child = static_cast<TestObject*>(parent.GetMutableChildObject("c"));
  ASSERT_NE(child, nullptr);
  child->AddListener(&r);
  // Only objects with HearGlobally on reach the global listener, so the rename below logs no "g:"
  // line.
  TestObject::sGlobal = &global;

  // Setting the same name again sends no notification.
  child->SetName("c");  // unchanged: nothing
  EXPECT_TRUE(gLog.empty());
  child->SetName("renamed");
  EXPECT_STREQ(child->GetName(), "renamed");

  child->HearGlobally(true);
  child->SetValue(ParameterValue(41), Object::CHANGED_BY_SERVER);
  EXPECT_EQ(child->GetValue().GetInt32(), 42);

  std::vector<int> order{2, 0, 1};
  child->NotifyChildRearranged(order);
  // The parent's hook runs before the listeners for both value callbacks; the changed hook logs
  // the change type as an integer, shown as 2.
  EXPECT_EQ(gLog, (std::vector<std::string>{
                      "r: renamed renamed",
                      "p hook child value about to change renamed",
                      "r: value about to change renamed",
                      "g: value about to change renamed",
                      "p hook child value changed renamed 2",
                      "r: value changed renamed",
                      "g: value changed renamed",
                      "r: child rearranged renamed 2 0 1",
                      "g: child rearranged renamed 2 0 1",
                  }));
}

TEST_F(ObjectTest, ChildLookUpsAndDefaults) {
  TestObject object("p");
  // Two children share the name "a"; lookups by name below return the first match, index 0.
  for (const char* name : {"a", "b", "a"}) object.AddChild(name);
  EXPECT_EQ(object.GetIndexOfChildObject("a"), 0);
  EXPECT_EQ(object.GetIndexOfChildObject("b"), 1);
  EXPECT_EQ(object.GetIndexOfChildObject("z"), -1);
  EXPECT_EQ(object.GetIndexOfChildObject(object.GetMutableChildObject(2)), 2);
  // The object is not among its own children, so -1 is returned.
  EXPECT_EQ(object.GetIndexOfChildObject(&object), -1);
  EXPECT_EQ(object.GetMutableChildObject("b"), object.GetMutableChildObject(1));
  EXPECT_EQ(object.GetMutableChildObject("z"), nullptr);

  // Default hooks count nothing, so a stack object can be held.
  boost::intrusive_ptr<Object> held(&object);
  // With the default hooks, resolving an alias gives back the object itself and the reference
  // count stays at 0.
  EXPECT_EQ(object.ResolveAlias().get(), &object);
  EXPECT_EQ(object.GetObjectReferenceCount(), 0);
  EXPECT_STREQ(object.GetStorageTypeName(), "Unknown");
  EXPECT_TRUE(object.GetCopiedFromDatabaseUuid().isNull());
}

TEST_F(ObjectTest, HumanReadableLocationHelpers) {
  const struct {
    const char* component;
    bool ignored;
  } cases[] = {{"Object", true},   {"Filter Matrix", true},   {"object", false},
               {"Objects", false}, {"Filter Matrix ", false}, {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(Object::ShouldIgnoreForHumanReadableLocation(c.component), c.ignored) << c.component;
  EXPECT_EQ(Object::GetSeparatorForHumanReadableLocation(), ": ");
  // Equal addresses show that every call returns a reference to one stored string.
  EXPECT_EQ(&Object::GetSeparatorForHumanReadableLocation(), &Object::GetSeparatorForHumanReadableLocation());
}

// Objects sharing one notification state, notified on some threads while
// listeners come and go on others.
TEST_F(ObjectTest, ConcurrentNotificationsAndListenerChanges) {
  struct Counter : Object::Listener {
    std::atomic<int> calls{0};
    void ObjectDeleted(Object*) override {}
    void ObjectValueChanged(Object*) override { ++calls; }
  };
  Counter permanent;
  TestObject first("f"), second("s");
  first.AddListener(&permanent);
  second.AddListener(&permanent);
  std::vector<Counter> transient(4);
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (TestObject* object : {&first, &second})
    threads.emplace_back([&, object] {
      while (!done) object->NotifyObjectValueChanged();
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Thread 0 uses counters 0 and 1 and thread 1 uses 2 and 3, so no counter is added by two
        // threads at once.
        Counter& mine = transient[2 * t + i % 2];
        // Nonzero i%3 picks first, so two iterations in three go to first and one to second.
        TestObject& target = i % 3 ? first : second;
        target.AddListener(&mine);
        target.RemoveListener(&mine);
      }
    });
  // The changer threads are joined before the notifiers are stopped, so notifying goes on through
  // every change.
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  done = true;
  threads[0].join();
  threads[1].join();

  // After every thread has ended, each object has compacted back to its one permanent slot.
  EXPECT_EQ(first.ListenerSlots(), 1u);
  EXPECT_EQ(second.ListenerSlots(), 1u);
}

}  // namespace
