#pragma once
// A hand-off of work between threads through a library that ThreadSanitizer cannot see into,
// declared to it. oneTBB's pool takes a task to another thread inside its uninstrumented
// scheduler, and Qt's event queue and thread pool lock with futexes that ThreadSanitizer does not
// intercept: every write before such a hand-off and every read after it look like a race. The
// suppressions cannot excuse those without hiding the project's own races (the racing frames
// are the project's), so the places that hand work over say so here instead.
//
// What a thread did before give() happens before what a thread does after take() on the same
// HandOff. Give work to the pool with one HandOff and take the results back with another: two
// tasks that each take the first are not ordered with each other, so a race between them is
// still reported, while tasks that give to the same HandOff they take from would be. Outside a
// ThreadSanitizer build both do nothing.
#include "common/sanitizer_build.h"

#if VELUNOR_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
// ThreadSanitizer's runtime (not in its public header before clang 15).
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace velunor {

class HandOff {
public:
  HandOff() = default;
  HandOff(const HandOff &) = delete;
  HandOff &operator=(const HandOff &) = delete;

  // Everything this thread did so far is handed over.
  void give() const noexcept {
#if VELUNOR_THREAD_SANITIZER
    __tsan_release(const_cast<HandOff *>(this));
#endif
  }

  // Everything given so far is seen by this thread.
  void take() const noexcept {
#if VELUNOR_THREAD_SANITIZER
    __tsan_acquire(const_cast<HandOff *>(this));
#endif
  }

private:
  // One byte of its own, so that two hand-offs never share an address.
  [[maybe_unused]] char place_ = 0;
};

// While it lives, this thread's memory accesses are not recorded. For the call that hands an
// object to a library which builds its own carrier of it and passes that to another thread
// (Qt's queued call): the carrier's construction happens inside the call, after any give(), so
// only leaving it unrecorded keeps its use on the other thread from looking like a race. Keep
// the region to that one call.
class UnrecordedAccesses {
public:
  UnrecordedAccesses() noexcept {
#if VELUNOR_THREAD_SANITIZER
    __tsan_ignore_thread_begin();
#endif
  }
  ~UnrecordedAccesses() {
#if VELUNOR_THREAD_SANITIZER
    __tsan_ignore_thread_end();
#endif
  }
  UnrecordedAccesses(const UnrecordedAccesses &) = delete;
  UnrecordedAccesses &operator=(const UnrecordedAccesses &) = delete;
};

} // namespace velunor
