#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <Poco/UUID.h>

#include "Products/Common/MainLib/CommonProductClient.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Orrery {
namespace Common {

// The one object through which the application's parts reach the settings,
// the commands, the undo manager, the look and feel, the instrument client
// and the state of the connection. Product questions get neutral answers
// here; each product's subclass answers them for its instrument.
class ApplicationContext {
public:
  ApplicationContext();
  virtual ~ApplicationContext();

  virtual void Initialize(const juce::String& applicationName, const juce::String& applicationVersion);
  virtual juce::String GetProductName() const = 0;
  virtual Poco::UUID GetInitPerformanceUuid() const;
  virtual juce::String GetLogoImageResourceName() const;
  virtual juce::String GetRequiredDeviceProductCode() const;
  virtual juce::String GetFileExtensionForPayloadType(const juce::String& payloadType,
                                                      const juce::String& subType) const;
  virtual juce::StringArray GetAllowableFileExtensionsForImport() const;
  virtual juce::StringArray GetAllFileExtensions() const;
  virtual juce::String GetFileExtensionForBundle() const;
  virtual juce::String GetFileExtensionForBackup() const;
  virtual juce::StringArray GetCategoryNamesForType(int dataType, const juce::String& subType) const;

  // A null pointer gives an empty string.
  static juce::StringArray StringArrayFromVector(const std::vector<const char*>& names);

  bool HasClient() const { return client != nullptr; }

  // Sets the busy flag and has the commands that depend on it asked again;
  // any thread.
  void SetBusy(bool isBusy);

  // The settings file's folder under the user's and the machine's settings
  // folders: "VESK/" + product name.
  juce::String GetSettingsFolderName() const;

private:
  // Read when a key is missing from the user settings; declared before
  // `properties` so that it outlives the user settings that refer to it.
  std::unique_ptr<juce::PropertiesFile> machineSettings;

public:
  std::unique_ptr<juce::ApplicationProperties> properties;
  std::unique_ptr<juce::ApplicationCommandManager> commandManager;
  std::unique_ptr<juce::UndoManager> undoManager;
  std::unique_ptr<juce::LookAndFeel> lookAndFeel;
  // The client of the instrument's server, set by the application.
  std::unique_ptr<Orrery::CommonProduct::CommonProductClient> client;
  juce::String applicationName;
  juce::String applicationVersion;
  juce::String connectedHostTarget;
  juce::String connectedServiceName;
  juce::String settingsFolder;
  // Also cleared by the USB boot-mode worker at the end of a run.
  std::atomic<bool> busy{false};
  bool connected = false;

  JUCE_DECLARE_NON_COPYABLE(ApplicationContext)
};

}  // namespace Common
}  // namespace Orrery
