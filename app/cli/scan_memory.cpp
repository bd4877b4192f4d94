#include "app/cli/scan_memory.h"

#include <climits>

#include <malloc.h>

namespace velunor::app {

void keep_freed_memory() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);            // before the pool's threads make heaps of their own
  mallopt(M_MMAP_MAX, 0);             // large blocks come from the heap as well
  mallopt(M_TRIM_THRESHOLD, INT_MAX); // and the heap is not trimmed
#endif
}

} // namespace velunor::app
