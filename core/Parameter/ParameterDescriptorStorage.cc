/*
 * Implements the client-held descriptor that Recall fills from a wire message. It holds the range
 * as ParameterValues read as int32, the flags, the unit and maximum text length, and the kind
 * translated through sParameterTypeStorageConverter. It also keeps the value group names and an
 * optional taper. Text conversion is a stub that gives 0 and empty text.
 */
#include "Parameter/ParameterDescriptorStorage.h"

#include "Parameter/ParameterControlTaper.h"
#include "Parameter/ParameterStorageConverter.h"

namespace Orrery {

ParameterDescriptorStorage::~ParameterDescriptorStorage() { TellDeleted(); }

int32_t ParameterDescriptorStorage::GetMinValue() const { return minValue_.GetInt32(); }

int32_t ParameterDescriptorStorage::GetMaxValue() const { return maxValue_.GetInt32(); }

ParameterValue ParameterDescriptorStorage::ConvertTextToValue(const std::string&) const {
  return ParameterValue(int32_t{0});
}

std::string ParameterDescriptorStorage::ConvertValueToText(const ParameterValue&) const {
  return std::string();
}

int32_t ParameterDescriptorStorage::GetNumValueGroups() const {
  return static_cast<int32_t>(valueGroupNames_.size());
}

const char* ParameterDescriptorStorage::GetValueGroupName(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= valueGroupNames_.size()) return "";
  return valueGroupNames_[static_cast<size_t>(index)].c_str();
}

void ParameterDescriptorStorage::Recall(const VeskProtocolMessage::ParameterDescriptor& message) {
  nameText_ = message.name();
  // name_ points into nameText_, so the name stays valid only until the next Recall reassigns
  // nameText_.
  name_ = nameText_.c_str();

  // Reset first, so a message without a bound reads as null (GetInt32 gives 0) rather than keeping
  // the previous message's bound.
  minValue_ = ParameterValue();
  if (message.has_min_value()) minValue_.FromMessageValue(message.min_value());
  maxValue_ = ParameterValue();
  if (message.has_max_value()) maxValue_.FromMessageValue(message.max_value());

  canModulate_ = message.can_modulate();
  allowUndo_ = message.allow_undo();
  unitText_ = message.unit_text();
  maxTextLength_ = message.max_text_length();
  type_ = sParameterTypeStorageConverter.FromStorage(message.type());

  if (message.has_control_taper()) {
    // A taper that cannot be made leaves the previous one in place.
    if (auto taper = ParameterControlTaper::CreateAndRecall(message.control_taper())) controlTaper_ = taper;
  }

  valueGroupNames_.assign(message.value_group_name().begin(), message.value_group_name().end());
}

}  // namespace Orrery
