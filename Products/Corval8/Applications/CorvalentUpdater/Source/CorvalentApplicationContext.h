/*
 * Declares the corvalent's overrides of the application context. Each is a const method that
 * returns a freshly built value, and the class declares no fields of its own.
 */
#pragma once

#include "ApplicationContext.h"

namespace Orrery {
namespace Corvalent {

// The corvalent's answers to the product questions of the context.
class CorvalentApplicationContext : public Orrery::Common::ApplicationContext {
public:
  juce::String GetProductName() const override;
  Poco::UUID GetInitPerformanceUuid() const override;
  juce::String GetLogoImageResourceName() const override;
  juce::String GetRequiredDeviceProductCode() const override;
  // subType is consulted only when payloadType is "RhythmicStepGeneratorLane"; any unmatched pair
  // gives "unknown".
  juce::String GetFileExtensionForPayloadType(const juce::String& payloadType,
                                              const juce::String& subType) const override;
  juce::StringArray GetAllowableFileExtensionsForImport() const override;
  juce::StringArray GetAllFileExtensions() const override;
  juce::String GetFileExtensionForBundle() const override;
  juce::String GetFileExtensionForBackup() const override;
  juce::StringArray GetCategoryNamesForType(int dataType, const juce::String& subType) const override;
};

}  // namespace Corvalent
}  // namespace Orrery
