#pragma once

#include <pthread.h>

namespace Orrery {

// Gives a running thread a processor-affinity tag: threads that share a tag
// are meant to share a processor cache. Linux has no such tag (its affinity
// is a processor mask, which this tag does not describe), so here it has no
// effect and succeeds.
bool SetThreadAffinityTag(pthread_t thread, int tag);

}  // namespace Orrery
