// The application context: where the settings live, when they reach the
// disk, the machine-wide fallback, and the product's answers.
#include "CorvalentApplicationContext.h"
#include "Products/Corval8/MainLib/Panel/Corval8Categories.h"
#include "app/support/gui_test.h"

#include <memory>

namespace Orrery::Test {
namespace {

using Orrery::Corvalent::CorvalentApplicationContext;

class ContextTest : public GuiTest {
protected:
  std::unique_ptr<CorvalentApplicationContext> MakeContext() {
    auto context = std::make_unique<CorvalentApplicationContext>();
    context->Initialize("corvalent Updater 1.0.6", "1.0.6");
    return context;
  }

  juce::File SettingsFile() const {
    return userSettingsFolder().getChildFile("corvalent Updater 1.0.preferences");
  }

  // The value stored on disk for the key ("" when absent).
  juce::String OnDisk(const juce::String& key) const {
    auto xml = juce::XmlDocument::parse(SettingsFile());
    if (xml == nullptr) return {};
    for (auto* value : xml->getChildWithTagNameIterator("VALUE"))
      if (value->getStringAttribute("name") == key) return value->getStringAttribute("val");
    return {};
  }
};

// The folder is compared as a full path string, the file as a juce::File, so both the folder and
// the file name chosen by Initialize are pinned.
TEST_F(ContextTest, SettingsLiveUnderTheXdgConfigFolderAndReachTheDiskAfterTheDelay) {
  auto context = MakeContext();
  EXPECT_EQ(context->settingsFolder, userSettingsFolder().getFullPathName());
  EXPECT_EQ(context->properties->getUserSettings()->getFile(), SettingsFile());

  context->properties->getUserSettings()->setValue("MainWindow", "10 20 800 630");
  // Saved by a timer 3000 ms after the change, not at once.
  EXPECT_EQ(OnDisk("MainWindow"), "");
  // The message loop is run rather than slept, so the delayed save can fire; the check re-reads
  // the file on each poll until the value appears.
  EXPECT_TRUE(RunMessageLoopUntil([&] { return OnDisk("MainWindow") == "10 20 800 630"; }));
}

// No message loop is run here, so the value can only reach the disk while the context is being
// destroyed.
TEST_F(ContextTest, PendingChangeIsWrittenWhenTheContextGoes) {
  auto context = MakeContext();
  context->properties->getUserSettings()->setValue("MainWindow", "1 2 700 630");
  // Destroying the context is expected to flush the pending change; the check right after reads
  // the file with no waiting.
  context.reset();
  EXPECT_EQ(OnDisk("MainWindow"), "1 2 700 630");
  // And read back by the next run.
  EXPECT_EQ(MakeContext()->properties->getUserSettings()->getValue("MainWindow"), "1 2 700 630");
}

// The user file lacks the key, so the machine file's 0 is returned instead of the default 1; once
// the user file holds 1, that value wins over the machine file's 0.
TEST_F(ContextTest, KeyMissingFromTheUserFileIsReadFromTheMachineFile) {
  WriteSettingsFile(machineSettingsFolder(), "EnableTooltips", "0");
  auto context = MakeContext();
  auto* user = context->properties->getUserSettings();
  EXPECT_EQ(user->getIntValue("EnableTooltips", 1), 0);
  user->setValue("EnableTooltips", 1);
  EXPECT_EQ(user->getIntValue("EnableTooltips", 1), 1);
}

// These answers need no Initialize call, so a bare context is used.
TEST_F(ContextTest, ProductAnswers) {
  CorvalentApplicationContext context;
  EXPECT_EQ(context.GetProductName(), "corvalent");
  EXPECT_EQ(context.GetRequiredDeviceProductCode(), "x63500");
  EXPECT_EQ(context.GetLogoImageResourceName(), "CorvalentLogomedium_png");
  EXPECT_EQ(context.GetInitPerformanceUuid().toString(), "326e443a-36fb-11e9-b01c-0023dfdf0b87");
  EXPECT_EQ(context.GetFileExtensionForBundle(), "cvbundle");
  EXPECT_EQ(context.GetFileExtensionForBackup(), "cvbackup");
  const juce::StringArray imports = context.GetAllowableFileExtensionsForImport();
  // ASSERT, not EXPECT, so that imports[12] is never read from a shorter array.
  ASSERT_EQ(imports.size(), 13);
  EXPECT_EQ(imports[0], "cvperf");
  EXPECT_EQ(imports[12], "cvbundle");
  juce::StringArray all = imports;
  all.add("cvbackup");
  // StringArray equality compares in order, so this pins that the backup extension comes after all
  // 13 import extensions.
  EXPECT_EQ(context.GetAllFileExtensions(), all);
}

// Matching is case-sensitive, and the sub-type changes the answer only for
// RhythmicStepGeneratorLane. "Program" with "anything" still gives cvprog, while a lane with an
// empty or lower-case sub-type, or a lower-case payload type, falls through to "unknown".
TEST_F(ContextTest, FileExtensionForPayloadTypeMatchesExactly) {
  struct Case {
    const char* payloadType;
    const char* subType;
    const char* extension;
  };
  const Case cases[] = {
      {"Performance", "", "cvperf"},
      {"Program", "anything", "cvprog"},
      {"SoundList", "", "cvsetlist"},
      {"TimingLane", "", "cvtimingln"},
      {"RhythmicStepGeneratorLane", "Sample Lane", "cvsampleln"},
      {"RhythmicStepGeneratorLane", "Step Seq Lane", "cvstepseqln"},
      {"RhythmicStepGeneratorLane", "sample lane", "unknown"},
      {"RhythmicStepGeneratorLane", "", "unknown"},
      {"performance", "", "unknown"},
      {"", "", "unknown"},
  };
  CorvalentApplicationContext context;
  // The payload and sub-type are streamed on failure, so the failing case can be told apart from
  // the others.
  for (const Case& c : cases)
    EXPECT_EQ(context.GetFileExtensionForPayloadType(c.payloadType, c.subType), c.extension)
        << c.payloadType << " / " << c.subType;
}

TEST_F(ContextTest, CategoryNamesByDataTypeAndLaneKind) {
  CorvalentApplicationContext context;
  // Table 3 (programs) is a copy of table 2 (performances).
  EXPECT_FALSE(context.GetCategoryNamesForType(5, "").isEmpty());
  EXPECT_EQ(context.GetCategoryNamesForType(4, ""), context.GetCategoryNamesForType(5, ""));
  // For type 15 the lane kind picks the table: differently named lanes give different lists, and
  // an empty or lower-case lane kind gives an empty list.
  EXPECT_FALSE(context.GetCategoryNamesForType(15, "Sample Lane").isEmpty());
  EXPECT_NE(context.GetCategoryNamesForType(15, "Sample Lane"),
            context.GetCategoryNamesForType(15, "Gate Lane"));
  EXPECT_TRUE(context.GetCategoryNamesForType(15, "").isEmpty());
  EXPECT_TRUE(context.GetCategoryNamesForType(15, "sample lane").isEmpty());
  EXPECT_TRUE(context.GetCategoryNamesForType(1, "").isEmpty());
  // Type 16 is compared with the first table of the shared category instance, converted through
  // the same StringArrayFromVector, so both sides differ only in which table was chosen.
  const auto& tables = Orrery::Corval8Panel::Corval8Categories::sInstance;
  EXPECT_EQ(
      context.GetCategoryNamesForType(16, ""),
      Orrery::Common::ApplicationContext::StringArrayFromVector(tables.GetCategories(0)->categoryNames));
}

// A null entry keeps its slot as an empty string: {"Bass", nullptr, "Pad"} becomes three strings,
// not two, so later indices still line up.
TEST_F(ContextTest, StringArrayFromVectorKeepsOrderAndTurnsNullIntoEmpty) {
  const std::vector<const char*> names = {"Bass", nullptr, "Pad"};
  EXPECT_EQ(Orrery::Common::ApplicationContext::StringArrayFromVector(names),
            juce::StringArray({"Bass", "", "Pad"}));
}

}  // namespace
}  // namespace Orrery::Test
