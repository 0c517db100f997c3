// Whether the process has only ever had one thread, as the C library records
// it. While it has, a process-wide variable serves where a thread-local would
// otherwise be needed, and reaching a thread-local in a loaded module is a
// call into the dynamic linker.
#pragma once

#if defined(__has_include)
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VELORIN_SINGLE_THREADED_FLAG 1
#endif
#endif
#ifndef VELORIN_SINGLE_THREADED_FLAG
#define VELORIN_SINGLE_THREADED_FLAG 0
#endif

namespace velorin {

// False where the C library does not say.
inline bool single_threaded() {
#if VELORIN_SINGLE_THREADED_FLAG
  return __libc_single_threaded;
#else
  return false;
#endif
}

}  // namespace velorin
