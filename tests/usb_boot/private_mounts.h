#pragma once

#include <string>

namespace Orrery::Test {

// Moves this (single-threaded) test process into a mount namespace of its
// own, so that what it mounts is seen by nobody else and goes with it. False
// where that is not allowed (not root, no namespaces): such tests skip.
bool EnterPrivateMountNamespace();

// Mounts a tmpfs of this many bytes on folder (inside the private namespace).
bool MountSmallTmpfs(const std::string& folder, unsigned long bytes);

}  // namespace Orrery::Test
