#include "ClientApplicationBase.h"

#include "ClientMainWindowComponentBase.h"

#include "API/RemoteFileSystem.h"
#include "Object/Object.h"

namespace Orrery {
namespace Common {

ClientApplicationBase::ClientApplicationBase() {
  // A post makes the listener's weak reference on first use, which is not
  // safe from two threads at once; the client's threads and the connect
  // thread post here, so it is made now, on the message thread, before any
  // of them exists.
  const juce::WeakReference<juce::MessageListener> postable(this);
}

ClientApplicationBase::~ClientApplicationBase() { StopConnecting(); }

ClientApplicationBase* ClientApplicationBase::GetInstance() {
  return dynamic_cast<ClientApplicationBase*>(juce::JUCEApplicationBase::getInstance());
}

void ClientApplicationBase::initialise(const juce::String& commandLine) {
  ApplicationBase::initialise(commandLine);
  // Discovery starts last: from here on hosts may be reported.
  networkDiscovery = std::make_unique<NetworkDiscovery>("Vesk " + context->GetProductName());
  networkDiscovery->SetDelegate(this);
}

void ClientApplicationBase::shutdown() {
  // Discovery goes first, so that no report arrives while the windows and
  // the context are taken down.
  networkDiscovery.reset();
  // An attempt to connect ends with its current remote call; its outcome is
  // dropped. The thread is gone before the windows and the client go.
  StopConnecting();
  DeleteWindows();
  // Removed before the context closes the client, so that the close posts nothing.
  if (context->client != nullptr) context->client->RemoveConnectionListener(this);
  ApplicationBase::shutdown();
}

void ClientApplicationBase::getCommandInfo(juce::CommandID commandId, juce::ApplicationCommandInfo& info) {
  switch (commandId) {
    case kResetGlobalSettingsCommand:
      info.setInfo("Reset Global Utility Settings...", "Resets all global Utility settings to defaults",
                   "General", 0);
      info.setActive(IsConnected() && !context->busy);
      return;
    default:
      ApplicationBase::getCommandInfo(commandId, info);
  }
}

bool ClientApplicationBase::perform(const InvocationInfo& invocation) {
  if (invocation.commandID == kResetGlobalSettingsCommand) {
    DoResetGlobalSettings();
    return true;
  }
  return ApplicationBase::perform(invocation);
}

void ClientApplicationBase::ConnectWindows() {
  if (auto* component = GetMainClientWindowComponent()) component->HandleConnected();
}

void ClientApplicationBase::DisconnectWindows() {
  if (auto* component = GetMainClientWindowComponent()) component->HandleDisconnected();
  context->undoManager->clearUndoHistory();
}

std::string ClientApplicationBase::GetMinimumDeviceVersion() { return {}; }

void ClientApplicationBase::ConnectedToServer(Orrery::Client*) {}

// The client calls these on whichever thread closes it; they only post. The
// client's count names the connection closing: only the connect thread
// connects, and its Connect waits for a close under way elsewhere.
void ClientApplicationBase::DisconnectedFromServer(Orrery::Client* client) {
  postMessage(new InternalMessage(InternalMessage::kDisconnected, 0, client->GetConnectionCount()));
}

void ClientApplicationBase::ClientClosed(Orrery::Client* client) {
  postMessage(new InternalMessage(InternalMessage::kClientClosed, 0, client->GetConnectionCount()));
}

void ClientApplicationBase::DoResetGlobalSettings() {
  if (!juce::AlertWindow::showOkCancelBox(
          juce::MessageBoxIconType::QuestionIcon, "Reset Global Utility Settings",
          "This will reset all the global settings (listed under Utility) to factory defaults. Continue?",
          "OK", "Cancel"))
    return;
  Orrery::CommonProduct::CommonProductClient* client = context->client.get();
  if (client == nullptr) return;
  // What the instrument lacks is skipped; the results are not looked at.
  for (const juce::String& path : {juce::String("|System Preferences"), "|" + context->GetProductName()})
    if (auto object = client->GetObjectInternal(path.toStdString())) object->RecallDefaultSettings();
  if (auto* files = client->GetFileSystem()) files->WriteGlobalSettings();
}

}  // namespace Common
}  // namespace Orrery
