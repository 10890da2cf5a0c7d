// Musical events sent to the instrument.
#pragma once

#include <cstdint>

namespace Orrery {

class EventManagerBase {
public:
  virtual ~EventManagerBase() = default;
  virtual void NoteOn(int channel, int note, int velocity) = 0;
  virtual void NoteOff(int channel, int note, int velocity) = 0;
  virtual void RawMidiMessage(const std::uint8_t* data, int length) = 0;
};

}  // namespace Orrery
