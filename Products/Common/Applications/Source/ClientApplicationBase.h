#pragma once

#include "ApplicationBase.h"
#include "NetworkDiscovery.h"

#include "API/Client.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Orrery {
namespace Common {

class ClientMainWindowComponentBase;

// The base of applications that talk to an instrument: discovery of
// instruments, the connection and its checks, the "Device" menu and the
// reset of the instrument's global settings.
class ClientApplicationBase : public ApplicationBase,
                              private NetworkDiscovery::Delegate,
                              protected Orrery::Client::ConnectionListener,
                              private juce::MessageListener {
public:
  // What the client's callbacks post to the message thread.
  class InternalMessage : public juce::Message {
  public:
    enum Code {
      kDisconnected = 0,
      kClientClosed = 1,
      kConnectFailed = 2,
      kNoRootObject = 3,
      kWrongProduct = 4,
      kDeviceTooOld = 5,
    };
    explicit InternalMessage(int messageCode, int attemptNumber = 0, std::uint64_t connectionNumber = 0)
        : code(messageCode), attempt(attemptNumber), connection(connectionNumber) {}
    int code;
    // The attempt to connect whose failure this reports (0: none).
    int attempt;
    // The client's connection whose close this reports, by the client's
    // count of connections (0: none).
    std::uint64_t connection;
  };

  ClientApplicationBase();
  ~ClientApplicationBase() override;

  // The running application, or null.
  static ClientApplicationBase* GetInstance();

  void initialise(const juce::String& commandLine) override;
  void shutdown() override;
  void getCommandInfo(juce::CommandID commandId, juce::ApplicationCommandInfo& info) override;
  bool perform(const InvocationInfo& invocation) override;
  void CreateMenu(juce::PopupMenu& menu, const juce::String& menuName) override;
  void HandleMainMenuCommand(int itemId) override;

  virtual ClientMainWindowComponentBase* GetMainClientWindowComponent() = 0;
  virtual void ConnectWindows();
  virtual void DisconnectWindows();
  virtual std::string GetMinimumDeviceVersion();
  void HandleAvailableHostsChanged(const std::vector<Bonjour::Service*>& hosts, int unresolvedCount) override;
  void handleMessage(const juce::Message& message) override;
  void ConnectedToServer(Orrery::Client* client) override;
  void DisconnectedFromServer(Orrery::Client* client) override;
  void ClientClosed(Orrery::Client* client) override;

  NetworkDiscovery* GetNetworkDiscovery() const { return networkDiscovery.get(); }

  // Connects the client to one instrument and checks it (five tries). The
  // tries run on the connect thread, since each may wait seconds for an
  // instrument that does not answer; the outcome is completed on the message
  // thread, a failure by a posted message and its alert. Does nothing while
  // another attempt runs.
  void ConnectToSynth(const juce::String& hostTarget, const juce::String& serviceName);
  // While the update page waits for the instrument's restart and nothing is
  // connected: one quiet try to connect the same host target again, for an
  // instrument whose DNS-SD service never went away. It runs on the connect
  // thread as well.
  void RetryConnectionWhileRebooting();
  // Message thread: a disconnection that the main component set aside while
  // it waited for the instrument's restart, carried out once it stopped
  // waiting without one; discovery's hosts are looked at again, since those
  // reported meanwhile were passed over.
  void CarryOutDisconnection();
  // Message thread: the update page has stopped waiting for the instrument's
  // restart. Without a connection the host target kept to find the
  // instrument again is let go: it is then found or picked as any other.
  void EndRestartWait();
  // Whether an attempt to connect runs on the connect thread, until its
  // outcome has been handled (message thread).
  bool IsConnecting() const { return connecting; }
  // Whether a reported version of three numbers is the minimum or newer.
  static bool VersionAtLeast(const std::string& version, const std::string& minimum);

protected:
  void DoResetGlobalSettings();

private:
  static constexpr int kConnected = -1;
  // What connecting needs of the application, taken on the message thread.
  struct ConnectionTarget {
    juce::String hostTarget;
    juce::String serviceName;
    std::string clientName;
    juce::String productCode;
    std::string minimumVersion;
  };
  // What an attempt is for, which decides how its outcome ends.
  enum class AttemptKind {
    kConnect,       // a failure is reported with its alert
    kDeviceSwitch,  // as kConnect, and the switch's busy flag is cleared
    kQuietRetry,    // one try; a failure is no error
  };
  // The outcome of an attempt, posted from the connect thread.
  class ConnectOutcome;

  ConnectionTarget MakeConnectionTarget(const juce::String& hostTarget, const juce::String& serviceName);
  // Starts an attempt on the connect thread; false while one runs already.
  bool StartConnecting(const juce::String& hostTarget, const juce::String& serviceName, AttemptKind kind);
  // The client's part of it, on the connect thread: connects the client and
  // checks the instrument (kConnected, or the code of the failure), setting
  // `connection` to the number of the connection made; touches no state of
  // the application.
  int ConnectClient(const ConnectionTarget& target, int attempts, std::uint64_t* connection);
  // Message thread: the connection is made; the windows show it.
  void CompleteConnection(const juce::String& hostTarget, const juce::String& serviceName);
  void HandleConnectOutcome(const ConnectOutcome& outcome);
  // Ends a running attempt after its current remote call and waits for it.
  void StopConnecting();
  void HandleDisconnection();
  // Closes the client; a socket failure while closing is only logged.
  void CloseClient();
  void ShowConnectionAlert(const juce::String& title, const juce::String& text);
  // Whether the host of that target is the connected instrument; a target
  // kept while the instrument restarts is no connection.
  bool IsConnectedHost(const juce::String& hostTarget) const;

  // From a failed attempt until its alert has been closed: discovery starts
  // no other attempt meanwhile.
  bool connectionAttemptInProgress = false;
  // The connect thread: from the start of an attempt until its outcome has
  // been handled nothing else touches the client (message thread only).
  std::thread connectThread;
  bool connecting = false;
  // The number of the last attempt started (message thread only): the
  // report of a failed one changes nothing once a later one has begun.
  int lastAttempt = 0;
  // Set when the application goes: the attempt gives up between its calls.
  std::atomic<bool> stopConnecting{false};
  // The newest connection whose close has been reported (message thread
  // only): an attempt's outcome for it is no connection, however late the
  // client's thread finishes that close.
  std::uint64_t closedConnection = 0;

protected:
  std::unique_ptr<NetworkDiscovery> networkDiscovery;
  juce::String pendingHostTarget;
  juce::String pendingServiceName;
  bool pendingDeviceSwitch = false;
};

}  // namespace Common
}  // namespace Orrery
