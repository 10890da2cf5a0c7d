#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Object/ListenerList.h"
#include "Parameter/ParameterValue.h"

namespace Orrery {

class Object;
class ParameterControlTaper;

// Everything about a parameter except its current value: kind, range, unit
// and value groups, conversions to and from text and stored form, and how a
// control's travel (0.0 ... 1.0) maps onto values. Ranges, steps and
// positions read a value as its 32-bit integer (GetInt32: 0 for other kinds).
class ParameterDescriptor {
public:
  // The SDK's own numbering of the kinds; ParameterTypeStorageConverter maps
  // them to and from the wire's.
  enum ParameterType {
    TYPE_INTEGER = 0,
    TYPE_FLOAT = 1,
    TYPE_TEXT = 2,
    TYPE_STRING_LIST = 3,
    TYPE_TOGGLE = 4,
    TYPE_DATABASE_SELECTOR = 5,
    TYPE_DATABASE_UUID_SELECTOR = 6,
    TYPE_OBJECT_ALIAS = 7,
    TYPE_OBJECT_SELECTOR = 8,
  };

  class Listener {
  public:
    virtual ~Listener() = default;
    virtual void ParameterDescriptorChanged(const ParameterDescriptor* descriptor) = 0;
    // Told while the descriptor is still whole, so that the call may read
    // any of it; the descriptor must not be used after this call.
    virtual void ParameterDescriptorDeleted(const ParameterDescriptor*) {}
  };

  ParameterDescriptor() = default;
  ParameterDescriptor(const ParameterDescriptor&) = delete;
  ParameterDescriptor& operator=(const ParameterDescriptor&) = delete;
  // Tells every listener ParameterDescriptorDeleted, unless a derived
  // destructor has already (TellDeleted), then releases the rest.
  virtual ~ParameterDescriptor();

  virtual ParameterValue GetMinValueAsParameterValue() const;
  virtual ParameterValue GetMaxValueAsParameterValue() const;
  virtual int32_t GetMinValue() const { return 0; }
  virtual int32_t GetMaxValue() const { return 0; }
  virtual void ClipValue(ParameterValue&) const {}
  virtual int32_t GetCoarseChangeMultiplier() const { return 1; }
  virtual ParameterValue GetValueWithRelativeSteps(const ParameterValue& value, int steps, bool coarse) const;
  virtual bool AllowUndo() const { return true; }
  virtual bool IsValidValue(const ParameterValue&) const { return true; }
  virtual ParameterType GetParameterType() const = 0;
  virtual bool CanModulate() const { return false; }
  virtual const ParameterDescriptor* GetModulationIntensityDescriptor() const { return nullptr; }
  // This and GetAssociatedRootObject hand out objects without a reference:
  // how long each stays valid, and where, is the concrete descriptor's to
  // say (RemoteParameterDescriptor's header does).
  virtual Object* GetModulationSourceObject(int) const { return nullptr; }
  virtual const ParameterControlTaper* GetControlTaper() const { return nullptr; }
  virtual int32_t GetMinValueForModulation() const { return GetMinValue(); }
  virtual int32_t GetMaxValueForModulation() const { return GetMaxValue(); }
  virtual ParameterValue ConvertTextToValue(const std::string& text) const = 0;
  virtual std::string ConvertValueToText(const ParameterValue& value) const = 0;
  virtual int32_t GetMaxTextLength() const { return 0; }
  virtual std::string GetUnitText() const { return std::string(); }
  virtual int32_t GetValueGroupForParameterValue(const ParameterValue&) const { return 0; }
  virtual int32_t GetNumValueGroups() const { return 0; }
  virtual const char* GetValueGroupName(int) const { return ""; }
  virtual ParameterValue ConvertValueToStorage(const ParameterValue& value) const { return value; }
  virtual ParameterValue ConvertValueFromStorage(const ParameterValue& value) const { return value; }
  // An array ended by a 0 entry, or null.
  virtual const int32_t* GetAssociatedDatabaseTypes() const { return nullptr; }
  virtual Object* GetAssociatedRootObject() const { return nullptr; }
  virtual bool IsAssociatedLeafObject(Object*) const { return false; }
  // Calls `callback` with this descriptor on every listener.
  virtual void Notify(void (Listener::*callback)(const ParameterDescriptor*)) const;

  // Control travel to value: through the taper when there is one, else
  // linearly over the range; snapped to a round step when `snap` is set.
  ParameterValue TransformControlPositionToValue(float position, bool snap, float factor) const;
  float TransformValueToControlPosition(const ParameterValue& value) const;

  uint64_t GetId() const { return id_; }
  // Virtual, so that a descriptor renamed on another thread can hand out
  // names that it keeps itself (RemoteParameterDescriptor, which leaves
  // name_ empty).
  virtual const char* GetName() const { return name_; }
  // Listeners add and remove themselves here, also on a const descriptor.
  ListenerList<Listener>& GetListeners() const { return listeners_; }

protected:
  // Tells every listener ParameterDescriptorDeleted, once. Each concrete
  // descriptor calls it first thing in its destructor, before any part of it
  // is released, so that a listener may still read all of it; by the base's
  // destructor the derived parts would be gone (and its virtual operations
  // those of the base).
  void TellDeleted();

  uint64_t id_ = 0;
  // Points at text that the concrete descriptor owns.
  const char* name_ = "";
  mutable ListenerList<Listener> listeners_;
  // When not empty, these ascending values take the place of the range.
  std::vector<int32_t> discreteValues_;

private:
  bool deletionTold_ = false;
};

// The descriptor of objects that have none: range 0 to 0, no text.
class DummyParameterDescriptor : public ParameterDescriptor {
public:
  DummyParameterDescriptor();

  ParameterType GetParameterType() const override { return TYPE_INTEGER; }
  ParameterValue ConvertTextToValue(const std::string& text) const override;
  std::string ConvertValueToText(const ParameterValue& value) const override;

  static DummyParameterDescriptor sInstance;
};

}  // namespace Orrery
