#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <utility>
#include <vector>

#include "Parameter/ParameterDescriptorStorage.h"
#include "Parameter/ParameterValue.h"

namespace Orrery {

class ParameterTextConverter;

// Presents a server's descriptor, found by its name, to the client under
// another descriptor, converting values between the two.
class ParameterDescriptorRemapping {
public:
  virtual ~ParameterDescriptorRemapping() = default;

  // From the server descriptor's terms to the client's, and back; `remote` is
  // the server's descriptor.
  virtual ParameterValue TransformValueFromRemote(const ParameterDescriptorStorage& remote,
                                                  const ParameterValue& value) const = 0;
  virtual ParameterValue TransformValueToRemote(const ParameterDescriptorStorage& remote,
                                                const ParameterValue& value) const = 0;

  const std::string& GetRemapFromDescriptorName() const { return remapFromDescriptorName_; }
  const ParameterDescriptorStorage& GetRemapToDescriptor() const { return remapToDescriptor_; }
  // May be null.
  const ParameterTextConverter* GetTextConverter() const { return textConverter_; }

protected:
  ParameterDescriptorRemapping(std::string remapFromDescriptorName,
                               const ParameterTextConverter* textConverter)
      : remapFromDescriptorName_(std::move(remapFromDescriptorName)), textConverter_(textConverter) {}

  std::string remapFromDescriptorName_;
  ParameterDescriptorStorage remapToDescriptor_;
  const ParameterTextConverter* textConverter_;
};

class ParameterDescriptorRemappingList {
public:
  void Add(boost::shared_ptr<const ParameterDescriptorRemapping> remapping);
  // The first remapping for the descriptor named `name`, or an empty pointer.
  boost::shared_ptr<const ParameterDescriptorRemapping> GetRemapping(const std::string& name) const;

private:
  std::vector<boost::shared_ptr<const ParameterDescriptorRemapping>> remappings_;
};

}  // namespace Orrery
