#include "scan/read/ordered_attempts.h"

#include "common/thread_handoff.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace velunor::scan {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();

// One attempt run to its end on readers made for it (none when the readers offer none).
struct AttemptOutcome {
  std::unique_ptr<AttemptReaders> readers;
  std::optional<std::string> text;
};

// The one place of the plain road where an exception is caught. An attempt is one read: an
// exception anywhere in it (making its readers or its picture, a pass of a reader, the reader's
// inverted or reduced copy, a check of a read, the gate) ends that read with nothing read, which
// is what a catch inside the reader or around the read would give too; the attempts after it
// still run. The readers of an attempt whose read threw stay with it (what it learnt before is
// committed in its place in the order, as for any other attempt). With `make_attempt_readers`
// the attempt reads on attempt readers made for it, passing `gate`; otherwise on `readers`.
AttemptOutcome run_attempt(const AttemptRun &run, size_t index, const ReaderBackend &readers,
                           bool make_attempt_readers, CheckGate *gate) {
  AttemptOutcome outcome;
  try {
    if (!make_attempt_readers) {
      outcome.text = run(index, readers);
      return outcome;
    }
    outcome.readers = readers.attempt_readers(gate);
    if (outcome.readers)
      outcome.text = run(index, *outcome.readers);
  } catch (...) {
    outcome.text.reset();
  }
  return outcome;
}

// Whether the attempt's outcome counts (AttemptReaders::commit). One whose commit throws (no
// memory to keep what it learnt) does not: it runs again in its place, as one that read with
// what an earlier attempt would have told it otherwise.
bool committed(AttemptReaders &attempt) {
  try {
    return attempt.commit();
  } catch (...) {
    return false;
  }
}

enum class State : uint8_t { Waiting, Running, Done };

// What the run holds of one attempt.
struct AttemptSlot {
  State state = State::Waiting;
  bool runs_alone = false; // among the first attempts of the start order, which run alone
  bool released = false;   // runs alone and holds the others back no more: it has finished, or
                           // told that its first pass found nothing
  std::optional<std::string> text;
  std::unique_ptr<AttemptReaders> readers; // until the attempt's place in the order comes
};

// What starts an attempt: the start order, the rule that the first attempts of it run alone, how
// many run at once. Holds where the start order has come to and how many attempts are running,
// released and finished; guarded by the run's mutex.
class StartRule {
public:
  explicit StartRule(const AttemptPlan &plan)
      : order_(plan.start_order), at_once_(std::max<size_t>(1, plan.at_once)),
        alone_first_(std::min(plan.run_alone_first, plan.start_order.size())) {}

  // No more at once than the pool running the attempts has threads.
  void fit_to_pool(size_t threads) { at_once_ = std::min(at_once_, threads); }
  size_t alone_first() const { return alone_first_; }
  // The attempts that run alone first: marked in their slots.
  void mark_alone(std::vector<AttemptSlot> &slots) const {
    for (size_t at = 0; at < alone_first_; ++at)
      slots[order_[at]].runs_alone = true;
  }

  // The first attempt in the start order not yet started and below `barrier`; none while an
  // attempt that runs alone, not yet released, is running.
  size_t next(const std::vector<AttemptSlot> &slots, size_t barrier) {
    if (released_ < alone_first_ && running_held_ > 0)
      return kNone;
    while (cursor_ < order_.size() && slots[order_[cursor_]].state != State::Waiting)
      ++cursor_;
    for (size_t at = cursor_; at < order_.size(); ++at)
      if (slots[order_[at]].state == State::Waiting && order_[at] < barrier)
        return order_[at];
    return kNone;
  }

  // How many attempts may run now: while the attempts that run alone are not all released, the
  // next starts only once those running are released.
  size_t at_most_running() const {
    return all_released() ? at_once_ : running_ + (running_held_ == 0 ? 1 : 0);
  }
  bool all_released() const { return released_ >= alone_first_; }

  void started(const AttemptSlot &slot) {
    ++running_;
    running_held_ += slot.runs_alone ? 1 : 0;
  }
  // Whether the attempt, running, is released now (not before).
  bool release(AttemptSlot &slot) {
    if (!slot.runs_alone || slot.released)
      return false;
    slot.released = true;
    ++released_;
    --running_held_;
    return true;
  }
  // The attempt has stopped running; whether it was the last of those that run alone to be
  // released (the others start now).
  bool finished(AttemptSlot &slot) {
    --running_;
    ++finished_;
    return release(slot) && released_ == alone_first_;
  }
  size_t finished_count() const { return finished_; }

private:
  const std::vector<size_t> &order_;
  size_t at_once_;
  const size_t alone_first_; // how many attempts of the start order run alone first
  size_t cursor_ = 0;        // start order: every attempt before it has started
  size_t running_ = 0;       // attempts under way
  size_t running_held_ = 0;  // of them, those that run alone and are not released
  size_t released_ = 0;      // attempts that run alone and are released
  size_t finished_ = 0;      // attempts run to their end
};

// What gates a check and holds back the attempts after one likely to end the run: the reads
// being checked, the reads confirmed and the texts read, of attempts whose outcome does not
// count yet. Guarded by the run's mutex; `check_over` is notified when a check ends or a text
// makes the checks after it wait in vain.
class CheckGates {
public:
  // The first attempt that has read a text or had a read confirmed: the attempts after it are
  // most likely in vain.
  size_t likely_outcome() const {
    return std::min(lowest_text_, confirmed_.empty() ? kNone : *confirmed_.begin());
  }
  // Attempts from this one on do not start: after the likely outcome, or after a read being
  // checked.
  size_t barrier() const {
    return std::min(likely_outcome(), checking_.empty() ? kNone : *checking_.begin());
  }

  // Before a check of attempt `index`: waits while an earlier attempt is checking a read. False
  // (the check is left out) when an earlier attempt has read a text or had a read confirmed.
  bool enter(std::unique_lock<std::mutex> &lock, size_t index) {
    check_over.wait(lock, [&] {
      return likely_outcome() < index || checking_.empty() || *checking_.begin() > index;
    });
    if (likely_outcome() < index)
      return false;
    checking_.insert(index);
    return true;
  }
  // The check has left the gate before its verdict is kept, which may throw (no memory).
  void leave(size_t index, bool confirmed) {
    checking_.erase(index);
    if (confirmed)
      confirmed_.insert(index);
  }

  // Attempt `index` finished with a text.
  void text_read(size_t index) {
    if (index < lowest_text_)
      check_over.notify_all(); // checks after it wait in vain
    lowest_text_ = std::min(lowest_text_, index);
  }
  // Attempt `index`, whose place to count came, did not read a text after all. Whether it was the
  // likely outcome: the attempts after it that were held back may start.
  bool counted_without_text(size_t index, const std::vector<AttemptSlot> &slots) {
    if (likely_outcome() != index)
      return false;
    confirmed_.erase(index);
    if (lowest_text_ == index) {
      lowest_text_ = kNone;
      for (size_t i = index + 1; i < slots.size() && lowest_text_ == kNone; ++i)
        if (slots[i].state == State::Done && slots[i].text)
          lowest_text_ = i;
    }
    return true;
  }

  std::condition_variable check_over;

private:
  size_t lowest_text_ = kNone; // the first finished attempt with a text, not yet counted
  std::set<size_t> checking_;  // attempts checking a read
  std::set<size_t> confirmed_; // attempts that had a read confirmed, not yet counted
};

// What counts the outcomes in order. Guarded by the run's mutex.
struct CountInOrder {
  size_t next = 0;                 // the attempt whose outcome counts next
  bool counting = false;           // a thread is counting (one at a time)
  size_t winner = kNone;           // the attempt whose text is the outcome
  std::optional<std::string> text; // the outcome
};

// One run of the attempts. Workers on the pool take the next attempt in the start order
// (StartRule), each on attempt readers of its own, until none is left that could still count;
// whichever worker finishes an attempt also counts, in order, every finished attempt whose
// place has come (CountInOrder).
//
// A check of a read takes longer than most reads, and a read that is confirmed most often ends
// the scan: while an attempt checks a read, no attempt after it starts, and the checks of the
// attempts after it wait at their gates (CheckGates); once a read is confirmed, those checks are
// left out.
//
// An attempt's reads may depend on what the attempts before it left in the readers (the check's
// verdicts). One that ran before their outcomes counted and reached a verdict they reached
// otherwise does not commit: it runs again when its place in the order comes, after them, as it
// would have run in order.
class OrderedRun {
public:
  OrderedRun(const ReaderBackend &readers, const AttemptPlan &plan, const AttemptRun &run)
      : readers_(readers), run_(run), starts_(plan), slots_(plan.start_order.size()) {
    gates_.reserve(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i)
      gates_.emplace_back(*this, i);
    starts_.mark_alone(slots_);
  }
  OrderedRun(const OrderedRun &) = delete;
  OrderedRun &operator=(const OrderedRun &) = delete;

  std::optional<std::string> outcome(AttemptTasks &tasks) {
    // Isolated: while it waits, the calling thread runs only these attempts, never work of an
    // outer loop (another box of the same picture) that would hold it past the end of its own.
    tbb::this_task_arena::isolate([&] {
      const size_t alone_first = starts_.alone_first();
      {
        const std::lock_guard lock(mutex_);
        starts_.fit_to_pool(
            static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
        tasks_ = &tasks;
        if (alone_first > 0)
          ++workers_;
      }
      // The attempts that run alone run on the calling thread: no thread of the pool is woken
      // up for them, unless one of them tells that its first pass found nothing.
      if (alone_first > 0)
        work(alone_first);
      for (;;) {
        std::unique_lock lock(mutex_);
        count_in_order(lock);
        if (in_order_.winner != kNone || in_order_.next == slots_.size())
          break;
        if (add_workers() == 0) {
          // No worker runs and the pool took none (it had no memory for a task), while
          // attempts are left whose outcome could still count: this thread runs them itself.
          if (next_to_start() == kNone)
            break; // none of them can start (never so while no worker runs)
          ++workers_;
          lock.unlock();
          work(kNone);
          continue;
        }
        lock.unlock();
        tasks.wait();
      }
      tasks.wait();
    });
    handed_back_.take();
    return std::move(in_order_.text);
  }

private:
  // The gate of one attempt's checks.
  class Gate final : public CheckGate {
  public:
    Gate(OrderedRun &run, size_t index) : run_(run), index_(index) {}
    bool enter() override { return run_.enter_check(index_); }
    void leave(bool confirmed) override { run_.leave_check(index_, confirmed); }
    void first_pass_empty() override { run_.first_pass_empty(index_); }

  private:
    OrderedRun &run_;
    const size_t index_;
  };

  // The first attempt in the start order not yet started that could still count: below every
  // attempt that has read a text.
  size_t next_to_start() {
    if (in_order_.winner != kNone)
      return kNone;
    return starts_.next(slots_, check_gates_.barrier());
  }

  // Starts workers up to the limit, no more than there are attempts to start; how many run.
  // Called with the run's mutex held, so a worker counts itself out (in work) only after it has
  // been counted in here. A worker the pool cannot take (no memory for its task) is not counted
  // and no other is started now: the workers running, or the calling thread once none runs
  // (outcome), take the attempts it would have taken. Whoever starts workers, in an attempt or
  // outside, goes on as if the pool had merely been busy.
  size_t add_workers() noexcept {
    size_t startable = 0;
    if (in_order_.winner == kNone)
      for (size_t i = 0; i < slots_.size() && i < check_gates_.barrier(); ++i)
        startable += slots_[i].state == State::Waiting ? 1 : 0;
    const size_t limit = starts_.at_most_running();
    while (workers_ < limit && workers_ < startable) {
      handed_to_workers_.give();
      try {
        tasks_->run([this] {
          handed_to_workers_.take();
          work(kNone);
          handed_back_.give();
        });
      } catch (...) {
        break;
      }
      ++workers_;
    }
    return workers_;
  }

  bool enter_check(size_t index) {
    std::unique_lock lock(mutex_);
    return check_gates_.enter(lock, index);
  }

  void leave_check(size_t index, bool confirmed) {
    // The checks waiting at their gates hear that this one is over also when keeping its verdict
    // throws (no memory for it; the attempt then counts as nothing read): the check has left the
    // gate all the same, and a check that waits for it would otherwise wait for ever.
    struct NotifyAtEnd {
      std::condition_variable &over;
      ~NotifyAtEnd() { over.notify_all(); }
    } const notify{check_gates_.check_over};
    const std::lock_guard lock(mutex_);
    check_gates_.leave(index, confirmed);
    if (!confirmed)
      add_workers(); // the attempts held back behind the check can start
  }

  // An attempt that runs alone told that its first pass found nothing: the next may start
  // beside the rest of it.
  void first_pass_empty(size_t index) {
    const std::lock_guard lock(mutex_);
    if (slots_[index].state == State::Running && starts_.release(slots_[index]))
      add_workers();
  }

  // Runs attempts until none is left to start, or until `until` attempts have finished.
  void work(size_t until) {
    std::unique_lock lock(mutex_);
    for (size_t index = next_to_start(); index != kNone && starts_.finished_count() < until;
         index = next_to_start()) {
      AttemptSlot &slot = slots_[index];
      slot.state = State::Running;
      starts_.started(slot);
      lock.unlock();
      AttemptOutcome outcome = run_attempt(run_, index, readers_, true, &gates_[index]);
      lock.lock();
      if (outcome.text)
        check_gates_.text_read(index);
      const bool last_released = starts_.finished(slot);
      slot.state = State::Done;
      slot.text = std::move(outcome.text);
      slot.readers = std::move(outcome.readers);
      if (last_released)
        add_workers(); // the others start; this thread takes one of them itself
      count_in_order(lock);
    }
    --workers_;
  }

  // Counts the finished attempts whose place has come, one thread at a time; stops at the first
  // text counted.
  void count_in_order(std::unique_lock<std::mutex> &lock) {
    if (in_order_.counting)
      return; // the thread that counts will come to this attempt
    in_order_.counting = true;
    while (in_order_.winner == kNone && in_order_.next < slots_.size() &&
           slots_[in_order_.next].state == State::Done) {
      const size_t index = in_order_.next;
      std::unique_ptr<AttemptReaders> attempt = std::move(slots_[index].readers);
      std::optional<std::string> text = std::move(slots_[index].text);
      lock.unlock();
      if (attempt && !committed(*attempt)) {
        // Run again in its place: its text stands even where what it learnt cannot be kept
        // (the attempts after it then judge anew).
        attempt.reset();
        AttemptOutcome again = run_attempt(run_, index, readers_, true, nullptr);
        text = std::move(again.text);
        if (again.readers)
          (void)committed(*again.readers);
        attempt = std::move(again.readers);
      }
      attempt.reset();
      lock.lock();
      ++in_order_.next;
      if (text) {
        in_order_.winner = index;
        in_order_.text = std::move(text);
      } else if (check_gates_.counted_without_text(index, slots_)) {
        add_workers(); // the attempts after it that were held back start
      }
    }
    in_order_.counting = false;
  }

  const ReaderBackend &readers_;
  const AttemptRun &run_;
  AttemptTasks *tasks_ = nullptr;
  // The run handed to the pool's workers and their work handed back (common/thread_handoff.h).
  const HandOff handed_to_workers_, handed_back_;
  std::vector<Gate> gates_;

  std::mutex mutex_; // guards everything below
  StartRule starts_;
  CheckGates check_gates_;
  CountInOrder in_order_;
  std::vector<AttemptSlot> slots_;
  size_t workers_ = 0; // workers taking attempts, the calling thread among them
};

// The program's tasks: a task group of oneTBB's pool.
class PoolTasks final : public AttemptTasks {
public:
  // The run has waited for its tasks before (oneTBB's group would throw otherwise).
  ~PoolTasks() noexcept override = default;
  void run(std::function<void()> task) override { group_.run(std::move(task)); }
  void wait() override { group_.wait(); }

private:
  tbb::task_group group_;
};

} // namespace

std::optional<std::string> first_text_one_by_one(const ReaderBackend &readers, size_t count,
                                                 const AttemptRun &run) {
  for (size_t index = 0; index < count; ++index)
    if (auto text = run_attempt(run, index, readers, false, nullptr).text)
      return text;
  return std::nullopt;
}

std::optional<std::string> first_text_in_order(const ReaderBackend &readers,
                                               const AttemptPlan &plan, const AttemptRun &run) {
  PoolTasks tasks;
  return first_text_in_order(readers, plan, run, tasks);
}

std::optional<std::string> first_text_in_order(const ReaderBackend &readers,
                                               const AttemptPlan &plan, const AttemptRun &run,
                                               AttemptTasks &tasks) {
  const size_t count = plan.start_order.size();
  if (count == 0)
    return std::nullopt;
  if (!readers.offers_attempt_readers())
    return first_text_one_by_one(readers, count, run);
  return OrderedRun(readers, plan, run).outcome(tasks);
}

} // namespace velunor::scan
