/*
 * Builds the shared tables from constant name arrays and hands them out by number. Each table
 * keeps a flat name list plus a map from a main category to its sub-categories. All names are
 * pointers to string literals, so copying a table copies pointers, never text. Table 1 is never
 * filled, so GetCategories gives null for it, as for any other absent number.
 */
#include "UI/Panel/Common/MetadataCategories.h"

#include <cstddef>

namespace Orrery::CommonPanel {

namespace {

// Plain arrays, constant-initialised: the product's tables are built during
// static initialisation, possibly before any dynamic initialiser of this file.
constexpr const char* kFactoryUser[] = {"Factory", "User"};
constexpr const char* kTempoTime[] = {"Tempo", "Time"};
constexpr const char* kSimpleComplex[] = {"Simple", "Complex"};
constexpr const char* kScales[] = {"Western", "Eastern", "Modern"};
constexpr const char* kPitchLanes[] = {"Simple", "Melodic", "Octaves", "Detune"};

// The first fifteen names are main categories; each of the last seven appears in exactly one group
// of the performances' subCategories map below.
constexpr const char* kPerformances[] = {
    "Bass",       "Lead",        "Pad",         "Synth",     "Bell/Mallet", "Gtr/Plucked",
    "Percussion", "Piano/Keys",  "Brass",       "Woodwind",  "Strings",     "Vocal/Airy",
    "Seq",        "SFX",         "User",        "Arpeggio",  "Fast Synth",  "Just 4 Fun",
    "Orchestral", "Rhythm Hard", "Rhythm Soft", "Soundscape"};

constexpr const char* kSamples[] = {
    "Bass",      "Lead",       "Pad",     "Synth",   "Bell/Mallet", "Pluck",       "Perc",     "Keys",
    "Brass",     "Woodwind",   "Strings", "Vocal",   "Seq/Attack",  "SFX/Hits",    "User",     "Ac Bass",
    "Ac Guitar", "Ac Piano",   "Attack",  "Bass FX", "Brass Ens",   "Brass Solo",  "Cymbal",   "Drum",
    "E Bass",    "E Guitar",   "E Piano", "Effects", "Guitar FX",   "Hits",        "Keyboard", "Kick",
    "Organ",     "Percussion", "Plucked", "Snare",   "String Ens",  "String Solo", "Waveform"};

// N is deduced from the array, so every entry is copied: Names(kScales) holds three pointers.
template <std::size_t N>
std::vector<const char*> Names(const char* const (&names)[N]) {
  return std::vector<const char*>(names, names + N);
}

}  // namespace

MetadataCategories::MetadataCategories() {
  // operator[] creates each table on first use; the keys, not positions, give the table numbers.
  tables[0].categoryNames = Names(kFactoryUser);

  TypeCategories& performances = tables[2];
  performances.categoryNames = Names(kPerformances);
  performances.subCategories = {
      {"Pad", {"Soundscape"}},
      {"Synth", {"Fast Synth"}},
      {"Strings", {"Orchestral"}},
      {"Seq", {"Arpeggio", "Just 4 Fun", "Rhythm Hard", "Rhythm Soft"}},
  };
  // Programs share the performances' table; copied once it is complete.
  tables[3] = tables[2];

  tables[4].categoryNames = Names(kFactoryUser);
  tables[5].categoryNames = Names(kScales);

  TypeCategories& samples = tables[6];
  samples.categoryNames = Names(kSamples);
  // Keys are std::string, so a group is found by equal text, not by the same pointer.
  samples.subCategories = {
      {"Bass", {"Ac Bass", "E Bass", "Bass FX"}},
      {"Pluck", {"Ac Guitar", "E Guitar", "Guitar FX", "Plucked"}},
      {"Perc", {"Kick", "Snare", "Drum", "Cymbal", "Percussion"}},
      {"Keys", {"Ac Piano", "E Piano", "Keyboard", "Organ"}},
      {"Brass", {"Brass Ens", "Brass Solo"}},
      {"Strings", {"String Ens", "String Solo"}},
      {"Seq/Attack", {"Attack"}},
      {"SFX/Hits", {"Hits", "Effects"}},
  };

  tables[7].categoryNames = Names(kTempoTime);
  tables[8].categoryNames = Names(kTempoTime);
  tables[9].categoryNames = Names(kPitchLanes);
  tables[10].categoryNames = Names(kSimpleComplex);
  tables[11].categoryNames = Names(kSimpleComplex);
}

// find keeps this const and never adds an empty table; the returned pointer lives as long as this
// object.
const MetadataCategories::TypeCategories* MetadataCategories::GetCategories(int tableNumber) const {
  const auto found = tables.find(tableNumber);
  return found == tables.end() ? nullptr : &found->second;
}

}  // namespace Orrery::CommonPanel
