/*
 * Turns note and MIDI events into requests to the client's event service, one blocking call each.
 * The response is built and then dropped, so callers learn nothing of the outcome.
 */
#include "API/RemoteEventManager.h"

#include "API/Client.h"
#include "API/Message/EventMessages.vrpc.h"
#include "API/StubCall.h"

namespace Orrery {

namespace VPM = VeskProtocolMessage;

namespace {

// Shared by all three events: the response exists only to receive the reply, and it uses the
// client's default deadline.
template <typename Request, typename Response>
void Send(Client* client, void (VPM::EventService_Stub::*method)(const Request&, Response*, std::int64_t),
          const Request& request) {
  Response response;
  CallStub(client->GetEventService(), method, request, &response, client->GetDefaultDeadline());
}

}  // namespace

void RemoteEventManager::NoteOn(int channel, int note, int velocity) {
  VPM::NoteOnRequest request;
  request.set_channel(channel);
  request.set_note(note);
  request.set_velocity(velocity);
  Send<VPM::NoteOnRequest, VPM::NoteOnResponse>(client, &VPM::EventService_Stub::NoteOn, request);
}

void RemoteEventManager::NoteOff(int channel, int note, int velocity) {
  VPM::NoteOffRequest request;
  request.set_channel(channel);
  request.set_note(note);
  request.set_velocity(velocity);
  Send<VPM::NoteOffRequest, VPM::NoteOffResponse>(client, &VPM::EventService_Stub::NoteOff, request);
}

void RemoteEventManager::RawMidiMessage(const std::uint8_t* data, int length) {
  VPM::RawMidiMessageRequest request;
  // A null pointer or a length of zero or less sends a request with no MIDI bytes rather than
  // skipping the call.
  if (data != nullptr && length > 0) request.set_midi_message(data, static_cast<std::size_t>(length));
  // A controller or system-exclusive message may set a value.
  const Client::ValueCall call(client);
  // The ValueCall guard lives until the function returns, so it covers the whole remote call.
  Send<VPM::RawMidiMessageRequest, VPM::RawMidiMessageResponse>(
      client, &VPM::EventService_Stub::RawMidiMessage, request);
}

}  // namespace Orrery
