/*
 * Answers the application context's product questions for the corvalent with fixed values: names,
 * a UUID, a device product code and file extensions. Extensions are looked up by payload type, and
 * lane payloads are narrowed further by their subtype. The full extension list is the import list
 * plus the backup extension. Category names come from the shared Corval8 category tables, chosen
 * by data type.
 */
#include "CorvalentApplicationContext.h"

#include "Products/Corval8/MainLib/Panel/Corval8Categories.h"

namespace Orrery {
namespace Corvalent {

juce::String CorvalentApplicationContext::GetProductName() const { return "corvalent"; }

// A new Poco::UUID is parsed from the same text on every call.
Poco::UUID CorvalentApplicationContext::GetInitPerformanceUuid() const {
  return Poco::UUID("326e443a-36fb-11e9-b01c-0023dfdf0b87");
}

juce::String CorvalentApplicationContext::GetLogoImageResourceName() const {
  return "CorvalentLogomedium_png";
}

juce::String CorvalentApplicationContext::GetRequiredDeviceProductCode() const { return "x63500"; }

// Returns the first exact, case-sensitive match. For example, ("RhythmicStepGeneratorLane", "Pitch
// Lane") misses payloadTypes, then matches laneTypes and gives "cvpitchln". The same subtype with
// any other payload type gives "unknown".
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

// This is every extension from the two tables above plus the bundle extension; the backup
// extension is kept out of imports.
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

juce::StringArray CorvalentApplicationContext::GetCategoryNamesForType(int dataType,
                                                                       const juce::String& subType) const {
  // Value lanes pick their table by the lane's kind.
  static const struct {
    const char* subType;
    int table;
  } valueLanes[] = {
      {"Sample Lane", 13}, {"Pitch Lane", 9}, {"Shape Lane", 10}, {"Gate Lane", 14}, {"Step Seq Lane", 11},
  };
  // The value stays -1 for any data type not listed and for a value lane whose subtype matches
  // nothing. It is still passed to GetCategories, and a null result gives an empty list.
  int table = -1;
  switch (dataType) {
    case 4:
      table = 3;
      break;  // DATA_TYPE_PROGRAM
    case 5:
      table = 2;
      break;  // DATA_TYPE_PERFORMANCE
    case 8:
      table = 5;
      break;  // DATA_TYPE_SCALE
    case 9:
      table = 12;
      break;  // DATA_TYPE_WAVE_SEQUENCER
    case 12:
      table = 4;
      break;  // DATA_TYPE_EFFECT
    case 13:
      table = 7;
      break;  // DATA_TYPE_RHYTHMIC_STEP_GENERATOR_MASTER_CONTROL
    case 14:
      table = 8;
      break;  // DATA_TYPE_RHYTHMIC_STEP_GENERATOR_TIMING_LANE
    case 16:
      table = 0;
      break;  // DATA_TYPE_SOUND_LIST
    case 15:  // DATA_TYPE_RHYTHMIC_STEP_GENERATOR_VALUE_LANE
      // The loop keeps the last match, but the subtypes are distinct, so at most one entry sets
      // the table.
      for (const auto& lane : valueLanes)
        if (subType == lane.subType) table = lane.table;
      break;
    default:
      break;
  }
  const auto* categories = Orrery::Corval8Panel::Corval8Categories::sInstance.GetCategories(table);
  if (categories == nullptr) return {};
  return StringArrayFromVector(categories->categoryNames);
}

}  // namespace Corvalent
}  // namespace Orrery
