#pragma once

#include <boost/shared_ptr.hpp>
#include <vector>

#include "Parameter/ControlTaper.pb.h"
#include "Parameter/ParameterValue.h"

namespace Orrery {

// Maps a control's travel (0.0 ... 1.0) onto parameter values and back, in
// place of a descriptor's linear range.
class ParameterControlTaper {
public:
  virtual ~ParameterControlTaper() = default;

  virtual void Store(VeskProtocolMessage::ControlTaper& message) const = 0;
  virtual void Recall(const VeskProtocolMessage::ControlTaper& message) = 0;
  // Writes the slope at `position` (values per whole travel) when `slope` is
  // not null.
  virtual ParameterValue TransformControlPositionToValue(float position, float* slope) const = 0;
  virtual float TransformValueToControlPosition(const ParameterValue& value) const = 0;
  virtual void DebugDump(const char* label) const = 0;

  // The taper a message describes, or an empty pointer when it describes none.
  static boost::shared_ptr<ParameterControlTaper> CreateAndRecall(
      const VeskProtocolMessage::ControlTaper& message);
};

// Straight lines between break points kept sorted by control position.
class PiecewiseLinearParameterControlTaper : public ParameterControlTaper {
public:
  struct PiecewiseLinearTaperBreakPoint {
    float controlPosition;
    ParameterValue value;
  };

  void Store(VeskProtocolMessage::ControlTaper& message) const override;
  void Recall(const VeskProtocolMessage::ControlTaper& message) override;
  ParameterValue TransformControlPositionToValue(float position, float* slope) const override;
  float TransformValueToControlPosition(const ParameterValue& value) const override;
  void DebugDump(const char*) const override {}

  // A point at a position already present goes before the points there.
  void AddBreakPoint(float controlPosition, const ParameterValue& value);

  const std::vector<PiecewiseLinearTaperBreakPoint>& GetBreakPoints() const { return breakPoints_; }

private:
  std::vector<PiecewiseLinearTaperBreakPoint> breakPoints_;
};

}  // namespace Orrery
