#include "app/gui/background_runner.h"

#include <QThreadPool>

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

BackgroundRunner thread_pool_runner(QThreadPool *pool) {
  return [pool](std::function<void()> job) {
    QThreadPool *target = pool ? pool : QThreadPool::globalInstance();
    target->start([job = std::move(job)] { run_guarded(job); });
  };
}

BackgroundRunner inline_runner() {
  return [](std::function<void()> job) { run_guarded(job); };
}

} // namespace velunor::app
