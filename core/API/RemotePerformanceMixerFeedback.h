// Receives the performance mixer's feedback notification (object id 1) and
// passes each list of feedback object ids to its listeners.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "API/ServerMessageListener.h"
#include "Object/ListenerList.h"

namespace Orrery {

class Client;

class RemotePerformanceMixerFeedback : private ServerMessageListener {
public:
  class Listener {
  public:
    virtual ~Listener() = default;
    virtual void PerformanceMixerFeedbackReceived(const std::vector<uint64_t>& objectIds) = 0;
  };

  explicit RemotePerformanceMixerFeedback(Client* client);
  ~RemotePerformanceMixerFeedback() override;

  void AddListener(Listener* listener) { listeners.Add(listener); }
  void RemoveListener(Listener* listener) { listeners.Remove(listener); }
  std::vector<uint64_t> GetLastFeedbackIds() const;

private:
  void ServerMessageReceived(const VeskProtocolMessage::ServerPublishMessage& message) override;

  Client* client;
  ListenerList<Listener> listeners;
  mutable std::mutex idsMutex;
  std::vector<uint64_t> lastFeedbackIds;
};

}  // namespace Orrery
