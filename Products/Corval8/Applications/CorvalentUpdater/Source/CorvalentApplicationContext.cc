#include "CorvalentApplicationContext.h"

namespace Orrery {
namespace Corvalent {

juce::String CorvalentApplicationContext::GetProductName() const { return "corvalent"; }

Poco::UUID CorvalentApplicationContext::GetInitPerformanceUuid() const {
  return Poco::UUID("326e443a-36fb-11e9-b01c-0023dfdf0b87");
}

juce::String CorvalentApplicationContext::GetLogoImageResourceName() const {
  return "CorvalentLogomedium_png";
}

juce::String CorvalentApplicationContext::GetRequiredDeviceProductCode() const { return "x63500"; }

juce::String CorvalentApplicationContext::GetFileExtensionForPayloadType(const juce::String& payloadType,
                                                                         const juce::String& subType) const {
  struct Entry {
    const char* name;
    const char* extension;
  };
  static const Entry payloadTypes[] = {
      {"Performance", "cvperf"},      {"Program", "cvprog"},
      {"Scale", "cvscale"},           {"SoundList", "cvsetlist"},
      {"WaveSequencer", "cvwaveseq"}, {"RhythmicStepGeneratorMasterControl", "cvmasterln"},
      {"TimingLane", "cvtimingln"},
  };
  static const Entry laneTypes[] = {
      {"Sample Lane", "cvsampleln"}, {"Pitch Lane", "cvpitchln"},      {"Gate Lane", "cvgateln"},
      {"Shape Lane", "cvshapeln"},   {"Step Seq Lane", "cvstepseqln"},
  };
  for (const Entry& entry : payloadTypes)
    if (payloadType == entry.name) return entry.extension;
  if (payloadType == "RhythmicStepGeneratorLane")
    for (const Entry& entry : laneTypes)
      if (subType == entry.name) return entry.extension;
  return "unknown";
}

juce::StringArray CorvalentApplicationContext::GetAllowableFileExtensionsForImport() const {
  return {"cvperf",     "cvprog",    "cvscale",  "cvsetlist", "cvwaveseq",   "cvmasterln", "cvtimingln",
          "cvsampleln", "cvpitchln", "cvgateln", "cvshapeln", "cvstepseqln", "cvbundle"};
}

juce::StringArray CorvalentApplicationContext::GetAllFileExtensions() const {
  juce::StringArray extensions = GetAllowableFileExtensionsForImport();
  extensions.add("cvbackup");
  return extensions;
}

juce::String CorvalentApplicationContext::GetFileExtensionForBundle() const { return "cvbundle"; }

juce::String CorvalentApplicationContext::GetFileExtensionForBackup() const { return "cvbackup"; }

}  // namespace Corvalent
}  // namespace Orrery
