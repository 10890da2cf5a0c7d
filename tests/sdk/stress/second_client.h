// A second client in the same process, made and ended again and again by a
// thread of its own: connected at times to the same instrument, at times to
// a second one whose ids are the same numbers. Whatever the SDK keeps per
// process rather than per client shows here.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "identity.h"
#include "stress.h"

namespace Orrery::StressTest {

class SecondClient {
public:
  explicit SecondClient(Stress& stress);
  ~SecondClient();

  // The thread's body, until the run stops.
  void Run();
  // Lets go of what it holds, then ends its client (the client's end, with
  // remaps on their way), then checks that each of them has completed.
  void End();
  // Connects its client to its instrument (ConnectTracked).
  int Connect(bool whole);

  // For the quiet checks, while the thread is stopped: its client and
  // instrument (null when it has none), what it holds, and its marker.
  Client* CurrentClient() const { return client.get(); }
  ObjectTreeServer* Instrument() const { return server; }
  Side MakeSide() { return Side{stress, *client, *server, "the second client", stress.secondTracker}; }
  std::vector<const HeldObject*> Held() const;
  MarkerWatcher marker;

  Stress& stress;
  Choices choices;
  std::unique_ptr<Client> client;
  ObjectTreeServer* server = nullptr;
  // The remaps its current client started.
  std::unique_ptr<Remaps> remaps;
  std::array<HeldObject, 4> objects;
  std::array<HeldDescriptor, 2> descriptors;
  std::array<HeldManager, 4> managers;
  int made = 0;
  Clock::time_point lastLeakCheck;
};

}  // namespace Orrery::StressTest
