#include "ApplicationContext.h"

#include "SettingsFolders.h"

namespace Orrery {
namespace Common {

namespace {
constexpr int kSaveDelayMs = 3000;
}

ApplicationContext::ApplicationContext() = default;

ApplicationContext::~ApplicationContext() {
  juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
  applicationName.clear();
  applicationVersion.clear();
  connectedHostTarget.clear();
  connectedServiceName.clear();
  settingsFolder.clear();
  // The members then go in reverse order: the client (closing any
  // connection), look and feel, undo manager, command manager and last the
  // settings, which write unsaved changes.
}

void ApplicationContext::Initialize(const juce::String& name, const juce::String& version) {
  applicationName = name;
  applicationVersion = version;
  juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
  undoManager = std::make_unique<juce::UndoManager>();
  commandManager = std::make_unique<juce::ApplicationCommandManager>();

  juce::PropertiesFile::Options options;
  options.applicationName = applicationName;
  options.filenameSuffix = ".preferences";
  // JUCE on Linux would put the folder in the home folder itself; an
  // absolute folder name places it under the XDG configuration folder.
  options.folderName = UserSettingsFolder(GetSettingsFolderName()).getFullPathName();
  options.osxLibrarySubFolder = "Application Support";
  options.commonToAllUsers = false;
  options.ignoreCaseOfKeyNames = false;
  options.doNotSave = false;
  options.millisecondsBeforeSaving = kSaveDelayMs;
  options.storageFormat = juce::PropertiesFile::storeAsXML;
  options.processLock = nullptr;
  properties = std::make_unique<juce::ApplicationProperties>();
  properties->setStorageParameters(options);

  juce::PropertiesFile* user = properties->getUserSettings();
  // JUCE's "common" file would be the same absolute path; the machine-wide
  // fallback is the file of the same name under the system settings folder.
  auto machineOptions = options;
  machineOptions.folderName = SystemSettingsFolder(GetSettingsFolderName()).getFullPathName();
  machineOptions.commonToAllUsers = true;
  machineOptions.doNotSave = true;
  machineSettings = std::make_unique<juce::PropertiesFile>(machineOptions);
  user->setFallbackPropertySet(machineSettings.get());
  settingsFolder = user->getFile().getParentDirectory().getFullPathName();
}

void ApplicationContext::SetBusy(bool isBusy) {
  busy = isBusy;
  if (commandManager != nullptr) commandManager->commandStatusChanged();
}

juce::String ApplicationContext::GetSettingsFolderName() const { return "VESK/" + GetProductName(); }

Poco::UUID ApplicationContext::GetInitPerformanceUuid() const { return Poco::UUID::null(); }

juce::String ApplicationContext::GetLogoImageResourceName() const { return {}; }

juce::String ApplicationContext::GetRequiredDeviceProductCode() const { return {}; }

juce::String ApplicationContext::GetFileExtensionForPayloadType(const juce::String&,
                                                                const juce::String&) const {
  return "unknown";
}

juce::StringArray ApplicationContext::GetAllowableFileExtensionsForImport() const { return {}; }

juce::StringArray ApplicationContext::GetAllFileExtensions() const { return {}; }

juce::String ApplicationContext::GetFileExtensionForBundle() const { return {}; }

juce::String ApplicationContext::GetFileExtensionForBackup() const { return {}; }

juce::StringArray ApplicationContext::GetCategoryNamesForType(int, const juce::String&) const { return {}; }

juce::StringArray ApplicationContext::StringArrayFromVector(const std::vector<const char*>& names) {
  juce::StringArray result;
  for (const char* name : names)
    result.add(name != nullptr ? juce::String(juce::CharPointer_UTF8(name)) : juce::String());
  return result;
}

}  // namespace Common
}  // namespace Orrery
