#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace Orrery {
namespace Common {

class ApplicationContext;

enum SystemUpdateState { Ready = 0, Validating = 1, Transferring = 2, Installing = 3, Finished = 4 };

// The network update page. Every state change is stored as pending and
// applied on the message thread by the asynchronous update.
class SystemUpdateComponent : public juce::Component, private juce::AsyncUpdater {
public:
  explicit SystemUpdateComponent(ApplicationContext* context);
  ~SystemUpdateComponent() override;

  // Any thread; requests made before the handler runs are coalesced.
  void SetPendingState(SystemUpdateState state);
  SystemUpdateState GetCurrentState() const { return (SystemUpdateState)currentState.load(); }
  // Tells a running transfer to stop at its next check.
  void CancelTransfer() { cancelTransfer = true; }

  void HandlePendingStateChange();

private:
  void handleAsyncUpdate() override;

  ApplicationContext* context;
  std::atomic<int> currentState{Ready};
  std::atomic<int> pendingState{Ready};
  std::atomic<bool> cancelTransfer{false};
};

}  // namespace Common
}  // namespace Orrery
