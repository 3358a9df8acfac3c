/*
 * Forwards both heap requests to glibc's allocator; built against another C library, the functions
 * are empty.
 */
#include "platform/memory.hpp"

#if defined(__linux__)
#include <malloc.h>
#endif

namespace korvane::platform {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void limit_heap_arenas([[maybe_unused]] int arenas) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, arenas);
#endif
}

}  // namespace korvane::platform
