#pragma once

#include <Poco/UUID.h>

#include <boost/intrusive_ptr.hpp>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Object/StorableObjectBase.h"
#include "Parameter/ParameterValue.h"

namespace Orrery {

class Object;
class ParameterDescriptor;
class UndoManagerBase;

// The hooks of boost::intrusive_ptr<Object>: they call the object's
// AddObjectReference and ReleaseObjectReference.
void intrusive_ptr_add_ref(Object* object);
void intrusive_ptr_release(Object* object);

//==============================================================================
// The abstract node of an object tree: a named, identified node with a
// parent, children, an optional value, storage operations and observers.
// Observers may add and remove themselves (and others) while being notified;
// the notification state (mutex, depth count, clean-up set) comes from the
// subclass, which may share it among all its objects.
class Object : public StorableObjectBase {
public:
  // Who caused a value or child change.
  enum ChangeType {
    CHANGED_BY_USER_ACTION = 0,
    CHANGED_INTERNALLY = 1,
    CHANGED_BY_SERVER = 2,
  };

  // Observer of one object; the first argument is always the notifying one.
  class Listener {
  public:
    virtual ~Listener() = default;
    virtual void ObjectDeleted(Object* object) = 0;
    virtual void ObjectEnablementChanged(Object*) {}
    virtual void ObjectRenamed(Object*) {}
    virtual void ObjectValueAboutToChange(Object*) {}
    virtual void ObjectValueChanged(Object*) {}
    virtual void ObjectValueDescriptorReassigned(Object*) {}
    virtual void ObjectInfoChanged(Object*) {}
    virtual void ObjectDatabaseIdChanged(Object*) {}
    virtual void ChildAboutToChange(Object*, int, Object*) {}
    virtual void ChildChanged(Object*, int /*index*/, Object* /*child*/) {}
    virtual void ChildAdded(Object*, int /*start*/, int /*count*/) {}
    virtual void ChildRemoved(Object*, int /*start*/, int /*count*/) {}
    virtual void ChildRearranged(Object*, const std::vector<int>&) {}
  };

  Object() = default;
  ~Object() override;

  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  //==============================================================================
  // Identity and tree.
  virtual bool IsInitialized() const = 0;
  virtual uint64_t GetObjectID() const { return objectId; }
  virtual void SetNameInternal(const char* name) = 0;
  virtual const char* GetName() const = 0;
  virtual std::string GetFullPath() const = 0;
  virtual std::string GetHumanReadableRelativeLocation(const Object* ancestor) const = 0;
  // GetParentObject and GetMutableChildObject hand out objects without a
  // reference: how long each stays valid, and where, is the subclass's to
  // say (RemoteObject's header does). Hold one with boost::intrusive_ptr to
  // keep it.
  virtual Object* GetParentObject() const { return parent; }
  virtual const int* GetAssociatedDatabaseTypes() const = 0;  // ends with 0
  virtual Poco::UUID GetDatabaseUuid() const = 0;
  virtual int64_t GetDatabaseRowId() const { return 0; }
  virtual Poco::UUID GetCopiedFromDatabaseUuid() const { return Poco::UUID::null(); }
  virtual int64_t GetCopiedFromDatabaseRowId() const { return 0; }
  virtual void SetCopiedFromUuid(Poco::UUID) {}
  virtual int64_t WriteToDatabase(int64_t rowId, const Poco::UUID* newUuid) = 0;
  virtual bool CopyFromDatabase(int64_t rowId, ChangeType changeType) = 0;
  virtual boost::intrusive_ptr<Object> ResolveAlias();
  virtual int GetNumChildObjects() const = 0;
  virtual Object* GetMutableChildObject(int index) const = 0;
  virtual Object* GetMutableChildObject(const char* name) const;
  virtual int GetIndexOfChildObject(const Object* child) const;
  virtual int GetIndexOfChildObject(const char* name) const;
  virtual bool HasDynamicChildren() const = 0;
  virtual bool CanCreateChild() const { return false; }
  virtual const char* GetChildStorageTypeName() const = 0;
  virtual bool CanCreateType(const std::string& typeName) const = 0;
  virtual int CreateChildObjectsAt(int start, int count, ChangeType changeType) = 0;
  virtual bool DeleteChildObjects(int start, int count, ChangeType changeType) = 0;
  virtual void RearrangeChildObjects(const std::vector<int>& order, ChangeType changeType) = 0;

  //==============================================================================
  // Reference counting (no counting by default) and value.
  virtual void AddObjectReference() {}
  virtual void ReleaseObjectReference() {}
  virtual int GetObjectReferenceCount() const { return 0; }
  virtual const ParameterDescriptor* GetParameterDescriptor() const = 0;
  virtual bool HasValue() const = 0;
  virtual ParameterValue GetValue() const = 0;
  virtual void SetValue(const ParameterValue& value, ChangeType changeType) = 0;
  virtual void SetValueByRelativeSteps(int steps, bool coarse, ChangeType changeType) = 0;
  virtual void SuggestValue(const ParameterValue& value) = 0;
  virtual bool IsValueEditable() const = 0;
  virtual bool UndoableReadFromBuffer(const std::string& buffer) = 0;
  virtual bool UndoableRecallDefaultSettings() = 0;
  virtual bool CollectModulationTargets(std::vector<boost::intrusive_ptr<Object>>& targets) const = 0;
  virtual std::string ConvertValueToText(const ParameterValue& value) const = 0;

  //==============================================================================
  // Observers. A removal waits for the listener's call from this object under
  // way on another thread as Client's listener contract says.
  virtual void AddListener(Listener* listener) const;
  virtual void RemoveListener(Listener* listener) const;
  virtual UndoManagerBase* GetUndoManager() const = 0;

  // Public, because a node calls them on its parent and a subclass's proxy
  // code calls them on other nodes.
  virtual void SetValueInternal(ParameterValue& value, ChangeType changeType) = 0;
  // Hooks around changes of the children; empty by default.
  virtual void HandleChildValueAboutToChange(Object* child, ParameterValue& newValue);
  virtual void HandleChildValueChanged(Object* child, ChangeType changeType);
  virtual void HandleChildAdded(int start, int count);
  virtual void HandleChildAboutToBeRemoved(int start, int count);
  virtual void HandleChildRemoved(int start, int count);
  virtual void HandleChildRearranged(const std::vector<int>& order);
  virtual void SetParameterValueInternal(const ParameterValue& value) = 0;
  virtual Object* GetChildObjectUnchecked(int index) const = 0;
  virtual void DoRemoveChildObject(int start, int count, bool flag) = 0;

  // The notification state, which a subclass may share among its objects.
  virtual void AdjustNumActiveNotifications(int delta) = 0;
  virtual int GetNumActiveNotifications() const = 0;
  virtual Listener* GetGlobalListener() const = 0;
  virtual std::mutex& GetListenersMutex() const = 0;
  virtual std::set<Object*>& GetObjectsWaitingForListenerCleanup() const = 0;

  //==============================================================================
  // Renames (and notifies) only when the name differs.
  void SetName(const char* name);
  // False for an empty or negative range or a start past the children;
  // otherwise runs the hooks, removes (the subclass clips the range) and
  // notifies with the range as given.
  bool RemoveChildObject(int start, int count, bool flag);
  // Around a value change: tell the parent, then the listeners.
  void PreSetValue(ParameterValue& newValue);
  void PostSetValue(ChangeType changeType);
  // For a subclass's destructor: tells the listeners, drops them, and takes
  // the object out of the clean-up set.
  void HandleObjectDestruction();
  void RemoveAllListeners() const;

  void NotifyObjectDeleted();
  void NotifyObjectEnablementChanged();
  void NotifyObjectRenamed();
  void NotifyObjectValueAboutToChange();
  void NotifyObjectValueChanged();
  void NotifyObjectValueDescriptorReassigned();
  void NotifyObjectInfoChanged();
  void NotifyObjectDatabaseIdChanged();
  void NotifyChildChanged(int index, Object* child);
  void NotifyChildAdded(int start, int count);
  void NotifyChildRemoved(int start, int count);
  void NotifyChildRearranged(const std::vector<int>& order);

  // Human-readable locations leave out the components "Object" and
  // "Filter Matrix" and join the others with ": ".
  static bool ShouldIgnoreForHumanReadableLocation(const char* component);
  static const std::string& GetSeparatorForHumanReadableLocation();

private:
  // Calls `callback` on every listener, then on the global listener.
  template <typename Callback>
  void NotifyListeners(const Callback& callback);

protected:
  // Whether the global listener also hears this object.
  bool globalListenerEnabled = false;
  bool enabled = true;
  Object* parent = nullptr;
  // Set by the subclass; 0 means not initialised.
  uint64_t objectId = 0;
  // Created by the first AddListener; guarded by GetListenersMutex().
  mutable std::vector<Listener*>* listeners = nullptr;
};

}  // namespace Orrery
