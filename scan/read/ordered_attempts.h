#pragma once
// Attempts that count in a fixed order (the words as in decoder.h): the outcome is the text of
// the first attempt, in that order, that reads one (the plain road's attempts). On readers that
// offer attempt readers (attempt_protocol.h) they run at the same time on the data-parallel pool
// and their outcomes count in order, so the outcome is the one of running them one after the
// other; on other readers they run one after the other on the calling thread.
//
// The rule the run's safety rests on: no read or check of an attempt waits on work of the pool
// outside an isolated region (tbb::this_task_arena::isolate, or tbb::collaborative_call_once,
// which isolates its function). A thread that waits on the pool outside one may meanwhile take
// another attempt of the same run, and that attempt may wait at its gate for a check further
// down the same thread's stack: the run would never end. Held to by the run's own wait (isolated,
// ordered_attempts.cpp), the making of a picture (collaborative_call_once, plain_pictures.h) and
// the check of a read (isolated by the attempt's readers, reader_backend.cpp: the check calls
// OpenCV, which runs its loops on oneTBB). A read or check that comes to wait on the pool
// anywhere else isolates that wait too.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "scan/read/attempt_protocol.h"

namespace velunor::scan {

// Attempt number `index` on `readers`: its text, or nothing. It may throw (no memory for a
// picture or a reader's copy, a failure of a check): the run catches around each attempt, the
// one place of the plain road that does besides the start of a worker on the pool (below), and
// counts an exception as nothing read. Called from
// several threads at once, each time with readers of its own.
using AttemptRun =
    std::function<std::optional<std::string>(size_t index, const ReaderBackend &readers)>;

struct AttemptPlan {
  // The attempts' numbers (0 to the count less one, each once) in the order in which they are
  // started; their outcomes count in the order of the numbers.
  std::vector<size_t> start_order;
  // At most this many attempts run at the same time (at least one, and no more than the pool
  // has threads).
  size_t at_once = 1;
  // The first this many attempts of the start order run alone, one after the other, before the
  // others start: a picture that one of them reads is read as fast as by them alone, without
  // reads that would then be in vain taking the machine beside them. One of them that tells at
  // its gate that its first pass found nothing (CheckGate::first_pass_empty), most often a sign
  // that it reads nothing at all, lets the next start beside the rest of it.
  size_t run_alone_first = 0;
};

// The tasks of one run on the data-parallel pool: the run starts its workers on them and waits
// for them all. A worker whose start fails is not started: the workers already running, or the
// calling thread once none runs, take its attempts, and the outcome is the same. The program's
// are a task group of oneTBB's pool (first_text_in_order below); a test puts in their place
// tasks whose start fails, as the pool's does with no memory for a task.
class AttemptTasks {
public:
  virtual ~AttemptTasks() = default;
  // Starts `task` on the pool. Throws (std::bad_alloc) when the pool cannot take it; `task` then
  // never runs.
  virtual void run(std::function<void()> task) = 0;
  // Returns once every task started has ended, running some of them meanwhile.
  virtual void wait() = 0;
};

// The text of the first attempt in the order of their numbers that reads one, or nothing.
// Attempts after one that has read a text are not started, and once that text is taken none is
// left running.
std::optional<std::string> first_text_in_order(const ReaderBackend &readers,
                                               const AttemptPlan &plan, const AttemptRun &run);
// The same with the run's workers started on `tasks`, which are waited for before it returns.
std::optional<std::string> first_text_in_order(const ReaderBackend &readers,
                                               const AttemptPlan &plan, const AttemptRun &run,
                                               AttemptTasks &tasks);

// The same with attempts 0 to `count` less one run one after the other on the calling thread,
// on `readers` themselves, whatever readers they offer; an exception counts as nothing read.
std::optional<std::string> first_text_one_by_one(const ReaderBackend &readers, size_t count,
                                                 const AttemptRun &run);

} // namespace velunor::scan
