/*
 * Keeps remappings in the order they were added. GetRemapping scans them in that order and returns
 * the first whose source descriptor name equals the name asked for, so a later duplicate is never
 * returned.
 */
#include "Parameter/ParameterDescriptorRemapping.h"

#include <utility>

namespace Orrery {

void ParameterDescriptorRemappingList::Add(boost::shared_ptr<const ParameterDescriptorRemapping> remapping) {
  remappings_.push_back(std::move(remapping));
}

boost::shared_ptr<const ParameterDescriptorRemapping> ParameterDescriptorRemappingList::GetRemapping(
    const std::string& name) const {
  for (const auto& remapping : remappings_) {
    if (remapping->GetRemapFromDescriptorName() == name) return remapping;
  }
  return boost::shared_ptr<const ParameterDescriptorRemapping>();
}

}  // namespace Orrery
