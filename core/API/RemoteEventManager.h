// The instrument's event service; failures give no sign.
#pragma once

#include "API/EventManagerBase.h"

namespace Orrery {

class Client;

class RemoteEventManager : public EventManagerBase {
public:
  explicit RemoteEventManager(Client* client) : client(client) {}

  void NoteOn(int channel, int note, int velocity) override;
  void NoteOff(int channel, int note, int velocity) override;
  void RawMidiMessage(const std::uint8_t* data, int length) override;

private:
  Client* client;
};

}  // namespace Orrery
