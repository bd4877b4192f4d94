// Built into the programs of the ThreadSanitizer build only (tests/sanitizers/CMakeLists.txt).
//
// oneTBB keeps the memory of finished tasks in its small-object pool, inside the uninstrumented
// libtbb, and hands it to the next task, often on another thread. ThreadSanitizer sees the new
// task's constructor write over the old task's last accesses with no order between them, and
// reports oneTBB's own code (task and partitioner constructors, the copy of a loop's body) as
// racing. These definitions take the place of libtbb's pool functions (the program's own
// definitions come first in symbol lookup, and libtbb calls them through its procedure linkage
// table too): each task object is then a separate allocation of the sanitizer's allocator, which
// knows that memory freed and allocated again starts anew. Nothing else changes: oneTBB only
// asks the pool for memory and gives it back.
#include <oneapi/tbb/detail/_small_object_pool.h>

#include <cstddef>
#include <new>

// ThreadSanitizer's runtime: the calling thread's accesses are not recorded in between (its
// allocator then starts memory anew instead of counting the allocation as a write).
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();

namespace tbb::detail::r1 {
namespace {

// oneTBB's tasks ask for cache-line alignment.
constexpr std::align_val_t kTaskAlignment{64};

// oneTBB checks only that a task's pool is set; this stands for all of them.
d1::small_object_pool *sanitizer_pool() {
  static char place;
  return reinterpret_cast<d1::small_object_pool *>(&place);
}

// The allocation and the release are not accesses of the program's: the sanitizer starts the
// memory anew without counting them as writes, as it would for libtbb's own pool.
void *allocate_task(d1::small_object_pool *&pool, std::size_t number_of_bytes) {
  pool = sanitizer_pool();
  __tsan_ignore_thread_begin();
  void *task = ::operator new(number_of_bytes, kTaskAlignment);
  __tsan_ignore_thread_end();
  return task;
}

void free_task(void *task) {
  __tsan_ignore_thread_begin();
  ::operator delete(task, kTaskAlignment);
  __tsan_ignore_thread_end();
}

} // namespace

TBB_EXPORT void *__TBB_EXPORTED_FUNC allocate(d1::small_object_pool *&pool,
                                              std::size_t number_of_bytes,
                                              const d1::execution_data &) {
  return allocate_task(pool, number_of_bytes);
}

TBB_EXPORT void *__TBB_EXPORTED_FUNC allocate(d1::small_object_pool *&pool,
                                              std::size_t number_of_bytes) {
  return allocate_task(pool, number_of_bytes);
}

TBB_EXPORT void __TBB_EXPORTED_FUNC deallocate(d1::small_object_pool &, void *ptr, std::size_t,
                                               const d1::execution_data &) {
  free_task(ptr);
}

TBB_EXPORT void __TBB_EXPORTED_FUNC deallocate(d1::small_object_pool &, void *ptr, std::size_t) {
  free_task(ptr);
}

} // namespace tbb::detail::r1
