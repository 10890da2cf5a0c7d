// Whether a proxy the client holds says what the object-tree server has now:
// the checks the tests of the client's view share.
#pragma once

#include <cstdint>
#include <vector>

#include "API/Message/ObjectMessages.pb.h"
#include "Object/RemoteObject.h"
#include "support/object_tree_server.h"

namespace Orrery::Test {

// The child ids `object` lists, in order.
inline std::vector<uint64_t> ChildIds(const Object& object) {
  const auto& remote = static_cast<const RemoteObject&>(object);
  std::vector<uint64_t> ids;
  for (int i = 0; i < remote.GetNumChildObjects(); ++i) ids.push_back(remote.GetChildObjectId(i));
  return ids;
}

// Whether `object` has the path and parents the instrument gives it now.
inline bool PlacedAsTheInstrumentHasIt(const ObjectTreeServer& server, const Object& object) {
  VeskProtocolMessage::GetDigestResponse digest;
  return server.DigestOf(static_cast<std::int64_t>(object.GetObjectID()), &digest) &&
         object.GetFullPath() == digest.full_path() &&
         static_cast<const RemoteObject&>(object).GetParentIds() ==
             std::vector<uint64_t>(digest.parent_id().begin(), digest.parent_id().end());
}

// Whether `object` lists the children the instrument gives it now.
inline bool ListedAsTheInstrumentHasIt(const ObjectTreeServer& server, const Object& object) {
  VeskProtocolMessage::GetDigestResponse digest;
  return server.DigestOf(static_cast<std::int64_t>(object.GetObjectID()), &digest) &&
         ChildIds(object) == std::vector<uint64_t>(digest.child_id().begin(), digest.child_id().end());
}

}  // namespace Orrery::Test
