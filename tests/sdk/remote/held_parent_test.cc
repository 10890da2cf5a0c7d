// A child holds the parent it found by id while something besides that
// parent's child slot holds the child. When a second proxy of the parent
// lists the child too (one kept past a reconnect, or one made beside the
// directory's), the pair still goes once nothing outside holds it, whichever
// of the child and the second parent is let go of last, and nothing of them
// outlives the client (under AddressSanitizer, LeakSanitizer checks that at
// the end as well).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "API/Client.h"
#include "Object/Object.h"
#include "Object/RemoteObject.h"
#include "support/object_tree_server.h"
#include "support/running_instrument.h"

namespace Orrery {
namespace {

using Test::ObjectTreeServer;
using Test::WaitFor;
using namespace std::chrono_literals;

// Tells which of the objects it listens to have ended (ObjectDeleted comes
// from the end of each). Outlives the client.
class Ends : public Object::Listener {
public:
  void ObjectDeleted(Object* object) override {
    std::lock_guard<std::mutex> lock(mutex);
    ended.insert(object);
  }
  bool Ended(const Object* object) {
    std::lock_guard<std::mutex> lock(mutex);
    return ended.count(object) != 0;
  }

private:
  std::mutex mutex;
  std::set<const Object*> ended;
};

TEST(HeldParentTest, AChildAndTheParentItHoldsGoWhenASecondProxyOfTheParentListedTheChild) {
  ObjectTreeServer server({1, 1, 3});
  const std::string parentPath = server.ChainPath(0, 0);
  const std::string childPath = server.ChainPath(0, 1);
  struct Case {
    const char* name;
    bool keptPastAReconnect;  // otherwise made beside the directory's
    bool childLast;           // let go of after the second parent
  };
  const Case cases[] = {
      {"kept past a reconnect, the child last", true, true},
      {"kept past a reconnect, the second parent last", true, false},
      {"made beside the directory, the child last", false, true},
      {"made beside the directory, the second parent last", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends;
    const Object* child = nullptr;
    const Object* parent = nullptr;
    const Object* second = nullptr;
    {
      Client client;
      client.SetSoundLibraryFactory(nullptr);
      ASSERT_EQ(client.Connect("held parent", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
      boost::intrusive_ptr<Object> secondParent;
      if (c.keptPastAReconnect) {
        secondParent = client.GetObjectInternal(parentPath);
        client.Close();
        ASSERT_EQ(client.Connect("held parent", server.RpcEndpoint(), server.PublishEndpoint(), ""), 0);
      } else {
        secondParent.reset(new RemoteObject(&client, static_cast<uint64_t>(server.ChainId(0, 0))));
      }
      ASSERT_TRUE(secondParent && secondParent->IsInitialized());
      boost::intrusive_ptr<Object> held = client.GetObjectInternal(childPath);
      ASSERT_TRUE(held);
      // Found by id: the child holds it.
      Object* found = held->GetParentObject();
      ASSERT_NE(found, nullptr);
      ASSERT_NE(found, secondParent.get());
      // Both parents list the child; the second one last, so that the
      // child's parent is the second one until that goes.
      ASSERT_EQ(found->GetMutableChildObject(0), held.get());
      ASSERT_EQ(secondParent->GetMutableChildObject(0), held.get());
      child = held.get();
      parent = found;
      second = secondParent.get();
      for (const Object* object : {child, parent, second}) object->AddListener(&ends);

      if (c.childLast) {
        secondParent.reset();
        held.reset();
      } else {
        held.reset();
        secondParent.reset();
      }
      // The client thread ends what was let go of; the pair goes after the
      // second parent, which stops listing the child as it ends.
      EXPECT_TRUE(WaitFor([&] { return ends.Ended(child) && ends.Ended(parent); }, 10s));
    }
    EXPECT_TRUE(ends.Ended(second));
    EXPECT_TRUE(ends.Ended(child));
    EXPECT_TRUE(ends.Ended(parent));
  }
}

}  // namespace
}  // namespace Orrery
