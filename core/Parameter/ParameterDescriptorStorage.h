#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <vector>

#include "Parameter/ParameterDescriptor.h"
#include "Parameter/ParameterDescriptor.pb.h"

namespace Orrery {

// A descriptor held entirely on the client, recalled from its wire message.
class ParameterDescriptorStorage : public ParameterDescriptor {
public:
  ParameterDescriptorStorage() = default;
  // Listeners hear ParameterDescriptorDeleted first, while all of it is whole.
  ~ParameterDescriptorStorage() override;

  ParameterValue GetMinValueAsParameterValue() const override { return minValue_; }
  ParameterValue GetMaxValueAsParameterValue() const override { return maxValue_; }
  int32_t GetMinValue() const override;
  int32_t GetMaxValue() const override;
  bool AllowUndo() const override { return allowUndo_; }
  ParameterType GetParameterType() const override { return type_; }
  bool CanModulate() const override { return canModulate_; }
  ParameterValue ConvertTextToValue(const std::string& text) const override;
  std::string ConvertValueToText(const ParameterValue& value) const override;
  int32_t GetMaxTextLength() const override { return maxTextLength_; }
  std::string GetUnitText() const override { return unitText_; }
  int32_t GetNumValueGroups() const override;
  // Valid until the next Recall, as the name is: a descriptor held locally
  // is recalled by its owner, on one thread at a time.
  const char* GetValueGroupName(int index) const override;

  virtual void Recall(const VeskProtocolMessage::ParameterDescriptor& message);

  // The taper of the last message that held one; not reachable through
  // GetControlTaper, which stays the base's.
  const boost::shared_ptr<ParameterControlTaper>& GetHeldControlTaper() const { return controlTaper_; }

private:
  ParameterType type_ = TYPE_INTEGER;
  ParameterValue minValue_;
  ParameterValue maxValue_;
  int32_t maxTextLength_ = 0;
  bool canModulate_ = false;
  bool allowUndo_ = false;
  std::string unitText_;
  std::string nameText_;
  std::vector<std::string> valueGroupNames_;
  boost::shared_ptr<ParameterControlTaper> controlTaper_;
};

}  // namespace Orrery
