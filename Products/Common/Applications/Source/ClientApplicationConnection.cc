// The connection half of ClientApplicationBase: when to connect, connecting
// and checking the instrument, and turning every change of the connection
// into a change of the windows or an alert. All of it runs on the message
// thread, except the client's part of connecting, which runs on the connect
// thread (an instrument that does not answer keeps each try waiting for its
// deadline); the client's callbacks and that thread only post messages.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include "ClientApplicationBase.h"
#include "ClientMainWindowComponentBase.h"
#include "Network/Bonjour/Service.h"
#include "Object/Object.h"
#include "Products/Common/MainLib/CommonProductClient.h"

namespace Orrery {
namespace Common {

namespace {

constexpr int ServerPort = 50000;
constexpr int ConnectAttempts = 5;
constexpr int DefaultDeadlineMs = 1000;
constexpr int WriteDeadlineMs = 4000;

// Major, minor and patch: the decimal number at the start of each of the
// first three pieces, 0 for a missing piece or one without a number.
std::vector<int> VersionNumbers(const juce::StringArray& pieces) {
  std::vector<int> numbers;
  for (int i = 0; i < 3; ++i) numbers.push_back(i < pieces.size() ? pieces[i].getIntValue() : 0);
  return numbers;
}

juce::StringArray SplitAtDots(const std::string& text) {
  juce::StringArray pieces;
  pieces.addTokens(juce::String::fromUTF8(text.c_str()), ".", "");
  return pieces;
}

juce::String ToString(const std::string& text) {
  return juce::String::fromUTF8(text.data(), (int)text.size());
}

}  // namespace

//==============================================================================
bool ClientApplicationBase::VersionAtLeast(const std::string& version, const std::string& minimum) {
  const juce::StringArray pieces = SplitAtDots(version);
  if (pieces.size() != 3) return false;
  const std::vector<int> have = VersionNumbers(pieces);
  const std::vector<int> need = VersionNumbers(SplitAtDots(minimum));
  return have >= need;
}

void ClientApplicationBase::HandleAvailableHostsChanged(const std::vector<Bonjour::Service*>& hosts,
                                                        int unresolvedCount) {
  auto* component = GetMainClientWindowComponent();
  const bool rebooting = component != nullptr && component->IsDeviceRebooting();
  Orrery::Client* client = context->client.get();
  // Only a client that is really closed, no attempt under way and none whose
  // failure is still being reported: never a second Connect on a live
  // connection.
  const bool idle = client != nullptr && !connecting && client->IsClosed() && !connectionAttemptInProgress;
  if (idle && !context->connected && unresolvedCount == 0 && !hosts.empty()) {
    if (rebooting) {
      // After the update's restart, only the same instrument, and once. Its
      // system (and its announcement) is often up before its server: the
      // quiet try of the restart wait, whose failure is no error; the page's
      // own tries and its timer decide how the wait ends.
      for (Bonjour::Service* host : hosts) {
        // One copy of the resolve: a later reply may change it meanwhile,
        // and the instrument checked must be the one connected.
        const juce::String hostTarget = ToString(host->GetResolution().host);
        if (hostTarget != context->connectedHostTarget) continue;
        StartConnecting(hostTarget, ToString(host->GetName()), AttemptKind::kQuietRetry);
        break;
      }
    } else if (hosts.size() == 1) {
      ConnectToSynth(ToString(hosts[0]->GetResolution().host), ToString(hosts[0]->GetName()));
    }
  }
  if (component != nullptr) component->UpdateConnectionWaitingMessage();
  context->commandManager->commandStatusChanged();
}

void ClientApplicationBase::ConnectToSynth(const juce::String& hostTarget, const juce::String& serviceName) {
  StartConnecting(hostTarget, serviceName, AttemptKind::kConnect);
}

class ClientApplicationBase::ConnectOutcome : public juce::Message {
public:
  ConnectOutcome(int outcomeCode, AttemptKind attemptKind, int attemptNumber, std::uint64_t connectionNumber,
                 ConnectionTarget connectionTarget)
      : code(outcomeCode),
        kind(attemptKind),
        attempt(attemptNumber),
        connection(connectionNumber),
        target(std::move(connectionTarget)) {}
  int code;
  AttemptKind kind;
  int attempt;
  // The client's connection that the attempt made (0: none).
  std::uint64_t connection;
  ConnectionTarget target;
};

ClientApplicationBase::ConnectionTarget ClientApplicationBase::MakeConnectionTarget(
    const juce::String& hostTarget, const juce::String& serviceName) {
  return {hostTarget, serviceName, getApplicationName().toStdString(),
          context->GetRequiredDeviceProductCode(), GetMinimumDeviceVersion()};
}

bool ClientApplicationBase::StartConnecting(const juce::String& hostTarget, const juce::String& serviceName,
                                            AttemptKind kind) {
  if (connecting || context->client == nullptr) return false;
  // A new connection would be taken for the outcome of a call still waiting
  // on this one; the windows tell when the connection is free again.
  auto* component = GetMainClientWindowComponent();
  if (component != nullptr && component->IsConnectionInUse()) return false;
  if (connectThread.joinable()) connectThread.join();  // the last one has ended: its outcome came
  connecting = true;
  const int attempt = ++lastAttempt;
  context->commandManager->commandStatusChanged();  // the "Device" menu waits for it
  connectThread = std::thread([this, kind, attempt, target = MakeConnectionTarget(hostTarget, serviceName)] {
    std::uint64_t connection = 0;
    const int code =
        ConnectClient(target, kind == AttemptKind::kQuietRetry ? 1 : ConnectAttempts, &connection);
    // A quiet try leaves nothing open: an instrument still restarting is no
    // error. A refused instrument stays connected until its alert is up.
    if (kind == AttemptKind::kQuietRetry && code != kConnected && !context->client->IsClosed()) CloseClient();
    postMessage(new ConnectOutcome(code, kind, attempt, connection, target));
  });
  return true;
}

int ClientApplicationBase::ConnectClient(const ConnectionTarget& target, int attempts,
                                         std::uint64_t* connection) {
  Orrery::CommonProduct::CommonProductClient* client = context->client.get();
  client->SetDefaultDeadline(DefaultDeadlineMs);
  client->SetLongDeadline(WriteDeadlineMs);
  // Registered before the first connect, so that no close of a connection
  // made here goes unreported.
  client->AddConnectionListener(this);

  int result = 1;
  for (int attempt = 0; attempt < attempts && result == 1 && !stopConnecting; ++attempt) {
    try {
      result = client->Connect(target.clientName, target.hostTarget.toStdString(), ServerPort, "");
    } catch (const zmq::error_t& error) {
      // A socket failure is a failed connection here, not the end of the program.
      juce::Logger::writeToLog(juce::String("Connecting failed: ") + error.what());
      result = 2;
    }
  }
  // Each check below waits for the instrument: the application going away
  // does not wait for them all.
  if (result != 0 || stopConnecting) return InternalMessage::kConnectFailed;
  // Only this thread connects the client, so the count is this connection's.
  *connection = client->GetConnectionCount();

  if (ToString(client->GetProductNameCode()) != target.productCode) return InternalMessage::kWrongProduct;
  if (!target.minimumVersion.empty() && !VersionAtLeast(client->GetProductVersion(), target.minimumVersion))
    return InternalMessage::kDeviceTooOld;
  // The reference to the root is released again at once.
  if (client->GetObjectInternal("|") == nullptr) return InternalMessage::kNoRootObject;
  if (stopConnecting) return InternalMessage::kConnectFailed;

  client->SetCurrentServerDateTime();
  if (stopConnecting) return InternalMessage::kConnectFailed;
  client->PreventActivity(false);
  return kConnected;
}

void ClientApplicationBase::CompleteConnection(const juce::String& hostTarget,
                                               const juce::String& serviceName) {
  context->connected = true;
  context->connectedHostTarget = hostTarget;
  context->connectedServiceName = serviceName;
  context->commandManager->commandStatusChanged();
  ConnectWindows();
}

void ClientApplicationBase::RetryConnectionWhileRebooting() {
  auto* component = GetMainClientWindowComponent();
  Orrery::Client* client = context->client.get();
  if (component == nullptr || !component->IsDeviceRebooting() || client == nullptr || connecting ||
      !client->IsClosed() || context->connected || connectionAttemptInProgress ||
      context->connectedHostTarget.isEmpty())
    return;
  StartConnecting(context->connectedHostTarget, context->connectedServiceName, AttemptKind::kQuietRetry);
}

void ClientApplicationBase::HandleConnectOutcome(const ConnectOutcome& outcome) {
  if (connectThread.joinable()) connectThread.join();
  if (!std::exchange(connecting, false)) return;  // arrived after the shutdown
  if (outcome.code == kConnected) {
    // The instrument may have gone again meanwhile; its close is reported
    // on its own. A close already reported may still be under way on the
    // client's thread, the client not closed yet: that connection is gone
    // all the same, and the windows stay with the close.
    if (!context->client->IsClosed() && outcome.connection > closedConnection)
      CompleteConnection(outcome.target.hostTarget, outcome.target.serviceName);
  } else if (outcome.kind != AttemptKind::kQuietRetry) {
    // Cleared once the failure has been reported (handleMessage).
    connectionAttemptInProgress = true;
    postMessage(new InternalMessage(outcome.code, outcome.attempt));
  }
  // The switch set busy; it ends with this attempt.
  if (outcome.kind == AttemptKind::kDeviceSwitch) context->SetBusy(false);
  context->commandManager->commandStatusChanged();
}

void ClientApplicationBase::StopConnecting() {
  stopConnecting = true;
  if (connectThread.joinable()) connectThread.join();
  connecting = false;
}

void ClientApplicationBase::CarryOutDisconnection() {
  Orrery::Client* client = context->client.get();
  // Connected again meanwhile, or on the way: nothing is left to do.
  if (context->connected || connecting || client == nullptr || !client->IsClosed()) return;
  HandleDisconnection();
  if (networkDiscovery != nullptr) networkDiscovery->Refresh();
}

void ClientApplicationBase::EndRestartWait() {
  // A wait ended by a refusal has its disconnection carried out, which lets
  // go of it too.
  if (!context->connected) context->connectedHostTarget = {};
}

//==============================================================================
void ClientApplicationBase::HandleDisconnection() {
  context->connected = false;
  auto* component = GetMainClientWindowComponent();
  // While the instrument restarts its host target is kept, to find it again.
  if (component == nullptr || !component->IsDeviceRebooting()) context->connectedHostTarget = {};
  DisconnectWindows();
  context->commandManager->commandStatusChanged();
}

void ClientApplicationBase::CloseClient() {
  if (context->client == nullptr) return;
  try {
    context->client->Close();
  } catch (const zmq::error_t& error) {
    juce::Logger::writeToLog(juce::String("Closing the connection failed: ") + error.what());
  }
}

void ClientApplicationBase::ShowConnectionAlert(const juce::String& title, const juce::String& text) {
  juce::AlertWindow::showMessageBox(juce::MessageBoxIconType::WarningIcon, title, text, "Ok");
}

void ClientApplicationBase::handleMessage(const juce::Message& message) {
  if (const auto* outcome = dynamic_cast<const ConnectOutcome*>(&message))
    return HandleConnectOutcome(*outcome);
  const auto* internal = dynamic_cast<const InternalMessage*>(&message);
  if (internal == nullptr) return;
  // A message that reports a close names its connection; the others name none.
  closedConnection = std::max(closedConnection, internal->connection);
  switch (internal->code) {
    case InternalMessage::kDisconnected:
      HandleDisconnection();
      break;
    case InternalMessage::kClientClosed:
      if (pendingDeviceSwitch) {
        pendingDeviceSwitch = false;
        // The switch set busy; it ends with this attempt (or at once).
        if (!StartConnecting(pendingHostTarget, pendingServiceName, AttemptKind::kDeviceSwitch))
          context->SetBusy(false);
      }
      break;
    case InternalMessage::kConnectFailed:
      ShowConnectionAlert("Connection Error", "Unable to connect to the device");
      connectionAttemptInProgress = false;
      // The alert runs the message loop: an instrument picked meanwhile may
      // be connected (or on its way) by now, and its attempt decides.
      if (internal->attempt == lastAttempt) HandleDisconnection();
      break;
    case InternalMessage::kNoRootObject:
    case InternalMessage::kWrongProduct:
    case InternalMessage::kDeviceTooOld: {
      // Closed first: nothing talks to the refused instrument while the
      // alert is open. A later attempt's Connect has closed it already, and
      // its connection is not this one's to close.
      if (internal->attempt == lastAttempt) CloseClient();
      const juce::String text = internal->code == InternalMessage::kDeviceTooOld
                                    ? "Please update the " + context->GetProductName() + " to " +
                                          ToString(GetMinimumDeviceVersion()) + " or newer before connecting."
                                    : juce::String("Unable to communicate with device");
      ShowConnectionAlert("Communication Error", text);
      connectionAttemptInProgress = false;
      break;
    }
    default:
      break;
  }
}

}  // namespace Common
}  // namespace Orrery
