// The metadata category tables: which tables exist, their names in order and
// their sub-categories, as the product hands them out.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Products/Corval8/MainLib/Panel/Corval8Categories.h"

namespace {

using Orrery::CommonPanel::MetadataCategories;
using Orrery::Corval8Panel::Corval8Categories;
using Strings = std::vector<std::string>;

// Copies each C string into a std::string, so a table's names compare with EXPECT_EQ by their text
// rather than by pointer.
Strings Text(const std::vector<const char*>& names) { return Strings(names.begin(), names.end()); }

// Converts each main category's list the same way and keeps the keys; an empty map gives an empty
// map.
std::map<std::string, Strings> Text(const std::map<std::string, std::vector<const char*>>& subCategories) {
  std::map<std::string, Strings> text;
  for (const auto& [name, subs] : subCategories) text[name] = Text(subs);
  return text;
}

// Every test reads the product's single static instance, so the tables are not rebuilt per test.
const Corval8Categories& Tables() { return Corval8Categories::sInstance; }

TEST(MetadataCategories, WhichTablesExist) {
  const MetadataCategories common;
  // Runs from -1 to 16 so the indices just outside each range are checked too: -1, 1, 15 and 16
  // must give null from both objects.
  for (int table = -1; table <= 16; ++table) {
    SCOPED_TRACE(table);
    // Worked: table 1 lies between 0 and 2 but is in neither range, so both GetCategories calls
    // must return null for it.
    const bool shared = table == 0 || (table >= 2 && table <= 11);
    const bool product = table >= 12 && table <= 14;
    EXPECT_EQ(common.GetCategories(table) != nullptr, shared);
    // The product answers every shared index plus 12 to 14, which the common MetadataCategories
    // returns null for.
    EXPECT_EQ(Tables().GetCategories(table) != nullptr, shared || product);
  }
}

TEST(MetadataCategories, NamesInTableOrder) {
  struct Case {
    int table;
    Strings names;
  };
  const std::vector<Case> cases = {
      {0, {"Factory", "User"}},
      {2, {"Bass",       "Lead",        "Pad",         "Synth",     "Bell/Mallet", "Gtr/Plucked",
           "Percussion", "Piano/Keys",  "Brass",       "Woodwind",  "Strings",     "Vocal/Airy",
           "Seq",        "SFX",         "User",        "Arpeggio",  "Fast Synth",  "Just 4 Fun",
           "Orchestral", "Rhythm Hard", "Rhythm Soft", "Soundscape"}},
      {4, {"Factory", "User"}},
      {5, {"Western", "Eastern", "Modern"}},
      {7, {"Tempo", "Time"}},
      {8, {"Tempo", "Time"}},
      {9, {"Simple", "Melodic", "Octaves", "Detune"}},
      {10, {"Simple", "Complex"}},
      {11, {"Simple", "Complex"}},
      {12, {"Tempo", "Time"}},
      {13, {"Acoustic", "Complex", "Drums", "Electric", "Percussion", "SFX", "Synth"}},
      {14, {"Simple", "Complex"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const auto* table = Tables().GetCategories(c.table);
    ASSERT_NE(table, nullptr);
    // Compares the text, so the check holds wherever the names are stored.
    EXPECT_EQ(Text(table->categoryNames), c.names);
    // Among these cases only table 2 carries sub-categories; every other listed table must have an
    // empty map.
    EXPECT_EQ(table->subCategories.empty(), c.table != 2);
  }
  // Table 6 is too long to list, so only its size and two entries are pinned; WhichTablesExist
  // already requires index 6 to exist.
  const auto* samples = Tables().GetCategories(6);
  ASSERT_EQ(samples->categoryNames.size(), 39u);
  EXPECT_STREQ(samples->categoryNames[14], "User");
  EXPECT_STREQ(samples->categoryNames[38], "Waveform");
}

TEST(MetadataCategories, SubCategories) {
  const std::map<std::string, Strings> performances = {
      {"Pad", {"Soundscape"}},
      {"Synth", {"Fast Synth"}},
      {"Strings", {"Orchestral"}},
      {"Seq", {"Arpeggio", "Just 4 Fun", "Rhythm Hard", "Rhythm Soft"}},
  };
  const std::map<std::string, Strings> samples = {
      {"Bass", {"Ac Bass", "E Bass", "Bass FX"}},
      {"Pluck", {"Ac Guitar", "E Guitar", "Guitar FX", "Plucked"}},
      {"Perc", {"Kick", "Snare", "Drum", "Cymbal", "Percussion"}},
      {"Keys", {"Ac Piano", "E Piano", "Keyboard", "Organ"}},
      {"Brass", {"Brass Ens", "Brass Solo"}},
      {"Strings", {"String Ens", "String Solo"}},
      {"Seq/Attack", {"Attack"}},
      {"SFX/Hits", {"Hits", "Effects"}},
  };
  // std::map orders the main categories by key, so their order of definition does not matter, but
  // each sub-category list must match in order.
  EXPECT_EQ(Text(Tables().GetCategories(2)->subCategories), performances);
  EXPECT_EQ(Text(Tables().GetCategories(6)->subCategories), samples);

  // Programs use a copy of the performances' table.
  const auto* programs = Tables().GetCategories(3);
  // Compared as text, so the names must be equal whether or not the two tables share storage.
  EXPECT_EQ(Text(programs->categoryNames), Text(Tables().GetCategories(2)->categoryNames));
  EXPECT_EQ(Text(programs->subCategories), performances);

  // Every sub-category is also listed among the table's names.
  for (int table : {2, 3, 6}) {
    const auto* categories = Tables().GetCategories(table);
    const Strings names = Text(categories->categoryNames);
    // Worked: in table 2, "Seq" maps to four sub-categories, and "Seq" and each of those four must
    // appear among table 2's names, as the list above shows they do.
    for (const auto& [main, subs] : Text(categories->subCategories)) {
      EXPECT_NE(std::find(names.begin(), names.end(), main), names.end()) << main;
      for (const std::string& sub : subs)
        EXPECT_NE(std::find(names.begin(), names.end(), sub), names.end()) << sub;
    }
  }
}

}  // namespace
