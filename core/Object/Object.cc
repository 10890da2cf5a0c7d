/*
 * Gives Object its base behaviour: finding children by name or pointer, the order of parent hooks
 * and listener notifications around renames, removals and value changes, and the listener lists.
 * Each object's listeners live in a vector that is created on first use and guarded by the mutex
 * from GetListenersMutex. NotifyListeners calls each listener, then the global one, with that
 * mutex released, and registers each call in one process-wide ListenerCalls record so that
 * RemoveListener can wait for a call under way on another thread. Entries removed during a
 * notification are nulled and their object recorded; they are compacted when no notification is
 * active.
 */
#include "Object/Object.h"

#include <algorithm>
#include <cstring>

#include "Util/ListenerCalls.h"
#include "Util/STLHelper.h"

namespace Orrery {

namespace {

// The calls of every object's listeners, each told by its object; one record
// for all, as the subclasses may share their notification lock too. Never
// destroyed: objects may still tell their listeners while the program ends.
ListenerCalls& ObjectListenerCalls() {
  // A function-local static, so it is created once, on first use, even when threads race to reach
  // it.
  static ListenerCalls* const calls = new ListenerCalls;
  return *calls;
}

}  // namespace

// boost::intrusive_ptr finds these two free functions; the counting itself is left to the object's
// own methods.
void intrusive_ptr_add_ref(Object* object) { object->AddObjectReference(); }

void intrusive_ptr_release(Object* object) { object->ReleaseObjectReference(); }

// `listeners` stays null until the first AddListener, and deleting null does nothing.
Object::~Object() { delete listeners; }

//==============================================================================
boost::intrusive_ptr<Object> Object::ResolveAlias() { return boost::intrusive_ptr<Object>(this); }

// Returns the first child whose name matches, skipping null slots; null when none matches.
Object* Object::GetMutableChildObject(const char* name) const {
  const int count = GetNumChildObjects();
  for (int i = 0; i < count; ++i) {
    Object* child = GetMutableChildObject(i);
    if (child != nullptr && std::strcmp(child->GetName(), name) == 0) return child;
  }
  return nullptr;
}

// Compares pointers only, so a null argument matches the first null slot; -1 when nothing matches.
int Object::GetIndexOfChildObject(const Object* child) const {
  const int count = GetNumChildObjects();
  for (int i = 0; i < count; ++i) {
    if (GetMutableChildObject(i) == child) return i;
  }
  return -1;
}

int Object::GetIndexOfChildObject(const char* name) const {
  const int count = GetNumChildObjects();
  for (int i = 0; i < count; ++i) {
    Object* child = GetMutableChildObject(i);
    if (child != nullptr && std::strcmp(child->GetName(), name) == 0) return i;
  }
  return -1;
}

// These hooks do nothing here; the calls below run them at fixed points around each change.
void Object::HandleChildValueAboutToChange(Object*, ParameterValue&) {}
void Object::HandleChildValueChanged(Object*, ChangeType) {}
void Object::HandleChildAdded(int, int) {}
void Object::HandleChildAboutToBeRemoved(int, int) {}
void Object::HandleChildRemoved(int, int) {}
void Object::HandleChildRearranged(const std::vector<int>&) {}

//==============================================================================
void Object::SetName(const char* name) {
  // Setting the current name changes nothing and tells no listener.
  if (std::strcmp(GetName(), name) == 0) return;
  SetNameInternal(name);
  NotifyObjectRenamed();
}

bool Object::RemoveChildObject(int start, int count, bool flag) {
  // Start must name an existing child and count must be at least one; for example, with 3
  // children, start 3 returns false.
  if (start < 0 || count < 1 || start >= GetNumChildObjects()) return false;
  HandleChildAboutToBeRemoved(start, count);
  DoRemoveChildObject(start, count, flag);
  HandleChildRemoved(start, count);
  // Listeners are told last, after both hooks, so they see the children already removed.
  NotifyChildRemoved(start, count);
  return true;
}

void Object::PreSetValue(ParameterValue& newValue) {
  // The parent sees newValue by reference before any listener is told.
  if (Object* parentObject = GetParentObject()) parentObject->HandleChildValueAboutToChange(this, newValue);
  NotifyObjectValueAboutToChange();
}

void Object::PostSetValue(ChangeType changeType) {
  if (Object* parentObject = GetParentObject()) parentObject->HandleChildValueChanged(this, changeType);
  NotifyObjectValueChanged();
}

void Object::HandleObjectDestruction() {
  // The object is then taken out of the cleanup set, so the end of a later notification does not
  // reach it.
  NotifyObjectDeleted();
  std::lock_guard<std::mutex> lock(GetListenersMutex());
  GetObjectsWaitingForListenerCleanup().erase(this);
}

//==============================================================================
void Object::AddListener(Listener* listener) const {
  std::lock_guard<std::mutex> lock(GetListenersMutex());
  if (listeners == nullptr) listeners = new std::vector<Listener*>;
  STLHelper::push_back_unique(*listeners, listener);
}

void Object::RemoveListener(Listener* listener) const {
  {
    // The vector is looked at only under the lock: another thread may be
    // creating it.
    std::lock_guard<std::mutex> lock(GetListenersMutex());
    if (listeners != nullptr) {
      auto found = std::find(listeners->begin(), listeners->end(), listener);
      // During a notification the entry is only nulled, which keeps the positions used by the
      // running pass valid.
      if (found != listeners->end() && GetNumActiveNotifications() < 1) {
        listeners->erase(found);
      } else if (found != listeners->end()) {
        *found = nullptr;
        GetObjectsWaitingForListenerCleanup().insert(const_cast<Object*>(this));
      }
    }
  }
  // The wait happens after the lock is released; a call under way that takes the listeners lock
  // could otherwise never return.
  ObjectListenerCalls().WaitForCallsElsewhere(listener, this);
}

void Object::RemoveAllListeners() const {
  std::lock_guard<std::mutex> lock(GetListenersMutex());
  if (listeners == nullptr) return;
  if (GetNumActiveNotifications() < 1) {
    listeners->clear();
  } else {
    std::fill(listeners->begin(), listeners->end(), nullptr);
    GetObjectsWaitingForListenerCleanup().insert(const_cast<Object*>(this));
  }
}

template <typename Callback>
void Object::NotifyListeners(const Callback& callback) {
  std::mutex& mutex = GetListenersMutex();
  std::unique_lock<std::mutex> lock(mutex);
  AdjustNumActiveNotifications(+1);
  if (listeners != nullptr && !listeners->empty()) {
    // Entries removed during the pass are only emptied, so the vector does
    // not shrink; entries appended during the pass wait for the next one.
    const int32_t count = static_cast<int32_t>(listeners->size());
    for (int32_t i = 0; i < count; ++i) {
      Listener* listener = (*listeners)[i];
      if (listener == nullptr) continue;
      // `call` registers this listener as being called for this object until it goes out of scope,
      // after the lock is taken again.
      const ListenerCalls::Call call = ObjectListenerCalls().Begin(listener, this);
      lock.unlock();
      callback(listener);
      lock.lock();
    }
  }
  Listener* global = GetGlobalListener();
  // The global listener runs after the object's own listeners, and only while it is enabled.
  if (global != nullptr && globalListenerEnabled) {
    const ListenerCalls::Call call = ObjectListenerCalls().Begin(global, this);
    lock.unlock();
    callback(global);
    lock.lock();
  }
  AdjustNumActiveNotifications(-1);
  // For example, a notification begun inside a callback raises the count from 1 to 2; a removal
  // there nulls an entry, the inner end brings the count back to 1, and only the outer end, at 0,
  // compacts.
  if (GetNumActiveNotifications() == 0) {
    std::set<Object*>& waiting = GetObjectsWaitingForListenerCleanup();
    for (Object* object : waiting) {
      // Skipped when the object's vector has not been created.
      if (object->listeners == nullptr) continue;
      auto& entries = *object->listeners;
      entries.erase(std::remove(entries.begin(), entries.end(), nullptr), entries.end());
    }
    waiting.clear();
  }
}

void Object::NotifyObjectDeleted() {
  NotifyListeners([this](Listener* l) { l->ObjectDeleted(this); });
  // Cleared after the deletion report, so no listener is told anything after ObjectDeleted.
  RemoveAllListeners();
}

void Object::NotifyObjectEnablementChanged() {
  NotifyListeners([this](Listener* l) { l->ObjectEnablementChanged(this); });
}

void Object::NotifyObjectRenamed() {
  NotifyListeners([this](Listener* l) { l->ObjectRenamed(this); });
}

void Object::NotifyObjectValueAboutToChange() {
  NotifyListeners([this](Listener* l) { l->ObjectValueAboutToChange(this); });
}

void Object::NotifyObjectValueChanged() {
  NotifyListeners([this](Listener* l) { l->ObjectValueChanged(this); });
}

void Object::NotifyObjectValueDescriptorReassigned() {
  NotifyListeners([this](Listener* l) { l->ObjectValueDescriptorReassigned(this); });
}

void Object::NotifyObjectInfoChanged() {
  NotifyListeners([this](Listener* l) { l->ObjectInfoChanged(this); });
}

void Object::NotifyObjectDatabaseIdChanged() {
  NotifyListeners([this](Listener* l) { l->ObjectDatabaseIdChanged(this); });
}

void Object::NotifyChildChanged(int index, Object* child) {
  NotifyListeners([&](Listener* l) { l->ChildChanged(this, index, child); });
}

void Object::NotifyChildAdded(int start, int count) {
  NotifyListeners([&](Listener* l) { l->ChildAdded(this, start, count); });
}

void Object::NotifyChildRemoved(int start, int count) {
  NotifyListeners([&](Listener* l) { l->ChildRemoved(this, start, count); });
}

void Object::NotifyChildRearranged(const std::vector<int>& order) {
  // A copy: the caller's vector may change while listeners run.
  const std::vector<int> copy(order);
  NotifyListeners([&](Listener* l) { l->ChildRearranged(this, copy); });
}

//==============================================================================
bool Object::ShouldIgnoreForHumanReadableLocation(const char* component) {
  // Components named "Object" or "Filter Matrix" are left out of human-readable locations.
  return std::strcmp(component, "Object") == 0 || std::strcmp(component, "Filter Matrix") == 0;
}

const std::string& Object::GetSeparatorForHumanReadableLocation() {
  static const std::string separator(": ");
  return separator;
}

}  // namespace Orrery
