/*
 * Processor-affinity tagging that has no effect here and always reports success.
 */
#include "Threading/ProcessorAffinity.h"

namespace Orrery {

// Ignores both arguments, so callers never see a failure.
bool SetThreadAffinityTag(pthread_t, int) { return true; }

}  // namespace Orrery
