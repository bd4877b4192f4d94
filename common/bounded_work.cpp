#include "common/bounded_work.h"

#include <system_error>
#include <thread>

#include "common/sqlite_deadline.h"

namespace velunor {

BoundedWork::BoundedWork() : shared_(std::make_shared<Shared>()) {}

BoundedWork::Outcome BoundedWork::run(std::function<void()> work,
                                      const std::function<void()> &on_late) {
  struct Run {
    bool done = false;
    bool late = false;
  };
  const auto run = std::make_shared<Run>();
  const auto deadline = sqlite_deadline();
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->late_running > 0)
      return Outcome::Refused;
  }
  auto body = [shared = shared_, run, deadline, work = std::move(work)]() mutable {
    {
      const SqliteDeadline same(deadline);
      try {
        work();
      } catch (...) {
        // The work's own result says what went wrong; an exception only ends it.
      }
      work = nullptr; // what it owns is let go here, before the caller hears it ended
    }
    const std::lock_guard lock(shared->mutex);
    run->done = true;
    if (run->late)
      --shared->late_running;
    shared->changed.notify_all();
  };
  try {
    std::thread(body).detach();
  } catch (const std::system_error &) {
    body(); // no thread to be had: the work runs here, without its bound, rather than not at all
  }

  std::unique_lock lock(shared_->mutex);
  const auto ended = [&] { return run->done; };
  if (deadline == SqliteClock::time_point::max()) {
    shared_->changed.wait(lock, ended);
    return Outcome::Done;
  }
  if (shared_->changed.wait_until(lock, deadline, ended))
    return Outcome::Done;
  lock.unlock();
  on_late();
  lock.lock();
  if (run->done)
    return Outcome::Done;
  run->late = true;
  ++shared_->late_running;
  return Outcome::Late;
}

std::size_t BoundedWork::still_running() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->late_running;
}

bool BoundedWork::wait_until_none_running(std::chrono::steady_clock::time_point until) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_until(lock, until, [&] { return shared_->late_running == 0; });
}

} // namespace velunor
