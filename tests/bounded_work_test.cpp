// Work that must end by a deadline but that nothing can end midway: the caller goes on at the
// deadline, the work ends by itself later, and no new work starts while late work still runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/bounded_work.h"
#include "common/sqlite_deadline.h"

using namespace velunor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Long enough for a thread to start and finish on a busy machine under the thread checker.
constexpr auto kPatience = 60s;

// A gate that the work waits at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void let_through() {
    {
      const std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open; });
  }
};

} // namespace

TEST(BoundedWork, WorkThatEndsInTimeIsDoneAndWhatItDidIsSeen) {
  BoundedWork work;
  const SqliteDeadline deadline(Clock::now() + kPatience);
  int result = 0;
  bool late_called = false;
  Clock::time_point deadline_seen{};
  EXPECT_EQ(work.run(
                [&] {
                  deadline_seen = sqlite_deadline();
                  result = 42;
                },
                [&] { late_called = true; }),
            BoundedWork::Outcome::Done);
  EXPECT_EQ(result, 42);
  EXPECT_FALSE(late_called);
  // The work's thread runs under the caller's deadline.
  EXPECT_EQ(deadline_seen, sqlite_deadline());
  EXPECT_EQ(work.still_running(), 0u);
}

TEST(BoundedWork, LateWorkIsLeftToEndByItselfAndNoNewWorkStartsMeanwhile) {
  BoundedWork work;
  auto gate = std::make_shared<Gate>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> asked_to_stop{0};
  {
    const SqliteDeadline deadline(Clock::now() + 50ms);
    const auto started = Clock::now();
    EXPECT_EQ(work.run(
                  [gate, ended] {
                    gate->wait();
                    *ended = true;
                  },
                  [&] { ++asked_to_stop; }),
              BoundedWork::Outcome::Late);
    EXPECT_GE(Clock::now() - started, 50ms);
    EXPECT_EQ(asked_to_stop, 1);
    EXPECT_EQ(work.still_running(), 1u);

    bool ran = false;
    EXPECT_EQ(work.run([&] { ran = true; }, [] {}), BoundedWork::Outcome::Refused);
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(*ended);
  gate->let_through();
  EXPECT_TRUE(work.wait_until_none_running(Clock::now() + kPatience));
  EXPECT_TRUE(*ended);

  const SqliteDeadline deadline(Clock::now() + kPatience);
  bool ran = false;
  EXPECT_EQ(work.run([&] { ran = true; }, [] {}), BoundedWork::Outcome::Done);
  EXPECT_TRUE(ran);
}

TEST(BoundedWork, AnExceptionEndsTheWorkOnly) {
  BoundedWork work;
  const SqliteDeadline deadline(Clock::now() + kPatience);
  EXPECT_EQ(work.run([] { throw std::runtime_error("no memory"); }, [] {}),
            BoundedWork::Outcome::Done);
  EXPECT_EQ(work.still_running(), 0u);
}

TEST(SqliteDeadline, TheEarlierDeadlineHoldsAndTheOneBeforeComesBack) {
  EXPECT_EQ(sqlite_deadline(), Clock::time_point::max());
  EXPECT_FALSE(sqlite_deadline_passed());
  const auto far = Clock::now() + 1h;
  {
    const SqliteDeadline outer(far);
    EXPECT_EQ(sqlite_deadline(), far);
    {
      const SqliteDeadline inner(far + 1h);
      EXPECT_EQ(sqlite_deadline(), far);
      const SqliteDeadline passed(Clock::now() - 1ms);
      EXPECT_TRUE(sqlite_deadline_passed());
    }
    EXPECT_EQ(sqlite_deadline(), far);
    EXPECT_FALSE(sqlite_deadline_passed());
  }
  EXPECT_EQ(sqlite_deadline(), Clock::time_point::max());
}
