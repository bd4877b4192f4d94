// Attempts that count in a fixed order: the text of the first in that order is the outcome,
// however the attempts run beside each other and whichever finishes first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>
#include <numeric>
#include <ostream>
#include <stdexcept>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "scan/read/ordered_attempts.h"
#include "support/wait_limit.h"

namespace velunor::scan {
namespace {

using namespace std::chrono_literals;

// Readers that read nothing: the attempts' outcomes come from the test's run function, which
// may refuse its attempt's commit or pass its gate.
class TestAttempt final : public AttemptReaders {
public:
  explicit TestAttempt(CheckGate *gate) : gate(gate) {}
  std::optional<std::string> read_single(const GrayImage &, const ReaderHints &) const override {
    return std::nullopt;
  }
  std::optional<std::string> read_pyramid(const GrayImage &, const ReaderHints &,
                                          PyramidStart) const override {
    return std::nullopt;
  }
  std::vector<std::string> read_ean13(const GrayImage &) const override { return {}; }
  bool commit() override {
    if (commit_throws)
      throw std::bad_alloc();
    return !refuse_commit;
  }

  CheckGate *const gate;
  mutable bool refuse_commit = false;
  mutable bool commit_throws = false; // as when there is no memory to keep what it learnt
};

class TestReaders final : public ReaderBackend {
public:
  explicit TestReaders(bool attempts) : attempts_(attempts) {}
  std::optional<std::string> read_single(const GrayImage &, const ReaderHints &) const override {
    return std::nullopt;
  }
  std::optional<std::string> read_pyramid(const GrayImage &, const ReaderHints &,
                                          PyramidStart) const override {
    return std::nullopt;
  }
  std::vector<std::string> read_ean13(const GrayImage &) const override { return {}; }
  std::unique_ptr<AttemptReaders> attempt_readers(CheckGate *gate) const override {
    if (!attempts_)
      return nullptr;
    return std::make_unique<TestAttempt>(gate);
  }
  bool offers_attempt_readers() const override { return attempts_; }

private:
  const bool attempts_;
};

const TestAttempt &attempt_of(const ReaderBackend &readers) {
  return dynamic_cast<const TestAttempt &>(readers);
}

// What the attempts did, from several threads.
struct Log {
  std::mutex mutex;
  std::vector<size_t> started;
  std::vector<size_t> finished;
  std::vector<std::thread::id> threads;
  void start(size_t i) {
    const std::lock_guard lock(mutex);
    started.push_back(i);
    threads.push_back(std::this_thread::get_id());
  }
  void finish(size_t i) {
    const std::lock_guard lock(mutex);
    finished.push_back(i);
  }
  bool has_finished(size_t i) {
    const std::lock_guard lock(mutex);
    return std::find(finished.begin(), finished.end(), i) != finished.end();
  }
  size_t count() {
    const std::lock_guard lock(mutex);
    return started.size();
  }
  size_t runs_of(size_t i) {
    const std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(started.begin(), started.end(), i));
  }
};

// Waits for `done`, at most a while: on a machine with one thread the awaited attempt cannot run
// beside the waiting one, and the wait merely ends.
template <class F> void wait_for(F done) {
  for (auto until = std::chrono::steady_clock::now() + 2s;
       !done() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
}

// Waits for a step of another attempt that the test's order of events is made of; the attempts
// run on threads of their own (on_threads), so the step comes, however late on a busy machine.
template <class F> void wait_for_step(F done) {
  for (auto until = std::chrono::steady_clock::now() + velunor::testing::kWaitLimit;
       !done() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
}

// Runs `f` on a pool of `threads` threads, whatever CPUs the process may use: the threads
// take turns on fewer CPUs, and attempts that wait for each other still run beside each other.
template <class F> auto on_threads(int threads, F f) {
  const tbb::global_control pool(tbb::global_control::max_allowed_parallelism,
                                 static_cast<size_t>(threads));
  tbb::task_arena arena(threads);
  return arena.execute(f);
}

AttemptPlan plan_of(size_t count, size_t at_once, size_t alone = 0, bool reversed = false) {
  AttemptPlan plan;
  plan.start_order.resize(count);
  std::iota(plan.start_order.begin(), plan.start_order.end(), size_t{0});
  if (reversed)
    std::reverse(plan.start_order.begin(), plan.start_order.end());
  plan.at_once = at_once;
  plan.run_alone_first = alone;
  return plan;
}

std::string text_of(size_t i) { return "text-" + std::to_string(i); }

struct PlanCase {
  std::string name;
  size_t at_once;
  size_t alone;
  bool reversed;
};
void PrintTo(const PlanCase &c, std::ostream *os) { *os << c.name; }

class EveryPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(EveryPlan, FirstTextInOrderWhicheverFinishesFirst) {
  const PlanCase &plan = GetParam();
  const TestReaders readers(true);
  Log log;
  // Attempts 3, 7 and 9 read a text; 3 finishes only after 7 has.
  const auto outcome =
      first_text_in_order(readers, plan_of(12, plan.at_once, plan.alone, plan.reversed),
                          [&](size_t i, const ReaderBackend &) -> std::optional<std::string> {
                            log.start(i);
                            if (i == 3 && plan.at_once > 1)
                              wait_for([&] { return log.has_finished(7); });
                            log.finish(i);
                            if (i == 3 || i == 7 || i == 9)
                              return text_of(i);
                            return std::nullopt;
                          });
  EXPECT_EQ(outcome, text_of(3));
  // Every attempt before it ran; none is left running.
  for (size_t i = 0; i <= 3; ++i)
    EXPECT_EQ(log.runs_of(i), 1u) << i;
  EXPECT_EQ(log.started.size(), log.finished.size());
}

TEST_P(EveryPlan, NoTextGivesNothingAfterEveryAttempt) {
  const PlanCase &plan = GetParam();
  const TestReaders readers(true);
  Log log;
  const auto outcome =
      first_text_in_order(readers, plan_of(20, plan.at_once, plan.alone, plan.reversed),
                          [&](size_t i, const ReaderBackend &) -> std::optional<std::string> {
                            log.start(i);
                            log.finish(i);
                            if (i % 4 == 1)
                              throw std::runtime_error("reader broke");
                            return std::nullopt;
                          });
  EXPECT_FALSE(outcome);
  for (size_t i = 0; i < 20; ++i)
    EXPECT_EQ(log.runs_of(i), 1u) << i;
}

TEST_P(EveryPlan, AnAttemptThatDoesNotCommitRunsAgainInItsPlace) {
  const PlanCase &plan = GetParam();
  const TestReaders readers(true);
  // Its commit refuses it, or throws: both times it runs again; the run in its place counts even
  // when its own commit throws.
  for (const bool commit_throws : {false, true})
    for (const bool second_run_reads : {false, true}) {
      Log log;
      const auto outcome = first_text_in_order(
          readers, plan_of(10, plan.at_once, plan.alone, plan.reversed),
          [&](size_t i, const ReaderBackend &attempt) -> std::optional<std::string> {
            log.start(i);
            log.finish(i);
            attempt_of(attempt).commit_throws = i == 2 && commit_throws;
            if (i == 2 && log.runs_of(2) == 1) {
              // It read with what an earlier attempt would have told it otherwise.
              attempt_of(attempt).refuse_commit = true;
              return "stale";
            }
            if (i == 2 && second_run_reads)
              return "fresh";
            if (i == 5)
              return text_of(5);
            return std::nullopt;
          });
      const std::string where = std::string(commit_throws ? "commit throws" : "commit refuses") +
                                (second_run_reads ? ", run again reads" : "");
      EXPECT_EQ(outcome, second_run_reads ? "fresh" : text_of(5)) << where;
      EXPECT_EQ(log.runs_of(2), 2u) << where;
    }
}

std::vector<PlanCase> plan_cases() {
  return {{"OneAtATime", 1, 0, false},
          {"TwoAtOnce", 2, 0, false},
          {"EightAtOnce", 8, 0, false},
          {"EightAtOnceAfterTheFirstAlone", 8, 1, false},
          {"EightAtOnceLastStartedFirst", 8, 0, true},
          {"ThreeAtOnceAfterTwoAlone", 3, 2, true}};
}

INSTANTIATE_TEST_SUITE_P(Plans, EveryPlan, ::testing::ValuesIn(plan_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(OrderedAttempts, ReadersWithoutAttemptReadersRunInOrderOnTheCallingThread) {
  const TestReaders readers(false);
  Log log;
  const auto outcome =
      first_text_in_order(readers, plan_of(10, 8, 0, true),
                          [&](size_t i, const ReaderBackend &given) -> std::optional<std::string> {
                            EXPECT_EQ(&given, &readers);
                            log.start(i);
                            if (i == 6)
                              return text_of(6);
                            return std::nullopt;
                          });
  EXPECT_EQ(outcome, text_of(6));
  EXPECT_EQ(log.started, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
  for (const auto id : log.threads)
    EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(OrderedAttempts, OneAtATimeNothingStartsAfterTheText) {
  const TestReaders readers(true);
  Log log;
  const auto outcome = first_text_in_order(
      readers, plan_of(10, 1), [&](size_t i, const ReaderBackend &) -> std::optional<std::string> {
        log.start(i);
        if (i == 4)
          return text_of(4);
        return std::nullopt;
      });
  EXPECT_EQ(outcome, text_of(4));
  EXPECT_EQ(log.started, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(OrderedAttempts, TheAttemptsThatRunAloneEndBeforeAnyOtherStarts) {
  const TestReaders readers(true);
  std::atomic<size_t> alone_done{0};
  std::atomic<bool> early{false};
  AttemptPlan plan = plan_of(16, 8, 2);
  plan.start_order = {5, 3, 0, 1, 2, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const auto outcome = first_text_in_order(
      readers, plan, [&](size_t i, const ReaderBackend &) -> std::optional<std::string> {
        if (i == 5 || i == 3) {
          std::this_thread::sleep_for(20ms);
          ++alone_done;
        } else if (alone_done < 2) {
          early = true;
        }
        return std::nullopt;
      });
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(early);
}

TEST(OrderedAttempts, AnAttemptThatRunsAloneLetsTheNextStartOnceItsFirstPassFoundNothing) {
  const TestReaders readers(true);
  // Attempt 0 runs alone until it tells its gate that its first pass found nothing; attempt 1,
  // the other one that runs alone, then starts beside it, and the rest only once attempt 1 has
  // ended. Attempt 0 still counts first.
  for (const bool zero_reads : {false, true}) {
    Log log;
    std::atomic<bool> zero_over{false};
    std::atomic<bool> others_before_pass{false};
    std::atomic<bool> rest_before_one{false};
    std::atomic<bool> one_beside_zero{false};
    std::atomic<bool> rest_beside_zero{false};
    const auto outcome = on_threads(4, [&] {
      return first_text_in_order(
          readers, plan_of(8, 4, 2),
          [&](size_t i, const ReaderBackend &given) -> std::optional<std::string> {
            log.start(i);
            if (i == 0) {
              std::this_thread::sleep_for(20ms);
              others_before_pass = log.count() > 1;
              attempt_of(given).gate->first_pass_empty();
              wait_for_step([&] { return log.runs_of(2) > 0; });
              zero_over = true;
              return zero_reads ? std::optional(text_of(0)) : std::nullopt;
            }
            if (i == 1) {
              one_beside_zero = !zero_over;
              std::this_thread::sleep_for(10ms);
              log.finish(1);
              return std::nullopt;
            }
            if (!log.has_finished(1))
              rest_before_one = true;
            if (i == 2)
              rest_beside_zero = !zero_over;
            return i == 5 ? std::optional(text_of(5)) : std::nullopt;
          });
    });
    EXPECT_EQ(outcome, text_of(zero_reads ? 0 : 5));
    EXPECT_FALSE(others_before_pass);
    EXPECT_FALSE(rest_before_one);
    // Attempts 1 and 2 ran while attempt 0 went on.
    EXPECT_TRUE(one_beside_zero);
    EXPECT_TRUE(rest_beside_zero);
  }
}

TEST(OrderedAttempts, ChecksAfterAConfirmedCheckAreLeftOutAndTheirAttemptsRunAgain) {
  const TestReaders readers(true);
  // Attempt 1 checks a read and confirms it; attempt 4, started beside it, comes to a check of
  // its own meanwhile and is told to leave it out. When attempt 1 then reads no text after all,
  // attempt 4 runs again in its turn. Each step waits for the one before it: attempt 1 checks
  // once attempt 4 has seen that it started before that check, and ends once attempt 4's gate
  // has answered.
  for (const bool one_reads : {true, false}) {
    std::atomic<bool> four_started{false};
    std::atomic<bool> one_checking{false};
    std::atomic<bool> four_answered{false};
    std::mutex mutex;
    std::vector<bool> gate_of_four;
    Log log;
    const auto outcome = on_threads(4, [&] {
      return first_text_in_order(
          readers, plan_of(8, 4),
          [&](size_t i, const ReaderBackend &given) -> std::optional<std::string> {
            log.start(i);
            const TestAttempt &attempt = attempt_of(given);
            if (i == 1) {
              wait_for_step([&] { return four_started.load(); });
              EXPECT_TRUE(attempt.gate->enter());
              one_checking = true;
              std::this_thread::sleep_for(20ms);
              attempt.gate->leave(true);
              wait_for_step([&] { return four_answered.load(); });
              return one_reads ? std::optional(text_of(1)) : std::nullopt;
            }
            if (i == 4) {
              if (attempt.gate == nullptr) // the run in its turn
                return text_of(4);
              // Started before attempt 1's check (while it checks, nothing after it starts).
              const bool beside = !one_checking;
              four_started = true;
              wait_for_step([&] { return one_checking.load(); });
              const bool entered = attempt.gate->enter();
              if (beside && one_checking) {
                const std::lock_guard lock(mutex);
                gate_of_four.push_back(entered);
              }
              four_answered = true;
              if (!entered) {
                attempt.refuse_commit = true;
                return std::nullopt;
              }
              attempt.gate->leave(false);
              return text_of(4);
            }
            return std::nullopt;
          });
    });
    EXPECT_EQ(outcome, text_of(one_reads ? 1 : 4));
    // Attempt 4 ran beside attempt 1 and its gate kept it out.
    const std::lock_guard lock(mutex);
    EXPECT_EQ(gate_of_four, std::vector<bool>{false});
    EXPECT_EQ(log.runs_of(4), one_reads ? 1u : 2u);
  }
}

// Tasks of the pool whose start fails as the pool's does when it has no memory for a task: every
// start, or every second one.
class FailingTasks final : public AttemptTasks {
public:
  explicit FailingTasks(size_t fail_every) : fail_every_(fail_every) {}
  ~FailingTasks() noexcept override = default;
  void run(std::function<void()> task) override {
    if (++starts_ % fail_every_ == 0)
      throw std::bad_alloc();
    group_.run(std::move(task));
  }
  void wait() override { group_.wait(); }

private:
  const size_t fail_every_;
  std::atomic<size_t> starts_{0};
  tbb::task_group group_;
};

// `f`'s result, run on a thread of its own. A run that has not ended after a minute never would:
// the test program fails there and then, since the run still uses what the test holds.
template <class F> auto ended(F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  std::thread thread(std::move(task));
  if (result.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "the ordered run has not ended after a minute\n");
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  thread.join();
  return result.get();
}

class EveryPlanOnAPoolWithoutMemory : public ::testing::TestWithParam<PlanCase> {};

// When the pool cannot take a worker's task, the attempts still run, each once, and the outcome
// is the first text in order; nothing of the failure reaches the caller. Every attempt tells
// its gate that its first pass found nothing, so that attempts that run alone start workers
// beside them too.
TEST_P(EveryPlanOnAPoolWithoutMemory, TheRunEndsWithTheFirstTextInOrder) {
  const PlanCase &plan = GetParam();
  const TestReaders readers(true);
  for (const size_t fail_every : {1, 2}) {
    Log log;
    FailingTasks tasks(fail_every);
    const auto outcome = ended([&] {
      return first_text_in_order(
          readers, plan_of(8, plan.at_once, plan.alone, plan.reversed),
          [&](size_t i, const ReaderBackend &given) -> std::optional<std::string> {
            log.start(i);
            if (CheckGate *gate = attempt_of(given).gate)
              gate->first_pass_empty();
            log.finish(i);
            return i == 5 ? std::optional(text_of(5)) : std::nullopt;
          },
          tasks);
    });
    EXPECT_EQ(outcome, text_of(5)) << "every " << fail_every << " start fails";
    for (size_t i = 0; i <= 5; ++i)
      EXPECT_EQ(log.runs_of(i), 1u) << i << ", every " << fail_every << " start fails";
    EXPECT_EQ(log.started.size(), log.finished.size());
  }
}

std::vector<PlanCase> plan_cases_on_a_pool_without_memory() {
  std::vector<PlanCase> cases = plan_cases();
  // One at a time, after attempts that run alone: one of them that tells its gate that its
  // first pass found nothing lets the next start beside it, on a worker the pool cannot take.
  cases.push_back({"OneAtATimeAfterTwoAlone", 1, 2, false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Plans, EveryPlanOnAPoolWithoutMemory,
                         ::testing::ValuesIn(plan_cases_on_a_pool_without_memory()),
                         [](const auto &info) { return info.param.name; });

} // namespace
} // namespace velunor::scan
