// libzmq is not built with ThreadSanitizer, so the sanitizer cannot see that
// a frame sent on one thread is received on another only after it was sent.
// Objects and pointers handed over in frames are announced to it explicitly;
// without the sanitizer these compile to nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VRPC_HAND_OVER(address) __tsan_release(const_cast<void*>(static_cast<const void*>(address)))
#define VRPC_TAKE_OVER(address) __tsan_acquire(const_cast<void*>(static_cast<const void*>(address)))
#else
#define VRPC_HAND_OVER(address) ((void)0)
#define VRPC_TAKE_OVER(address) ((void)0)
#endif
