// A simulated instrument on a thread with its own storage folder, for the
// SDK's tests, plus the waits they share.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "simulated_instrument.h"
#include "support/temporary_folder.h"

namespace Orrery::Test {

struct RunningInstrument {
  explicit RunningInstrument(Simulator::Settings settings = {}) {
    settings.port = 0;
    settings.root = (storage.path() / "instrument").string();
    settings.restart_time = std::chrono::milliseconds(300);
    instrument = std::make_unique<Simulator::SimulatedInstrument>(std::move(settings));
  }

  Simulator::SimulatedInstrument* operator->() const { return instrument.get(); }

  TemporaryFolder storage;
  std::unique_ptr<Simulator::SimulatedInstrument> instrument;
};

// Polls until `done` holds, for at most `bound`; a generous bound, never a
// measure of speed.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace Orrery::Test
