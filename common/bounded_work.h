#pragma once
// Work that must end by a deadline but that nothing can end midway. SQLite reads a database's
// schema and prepares a statement without looking at a clock in places: it expands every view a
// query reads into the views below it, depth first, and a chain of thousands of views, or views
// that each read the one below twice, take it minutes of work and a stack of many megabytes,
// all within one call. Such work runs on a thread of its own while the caller waits for it, at
// most until the caller's database deadline (common/sqlite_deadline.h); past it, the caller is
// told the work was late and goes on, and the work is left to end by itself. So it must own
// everything it uses.
//
// Work left late still takes a processor until it ends. One owner (the connections of one
// database) starts no new work while work it left late is still running: that work is refused
// at once, so that a database whose every opening runs late does not leave a thread behind at
// each look-up.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace velunor {

class BoundedWork {
public:
  enum class Outcome {
    Done,    // the work ended by the deadline
    Late,    // it had not: `on_late` was called, and the work goes on by itself
    Refused, // not started: work left late before is still running
  };

  BoundedWork();
  BoundedWork(const BoundedWork &) = delete;
  BoundedWork &operator=(const BoundedWork &) = delete;

  // Runs `work` on a thread of its own, under the calling thread's database deadline, and waits
  // for it until that deadline. When it is late, `on_late` is called (on the calling thread, to
  // ask the work to stop where it can) before the work is left to itself. Whatever the work did
  // before it ended happens before run() returns Done. An exception out of `work` ends it.
  Outcome run(std::function<void()> work, const std::function<void()> &on_late);

  // How many works left late are still running.
  std::size_t still_running() const;
  // Waits until no work left late is running, or until `until`; whether none is.
  bool wait_until_none_running(std::chrono::steady_clock::time_point until) const;

private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::size_t late_running = 0;
  };
  std::shared_ptr<Shared> shared_; // also held by the works, late ones included
};

} // namespace velunor
