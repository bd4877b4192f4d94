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

std::optional<std::string> guarded(const AttemptRun &run, size_t index,
                                   const ReaderBackend &readers) {
  try {
    return run(index, readers);
  } catch (...) {
    return std::nullopt;
  }
}

// Whether the attempt is kept. One whose keep throws (no memory for what it learnt) is not: it
// runs again in its turn, as one that read with what an earlier attempt would have told it
// otherwise.
bool kept(AttemptReaders &attempt) {
  try {
    return attempt.keep();
  } catch (...) {
    return false;
  }
}

// One run of the attempts. Workers on the pool take the next attempt in the start order, each
// on attempt readers of its own, until none is left that could still count; whichever worker
// finishes an attempt also keeps, in order, every finished attempt whose turn has come.
//
// A check of a read takes longer than most reads, and a read that is confirmed most often ends
// the scan: while an attempt checks a read, no attempt after it starts, and the checks of the
// attempts after it wait (their gates); once a read is confirmed, those checks are left out.
//
// An attempt's reads may depend on what the attempts before it left in the readers (the check's
// verdicts). One that ran before they were kept and reached a verdict they reached otherwise is
// not kept: it runs again when its turn comes, after them, as it would have run in order.
class OrderedRun {
public:
  OrderedRun(const ReaderBackend &readers, const AttemptPlan &plan, const AttemptRun &run)
      : readers_(readers), order_(plan.start_order), at_once_(std::max<size_t>(1, plan.at_once)),
        alone_(std::min(plan.alone, plan.start_order.size())), run_(run),
        slots_(plan.start_order.size()) {
    gates_.reserve(slots_.size());
    for (size_t i = 0; i < slots_.size(); ++i)
      gates_.emplace_back(*this, i);
    for (size_t at = 0; at < alone_; ++at)
      slots_[order_[at]].alone = true;
  }
  OrderedRun(const OrderedRun &) = delete;
  OrderedRun &operator=(const OrderedRun &) = delete;

  std::optional<std::string> outcome() {
    // Isolated: while it waits, the calling thread runs only these attempts, never work of an
    // outer loop (another box of the same picture) that would hold it past the end of its own.
    tbb::this_task_arena::isolate([&] {
      tbb::task_group group;
      {
        const std::lock_guard lock(mutex_);
        at_once_ = std::min<size_t>(
            at_once_, static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
        group_ = &group;
        if (alone_ > 0)
          ++workers_;
      }
      // The attempts that run alone run on the calling thread: no thread of the pool is woken
      // up for them, unless one of them tells that its first pass found nothing.
      if (alone_ > 0)
        work(alone_);
      for (;;) {
        std::unique_lock lock(mutex_);
        keep_in_order(lock);
        if (winner_ != kNone || next_keep_ == slots_.size() || add_workers() == 0)
          break;
        lock.unlock();
        group.wait();
      }
      group.wait();
    });
    handed_back_.take();
    return std::move(text_);
  }

private:
  // The gate of one attempt's checks.
  class Gate final : public CheckGate {
  public:
    Gate(OrderedRun &run, size_t index) : run_(run), index_(index) {}
    bool enter() override { return run_.enter_check(index_); }
    void leave(bool confirmed) override { run_.leave_check(index_, confirmed); }
    void first_pass_empty() override { run_.pass(index_); }

  private:
    OrderedRun &run_;
    const size_t index_;
  };

  enum class State : uint8_t { Waiting, Running, Done };
  struct Slot {
    State state = State::Waiting;
    bool alone = false;  // among the first attempts of the start order, which run alone
    bool passed = false; // alone and finished, or told that its first pass found nothing
    std::optional<std::string> text;
    std::unique_ptr<AttemptReaders> attempt; // until the attempt is kept
  };

  // The first attempt in the start order not yet started that could still count: below every
  // attempt that has read a text.
  size_t next_to_start() {
    if (winner_ != kNone || (passed_ < alone_ && running_unpassed_ > 0))
      return kNone;
    while (cursor_ < order_.size() && slots_[order_[cursor_]].state != State::Waiting)
      ++cursor_;
    const size_t before = barrier();
    for (size_t at = cursor_; at < order_.size(); ++at)
      if (slots_[order_[at]].state == State::Waiting && order_[at] < before)
        return order_[at];
    return kNone;
  }

  // Starts workers up to the limit, no more than there are attempts to start; how many run.
  size_t add_workers() {
    size_t startable = 0;
    if (winner_ == kNone)
      for (size_t i = 0; i < slots_.size() && i < barrier(); ++i)
        startable += slots_[i].state == State::Waiting ? 1 : 0;
    // While the attempts that run alone have not all passed, the next starts only once those
    // running have passed.
    const size_t limit = passed_ >= alone_ ? at_once_ : running_ + (running_unpassed_ == 0 ? 1 : 0);
    while (workers_ < limit && workers_ < startable) {
      ++workers_;
      handed_to_workers_.give();
      group_->run([this] {
        handed_to_workers_.take();
        work(kNone);
        handed_back_.give();
      });
    }
    return workers_;
  }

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

  bool enter_check(size_t index) {
    std::unique_lock lock(mutex_);
    check_over_.wait(lock, [&] {
      return likely_outcome() < index || checking_.empty() || *checking_.begin() > index;
    });
    if (likely_outcome() < index)
      return false;
    checking_.insert(index);
    return true;
  }

  // An attempt that runs alone told that its first pass found nothing: the next may start
  // beside the rest of it.
  void pass(size_t index) {
    const std::lock_guard lock(mutex_);
    if (slots_[index].state == State::Running && mark_passed(slots_[index]))
      add_workers();
  }
  // Whether the attempt, running, has passed now (not before).
  bool mark_passed(Slot &slot) {
    if (!slot.alone || slot.passed)
      return false;
    slot.passed = true;
    ++passed_;
    --running_unpassed_;
    return true;
  }

  void leave_check(size_t index, bool confirmed) {
    {
      const std::lock_guard lock(mutex_);
      checking_.erase(index);
      if (confirmed)
        confirmed_.insert(index);
      else
        add_workers(); // the attempts held back behind the check can start
    }
    check_over_.notify_all();
  }

  // Runs attempts until none is left to start, or until `until` attempts have finished.
  void work(size_t until) {
    std::unique_lock lock(mutex_);
    for (size_t index = next_to_start(); index != kNone && finished_ < until;
         index = next_to_start()) {
      slots_[index].state = State::Running;
      ++running_;
      running_unpassed_ += slots_[index].alone ? 1 : 0;
      lock.unlock();
      std::unique_ptr<AttemptReaders> attempt;
      std::optional<std::string> text;
      try {
        attempt = readers_.attempt_readers(&gates_[index]);
        if (attempt)
          text = guarded(run_, index, *attempt);
      } catch (...) { // no memory for the attempt's readers: nothing read
        text.reset();
      }
      lock.lock();
      if (text && index < lowest_text_)
        check_over_.notify_all(); // checks after it wait in vain
      Slot &slot = slots_[index];
      --running_;
      const bool last_to_pass = mark_passed(slot) && passed_ == alone_;
      slot.state = State::Done;
      slot.text = std::move(text);
      slot.attempt = std::move(attempt);
      if (slot.text)
        lowest_text_ = std::min(lowest_text_, index);
      ++finished_;
      if (last_to_pass)
        add_workers(); // the others start; this thread takes one of them itself
      keep_in_order(lock);
    }
    --workers_;
  }

  // Keeps the finished attempts whose turn has come, one thread at a time; stops at the first
  // text kept.
  void keep_in_order(std::unique_lock<std::mutex> &lock) {
    if (keeping_)
      return; // the thread that keeps will come to this attempt
    keeping_ = true;
    while (winner_ == kNone && next_keep_ < slots_.size() &&
           slots_[next_keep_].state == State::Done) {
      const size_t index = next_keep_;
      std::unique_ptr<AttemptReaders> attempt = std::move(slots_[index].attempt);
      std::optional<std::string> text = std::move(slots_[index].text);
      lock.unlock();
      if (attempt && !kept(*attempt)) {
        text.reset();
        try {
          attempt = readers_.attempt_readers(nullptr);
          if (attempt) {
            text = guarded(run_, index, *attempt);
            // Run in its turn, its text stands even where what it learnt cannot be kept: the
            // attempts after it then judge anew.
            (void)kept(*attempt);
          }
        } catch (...) { // no memory for the attempt's readers: nothing read
          text.reset();
        }
      }
      attempt.reset();
      lock.lock();
      ++next_keep_;
      if (text) {
        winner_ = index;
        text_ = std::move(text);
      } else if (likely_outcome() == index) {
        // It did not read a text after all: the attempts after it that were held back start.
        confirmed_.erase(index);
        if (lowest_text_ == index) {
          lowest_text_ = kNone;
          for (size_t i = index + 1; i < slots_.size() && lowest_text_ == kNone; ++i)
            if (slots_[i].state == State::Done && slots_[i].text)
              lowest_text_ = i;
        }
        add_workers();
      }
    }
    keeping_ = false;
  }

  const ReaderBackend &readers_;
  const std::vector<size_t> &order_;
  size_t at_once_;
  const size_t alone_;
  const AttemptRun &run_;
  tbb::task_group *group_ = nullptr;
  // The run handed to the pool's workers and their work handed back (common/thread_handoff.h).
  const HandOff handed_to_workers_, handed_back_;
  std::vector<Gate> gates_;
  std::condition_variable check_over_;

  std::mutex mutex_; // guards everything below
  std::vector<Slot> slots_;
  size_t cursor_ = 0;          // start order: every attempt before it has started
  size_t next_keep_ = 0;       // the attempt to keep next
  size_t lowest_text_ = kNone; // the first finished attempt with a text, not yet kept
  size_t winner_ = kNone;      // the attempt whose text is the outcome
  size_t workers_ = 0;
  size_t running_ = 0;          // attempts under way
  size_t running_unpassed_ = 0; // of them, those that run alone and have not passed
  size_t passed_ = 0;           // attempts that run alone and have passed
  size_t finished_ = 0;         // attempts run to their end
  bool keeping_ = false;
  std::set<size_t> checking_;  // attempts checking a read
  std::set<size_t> confirmed_; // attempts that had a read confirmed, not yet kept
  std::optional<std::string> text_;
};

} // namespace

std::optional<std::string> first_text_in_order(const ReaderBackend &readers,
                                               const AttemptPlan &plan, const AttemptRun &run) {
  const size_t count = plan.start_order.size();
  if (count == 0)
    return std::nullopt;
  if (!readers.offers_attempt_readers()) {
    for (size_t index = 0; index < count; ++index)
      if (auto text = guarded(run, index, readers))
        return text;
    return std::nullopt;
  }
  return OrderedRun(readers, plan, run).outcome();
}

} // namespace velunor::scan
