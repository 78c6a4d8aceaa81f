/*
 * Tunes glibc's malloc; with other C libraries both functions do nothing.
 */
#include "base/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovrin::base {

void release_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

// Setting the threshold also stops glibc from raising it by itself.
void keep_memory_compact() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024);
#endif
}

}  // namespace ovrin::base
