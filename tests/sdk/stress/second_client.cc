// The second client's operations, one table; it ends its client now and
// then, with what it started on its way, and LeakSanitizer then looks for
// what nothing reaches any more.

#include "second_client.h"

#include <thread>

namespace Orrery::StressTest {

namespace {

using Second = SecondClient;

// The leaves and chains of the instrument the second client is connected to.
int Leaves(const Second& s) { return s.server == &s.stress.server ? kLeaves : kOtherLeaves; }
int Chains(const Second& s) { return s.server == &s.stress.server ? kChains : kOtherChains; }

std::uint64_t SomeId(Second& s, const Draw& d) {
  ObjectTreeServer& server = *s.server;
  switch (d.r[1] % 4) {
    case 0:
      return ObjectTreeServer::kRootId;
    case 1:
      return static_cast<std::uint64_t>(
          server.CurrentIdOf(server.ChainId(static_cast<int>(d.r[2] % Chains(s)), 0)));
    default:
      return static_cast<std::uint64_t>(
          server.CurrentIdOf(server.LeafId(static_cast<int>(d.r[2] % Leaves(s)))));
  }
}

void Connect(Second& s, const Draw& d) {
  if (!s.client) {
    s.client = std::make_unique<Client>();
    s.remaps = std::make_unique<Remaps>();
    ++s.made;
    static const int made = s.stress.features.Find("second client");
    s.stress.features.Count(made);
  }
  if (!s.client->IsClosed() && d.r[1] % 8 != 0) return;
  // Mostly the second instrument; at times the first, which the first
  // client is connected to as well.
  s.server = d.r[2] % 3 != 0 ? &s.stress.otherServer : &s.stress.server;
  const int result = s.Connect(false);
  Log("second client: connected", result, s.server == &s.stress.server);
}

void Close(Second& s, const Draw&) {
  if (s.client) s.client->Close();
}

void End(Second& s, const Draw& d) {
  // Not at once after each connect: a client lives a while.
  if (d.r[1] % 3 == 0) s.End();
}

void TakeObject(Second& s, const Draw& d) {
  if (!s.client || s.server == nullptr) return;
  const Side side = s.MakeSide();
  HeldObject taken = d.r[3] % 3 == 0 ? LookUp(side, "|Item " + std::to_string(d.r[2] % Leaves(s)))
                                     : LookUp(side, SomeId(s, d));
  for (const HeldObject& held : s.objects) ExpectSameObject(side, "two look-ups of one object", held, taken);
  s.objects[d.r[4] % s.objects.size()] = std::move(taken);
}

void Parent(Second& s, const Draw& d) {
  if (!s.client || s.server == nullptr) return;
  const HeldObject child = s.objects[d.r[1] % s.objects.size()];
  auto* remote = dynamic_cast<RemoteObject*>(child.object.get());
  if (remote == nullptr) return;
  const Side side = s.MakeSide();
  const std::vector<uint64_t> parents = remote->GetParentIds();
  HeldObject looked;
  if (!parents.empty()) looked = LookUp(side, parents.front());
  const Object* parent = remote->GetParentObject();
  const std::uint64_t after = OpenConnection(*s.client);
  if (parent == nullptr || !looked.object) return;
  // The parent pointer may have been set at any time since the child was
  // looked up.
  Handed raw;
  raw.pointer = parent;
  raw.id = static_cast<std::int64_t>(parents.front());
  raw.ofObject = true;
  raw.since = std::min(child.since, looked.since);
  // A move of the child refreshes its parent ids and pointer.
  raw.movedChild = static_cast<std::int64_t>(remote->GetObjectID());
  raw.connection = child.connection == looked.connection && after == child.connection ? child.connection : 0;
  raw.comparable = raw.connection != 0 && HandedObject(side, child).comparable;
  ExpectSame(side, "proxies (one of them a parent)", "GetParentObject and a look-up of its id", raw,
             HandedObject(side, looked));
  if (parent == looked.object.get() && d.r[2] % 2 == 0)
    s.objects[d.r[3] % s.objects.size()] = std::move(looked);
}

void Children(Second& s, const Draw& d) {
  // Its children made, also by a proxy of an earlier connection: the
  // children of the current one still name the directory's proxy of it.
  if (!s.client) return;
  const HeldObject& parent = s.objects[d.r[1] % s.objects.size()];
  if (!parent.object) return;
  const int children = parent.object->GetNumChildObjects();
  if (children > 0) (void)parent.object->GetMutableChildObject(static_cast<int>(d.r[2] % children));
}

void UndoManager(Second& s, const Draw& d) {
  // The ids the first client's managers have too.
  if (!s.client) return;
  const std::int64_t id = d.r[1] % 2 == 0 ? kFirstOwnUndoManager + d.Below(2, kOwnUndoManagers)
                                          : kFirstNamedUndoManager + d.Below(2, kNamedUndoManagers);
  HeldManager taken = LookUpManager(*s.client, id);
  if (s.server != nullptr) {
    const Side side = s.MakeSide();
    for (const HeldManager& held : s.managers)
      ExpectSameManager(side, "two look-ups of one undo manager", held, taken);
  }
  s.managers[d.r[3] % s.managers.size()] = std::move(taken);
}

void Descriptor(Second& s, const Draw& d) {
  if (!s.client) return;
  const std::int64_t ids[] = {ObjectTreeServer::kLeafDescriptorId, ObjectTreeServer::kOtherLeafDescriptorId,
                              ObjectTreeServer::kSpareDescriptorId};
  HeldDescriptor taken = LookUpDescriptor(*s.client, static_cast<std::uint64_t>(ids[d.Below(1, 3)]));
  if (s.server != nullptr) {
    const Side side = s.MakeSide();
    for (const HeldDescriptor& held : s.descriptors)
      ExpectSameDescriptor(side, "two look-ups of one descriptor", held, taken);
  }
  s.descriptors[d.r[2] % s.descriptors.size()] = std::move(taken);
}

void RemapAsync(Second& s, const Draw& d) {
  // This thread alone closes and connects this client: the library stays
  // while it is used here.
  if (!s.client) return;
  if (auto* library = dynamic_cast<RemoteSoundLibrary*>(s.client->GetSoundLibrary()))
    s.remaps->Start(s.stress, *library, d.r[1]);
}

void VerifyProduct(Second& s, const Draw&) {
  if (!s.client) return;
  const int result = s.client->VerifyProductAndVersion("object tree");
  Log("second client: product verified", result);
  if (result == 2 || result == 3)
    s.stress.Problem("the second client's VerifyProductAndVersion gave another answer",
                     std::to_string(result));
}

void Drop(Second& s, const Draw& d) {
  switch (d.r[1] % 3) {
    case 0:
      s.objects[d.r[2] % s.objects.size()] = HeldObject();
      break;
    case 1:
      s.descriptors[d.r[2] % s.descriptors.size()] = HeldDescriptor();
      break;
    default:
      s.managers[d.r[2] % s.managers.size()] = HeldManager();
      break;
  }
}

}  // namespace

const std::vector<Operation<SecondClient>>& SecondClientOperations() {
  static const std::vector<Operation<SecondClient>> table = {
      {"second client: connect", 10, &Connect},
      {"second client: close", 2, &Close},
      {"second client: end", 3, &End},
      {"second client: take object", 20, &TakeObject},
      {"second client: parent", 8, &Parent},
      {"second client: children", 6, &Children},
      {"second client: undo manager", 15, &UndoManager},
      {"second client: descriptor", 8, &Descriptor},
      {"second client: remap async", 8, &RemapAsync},
      {"second client: verify product", 2, &VerifyProduct},
      {"second client: drop", 12, &Drop},
  };
  return table;
}

//==============================================================================
int SecondClient::Connect(bool whole) {
  return ConnectTracked(
      stress, *client, *server, stress.secondTracker,
      [&] {
        return client->Connect("Second client " + std::to_string(made), server->RpcEndpoint(),
                               server->PublishEndpoint(), "");
      },
      whole);
}

SecondClient::SecondClient(Stress& stress)
    : stress(stress), choices(Mix(stress.settings.seed ^ 0x5EC0Dull)), lastLeakCheck(Clock::now()) {}

SecondClient::~SecondClient() { End(); }

std::vector<const HeldObject*> SecondClient::Held() const {
  std::vector<const HeldObject*> held;
  for (const HeldObject& object : objects) held.push_back(&object);
  return held;
}

void SecondClient::End() {
  for (auto& object : objects) object = HeldObject();
  for (auto& descriptor : descriptors) descriptor = HeldDescriptor();
  for (auto& manager : managers) manager = HeldManager();
  if (!client) return;
  Log("second client: its end", static_cast<long long>(remaps->Started() - remaps->Completed()));
  stress.secondTracker.Forget(*client);
  client.reset();
  server = nullptr;
  // What the transport was doing ends with it: each completion has run, or
  // runs within the long deadline at the latest.
  const std::uint64_t left = remaps->Started() - remaps->Completed();
  // Waited for once: a fault found is not waited for at every end.
  static bool waitedInVain = false;
  if (!waitedInVain && !remaps->WaitForAll(Within(15s))) {
    waitedInVain = true;
    stress.Problem("a remap of the second client never completed after the client's end" + TimeNote());
  }
  Log("second client: ended", static_cast<long long>(left));
  remaps.reset();
  // Not more often than every few seconds: each check stops the process.
  if (Clock::now() - lastLeakCheck > 3s) {
    lastLeakCheck = Clock::now();
    stress.LookForLeaks("after the second client's end");
  }
}

void SecondClient::Run() {
  BeginLog("second client");
  RunOperations(
      stress, *this, choices, SecondClientOperations(), &stress.secondTracker,
      [](const Draw& draw) { std::this_thread::sleep_for(std::chrono::microseconds(draw.r[4] % 800)); });
  Log("stopped");
}

}  // namespace Orrery::StressTest
