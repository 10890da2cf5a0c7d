/*
 * Keeps the latest list of feedback object ids that the server publishes for the performance mixer
 * and forwards each list to registered listeners. It registers with the client for its object id
 * on construction and unregisters on destruction, so it must not outlive the client. The server
 * thread writes the stored ids under a mutex, while any thread may read a copy.
 */
#include "API/RemotePerformanceMixerFeedback.h"

#include "API/Client.h"
#include "API/Message/ServerMessages.pb.h"

namespace Orrery {

namespace {

// Notifications of the mixer's feedback are addressed to this object id.
constexpr uint64_t kMixerFeedbackObjectId = 1;

}  // namespace

RemotePerformanceMixerFeedback::RemotePerformanceMixerFeedback(Client* client) : client(client) {
  // From here on, the client may call ServerMessageReceived, possibly before the constructor's
  // caller gets the object.
  client->AddServerMessageListener(kMixerFeedbackObjectId, this);
}

RemotePerformanceMixerFeedback::~RemotePerformanceMixerFeedback() {
  // Unregistered first, so no message arrives while members are being destroyed.
  client->RemoveServerMessageListener(kMixerFeedbackObjectId, this);
}

std::vector<uint64_t> RemotePerformanceMixerFeedback::GetLastFeedbackIds() const {
  // Returns a copy, so the caller never holds a reference into data another thread replaces.
  std::lock_guard<std::mutex> lock(idsMutex);
  return lastFeedbackIds;
}

void RemotePerformanceMixerFeedback::ServerMessageReceived(
    const VeskProtocolMessage::ServerPublishMessage& message) {
  // Other publish types addressed to this object id are ignored and do not change the stored ids.
  if (message.server_message_type_case() !=
      VeskProtocolMessage::ServerPublishMessage::kPerformanceMixerFeedback)
    return;
  const auto& ids = message.performance_mixer_feedback().feedback_object_id();
  std::vector<uint64_t> copy(ids.begin(), ids.end());
  {
    std::lock_guard<std::mutex> lock(idsMutex);
    // An empty list from the server also replaces the previous ids.
    lastFeedbackIds = copy;
  }
  // Listeners run outside the lock and get the local copy, so a listener may call
  // GetLastFeedbackIds without deadlocking.
  listeners.Notify([&copy](Listener* listener) { listener->PerformanceMixerFeedbackReceived(copy); });
}

}  // namespace Orrery
