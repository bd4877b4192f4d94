#include "app/gui/background_runner.h"

#include <QThreadPool>
#include <memory>

#include "common/thread_handoff.h"

namespace velunor::app {

namespace {

void run_guarded(const std::function<void()> &job) noexcept {
  try {
    job();
  } catch (...) {
    // The outcome of a background job is not tracked.
  }
}

} // namespace

BackgroundRunner thread_pool_runner(QThreadPool &pool) {
  return [target = &pool](std::function<void()> job) {
    // Qt's pool hands the job to its thread under locks ThreadSanitizer does not see: the job
    // travels in a parcel whose hand-off is declared, inside Qt's carrier, whose making is left
    // unrecorded (common/thread_handoff.h).
    struct Parcel {
      HandOff hand_off;
      std::function<void()> job;
    };
    auto parcel = std::make_shared<Parcel>();
    parcel->job = std::move(job);
    parcel->hand_off.give();
    const UnrecordedAccesses unrecorded;
    target->start([parcel = std::move(parcel)]() mutable {
      parcel->hand_off.take();
      const std::shared_ptr<Parcel> taken = std::move(parcel);
      run_guarded(taken->job);
    });
  };
}

BackgroundRunner inline_runner() {
  return [](std::function<void()> job) { run_guarded(job); };
}

} // namespace velunor::app
