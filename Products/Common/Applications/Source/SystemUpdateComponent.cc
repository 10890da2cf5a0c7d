#include "SystemUpdateComponent.h"

namespace Orrery {
namespace Common {

SystemUpdateComponent::SystemUpdateComponent(ApplicationContext* c) : context(c) { setName("SystemUpdate"); }

SystemUpdateComponent::~SystemUpdateComponent() { cancelPendingUpdate(); }

void SystemUpdateComponent::SetPendingState(SystemUpdateState state) {
  pendingState = state;
  triggerAsyncUpdate();
}

void SystemUpdateComponent::handleAsyncUpdate() { HandlePendingStateChange(); }

void SystemUpdateComponent::HandlePendingStateChange() { currentState = pendingState.load(); }

}  // namespace Common
}  // namespace Orrery
