/*
 * Tests ListenerList and ChangeBroadcaster by having every listener append its name to one shared
 * log, so the call order of a notification can be compared to a list of strings. Recorder and
 * ChangeRecorder pair a callback interface with CallLog, whose one-shot action lets a listener add
 * or remove listeners, or start a nested pass, from inside its own call. Each table case arms such
 * an action and then runs two passes. The first pass shows how the change affects the pass that is
 * running, and the second shows the membership it leaves behind. A threaded test checks that
 * concurrent adds, removals and notifications leave only the permanent listener.
 */
#include "Object/ListenerList.h"

#include "API/ChangeBroadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/bind/bind.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Util/STLHelper.h"

namespace {

using Orrery::ListenerList;

// Callback interface held by ListenerList in these tests; the int carries the notified value.
class Probe {
public:
  virtual ~Probe() = default;
  virtual void Changed(int value) = 0;
};

// Logs its name on every call and runs its action (once, when set).
class CallLog {
public:
  CallLog(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  void OnNextCall(std::function<void()> action) { action_ = std::move(action); }

protected:
  void Record() {
    log_.push_back(name_);
    // The action is moved out and cleared before it runs, so a nested notification started by the
    // action cannot run it a second time.
    if (action_) std::exchange(action_, {})();
  }

private:
  std::string name_;
  // Held by reference, so the log vector must outlive the recorder.
  std::vector<std::string>& log_;
  std::function<void()> action_;
};

class Recorder : public Probe, public CallLog {
public:
  using CallLog::CallLog;
  void Changed(int) override { Record(); }
};

void NotifyAll(ListenerList<Probe>& list, int value = 0) {
  // The bound call takes the listener as its first argument and forwards value to Changed.
  list.Notify(boost::bind(&Probe::Changed, boost::placeholders::_1, value));
}

TEST(ListenerListTest, ChangesDuringANotification) {
  struct Case {
    const char* name;
    // Only a, b and c are added before arrange runs; d is there for cases that add it during a
    // pass.
    std::function<void(ListenerList<Probe>&, Recorder& a, Recorder& b, Recorder& c, Recorder& d)> arrange;
    std::vector<std::string> firstPass, secondPass;
  };
  const Case cases[] = {
      {"a removes the later c",
       [](auto& list, auto& a, auto&, auto& c, auto&) { a.OnNextCall([&] { list.Remove(&c); }); },
       {"a", "b"},
       {"a", "b"}},
      {"b removes itself",
       [](auto& list, auto&, auto& b, auto&, auto&) { b.OnNextCall([&] { list.Remove(&b); }); },
       {"a", "b", "c"},
       {"a", "c"}},
      {"a adds d",
       [](auto& list, auto& a, auto&, auto&, auto& d) { a.OnNextCall([&] { list.Add(&d); }); },
       {"a", "b", "c"},
       {"a", "b", "c", "d"}},
      {"b removes a, which is already past",
       [](auto& list, auto& a, auto& b, auto&, auto&) { b.OnNextCall([&] { list.Remove(&a); }); },
       {"a", "b", "c"},
       {"b", "c"}},
      {"a starts a nested pass in which b removes itself",
       [](auto& list, auto& a, auto& b, auto&, auto&) {
         // b is armed only once a's call has started, so b's removal happens in the nested pass
         // and not in an earlier one.
         a.OnNextCall([&] {
           b.OnNextCall([&] { list.Remove(&b); });
           NotifyAll(list);
         });
       },
       // The nested pass runs a, b, c inside a's call; the outer pass then
       // skips the emptied slot of b.
       {"a", "a", "b", "c", "c"},
       {"a", "c"}},
      {"c removes and adds itself again",
       [](auto& list, auto&, auto&, auto& c, auto&) {
         c.OnNextCall([&] {
           list.Remove(&c);
           list.Add(&c);
         });
       },
       {"a", "b", "c"},
       {"a", "b", "c"}},
  };
  // Each case builds a fresh log, fresh recorders and a fresh list, so no armed action or
  // membership change carries over.
  for (const Case& c : cases) {
    std::vector<std::string> log;
    Recorder a("a", log), b("b", log), cc("c", log), d("d", log);
    ListenerList<Probe> list;
    list.Add(&a);
    list.Add(&b);
    list.Add(&cc);
    c.arrange(list, a, b, cc, d);
    NotifyAll(list);
    EXPECT_EQ(log, c.firstPass) << c.name;
    log.clear();
    // The armed actions were used up in the first pass, so this pass shows only the membership
    // that the first one left.
    NotifyAll(list);
    EXPECT_EQ(log, c.secondPass) << c.name;
  }
}

TEST(ListenerListTest, AddsOnceAndIgnoresUnknownRemovals) {
  std::vector<std::string> log;
  Recorder a("a", log), stranger("stranger", log);
  ListenerList<Probe> list;
  list.Add(&a);
  // The second Add of a is a duplicate; the single "a" below shows it is kept once.
  list.Add(&a);
  // Removing a listener that was never added leaves the list unchanged.
  list.Remove(&stranger);
  NotifyAll(list);
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  list.Remove(&a);
  NotifyAll(list);
  EXPECT_EQ(log, std::vector<std::string>{"a"});

  std::vector<int> v{1, 2};
  // Returns false and leaves v as it is when the value is already present, and returns true after
  // appending otherwise.
  EXPECT_FALSE(STLHelper::push_back_unique(v, 2));
  EXPECT_TRUE(STLHelper::push_back_unique(v, 3));
  EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));
}

// Listeners come and go on some threads while others notify.
TEST(ListenerListTest, ConcurrentNotificationsAndChanges) {
  struct Counter : Probe {
    std::atomic<int> calls{0};
    void Changed(int) override { ++calls; }
  };
  ListenerList<Probe> list;
  Counter permanent;
  list.Add(&permanent);
  std::vector<Counter> transient(4);
  std::atomic<bool> done{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!done) NotifyAll(list);
    });
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Thread 0 uses counters 0 and 1 and thread 1 uses 2 and 3 (for example t=1, i=3 gives 3),
        // so no counter is added by two threads at once.
        Counter& mine = transient[2 * t + i % 2];
        list.Add(&mine);
        list.Remove(&mine);
      }
    });
  // Threads 2 and up add and remove. They are joined first, and only then are the notifier threads
  // 0 and 1 stopped, so notifying overlaps every change.
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  done = true;
  threads[0].join();
  threads[1].join();

  // Only the permanent listener is left.
  const int before = permanent.calls;
  // Totals are taken before the final pass; if they are unchanged after it, no transient counter
  // was still listed.
  int transientCalls = 0;
  for (auto& c : transient) transientCalls += c.calls;
  NotifyAll(list);
  // Every notifier has been joined, so the final pass is the only call still added to the
  // permanent count.
  EXPECT_EQ(permanent.calls, before + 1);
  int after = 0;
  for (auto& c : transient) after += c.calls;
  EXPECT_EQ(after, transientCalls);
}

//==============================================================================
// The undo managers' change broadcaster: a removal during a send skips no
// other listener, whether made from inside a callback or from another thread.
class Broadcaster : public Orrery::ChangeBroadcaster {
public:
  using ChangeBroadcaster::SendChangeMessage;
};

// Appends its name to the shared log each time the broadcaster calls it.
class ChangeRecorder : public Orrery::ChangeListener, public CallLog {
public:
  using CallLog::CallLog;
  void ChangeListenerCallback(Orrery::ChangeBroadcaster*) override { Record(); }
};

TEST(ChangeBroadcasterTest, RemovalsDuringASendSkipNoOtherListener) {
  using Arrange = std::function<void(Broadcaster&, ChangeRecorder&, ChangeRecorder&, ChangeRecorder&)>;
  struct Case {
    const char* name;
    Arrange arrange;
    std::vector<std::string> firstPass, secondPass;
  };
  const Case cases[] = {
      {"a removes itself",
       [](auto& broadcaster, auto& a, auto&, auto&) {
         a.OnNextCall([&] { broadcaster.RemoveChangeListener(&a); });
       },
       {"a", "b", "c"},
       {"b", "c"}},
      // (During a's own call, another thread's removal of a waits for it.)
      {"another thread removes a during b's call",
       [](auto& broadcaster, auto& a, auto& b, auto&) {
         // join makes the removal finish before b's call returns; a was already called, so only
         // the second pass loses it.
         b.OnNextCall([&] { std::thread([&] { broadcaster.RemoveChangeListener(&a); }).join(); });
       },
       {"a", "b", "c"},
       {"b", "c"}},
      {"b removes the later c",
       [](auto& broadcaster, auto&, auto& b, auto& c) {
         b.OnNextCall([&] { broadcaster.RemoveChangeListener(&c); });
       },
       {"a", "b"},
       {"a", "b"}},
      {"b removes a and itself, then adds a again",
       [](auto& broadcaster, auto& a, auto& b, auto&) {
         // a has already been called and b is the listener in progress, so removing both does not
         // cause c to be skipped in this send.
         b.OnNextCall([&] {
           broadcaster.RemoveChangeListener(&a);
           broadcaster.RemoveChangeListener(&b);
           broadcaster.AddChangeListener(&a);  // appended: called later in this send
         });
       },
       {"a", "b", "c", "a"},
       {"c", "a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> log;
    ChangeRecorder a("a", log), b("b", log), cc("c", log);
    // A fresh broadcaster and fresh recorders per case keep armed actions from leaking between
    // cases.
    Broadcaster broadcaster;
    broadcaster.AddChangeListener(&a);
    broadcaster.AddChangeListener(&b);
    broadcaster.AddChangeListener(&cc);
    c.arrange(broadcaster, a, b, cc);
    broadcaster.SendChangeMessage();
    EXPECT_EQ(log, c.firstPass) << c.name;
    log.clear();
    broadcaster.SendChangeMessage();
    EXPECT_EQ(log, c.secondPass) << c.name;
  }
}

}  // namespace
