// The ThreadSanitizer build's check of its own suppressions: a deliberate data race in code that
// runs on the kinds of thread the program uses (two tasks on oneTBB's pool workers, a Qt thread
// and the main thread) must still be reported with the project's suppressions in force, so that
// a suppression of a library's hand-off cannot hide a race in the project's own code.
//
//   tsan_self_check tbb|qt
//
// Each run first makes the control race: one that tests/sanitizers/tsan.supp excuses by the
// name of its top frame. It passes unreported only when that file is in force, and the program
// then prints the control line. Then it makes the race of the chosen kind, once, which
// ThreadSanitizer must report (with halt_on_error it stops there). The tests
// (tests/sanitizers/CMakeLists.txt) pass only on the control line followed by the report of the
// chosen race.
//
// Each race is two plain writes of one variable on two threads, the second made only once the
// first is done, with no order between them that ThreadSanitizer can see. Made so, a race is
// reported every time: the second write finds the first one's record. Two writes at the same
// instant can each miss the other's, and such a race goes unreported now and then.
// oneTBB before Qt: Qt's "emit" keyword would break a oneTBB header.
#include <tbb/global_control.h>
#include <tbb/task_group.h>

#include "common/thread_handoff.h"

#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// A plain counter written by two threads, one after the other.
int shared_counter = 0;

// Puts the racing writes of two threads one after the other, through relaxed atomics alone: a
// relaxed load acquires nothing, so ThreadSanitizer sees no order between the writes, while the
// second is made only once the first is done. The thread that comes first waits until the other
// has come too, so that the two writes are made on two threads even by a pool that could run
// both tasks on one; a pool that cannot (a single thread) ends that wait after a minute, and the
// race then goes unreported.
class OneAfterTheOther {
public:
  // Makes `write` this thread's turn: the first thread to come writes at once, the second once
  // the first has written.
  template <class Write> void in_turn(Write write) {
    if (came_.fetch_add(1, std::memory_order_relaxed) == 0) {
      wait_until([&] { return came_.load(std::memory_order_relaxed) == 2; });
      write();
      // Neither the compiler nor the processor (a store after a store, on x86) moves the write
      // after the flag; the fence orders nothing for ThreadSanitizer.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      first_written_.store(true, std::memory_order_relaxed);
    } else {
      wait_until([&] { return first_written_.load(std::memory_order_relaxed); });
      std::atomic_signal_fence(std::memory_order_seq_cst);
      write();
    }
  }

private:
  template <class Done> static void wait_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }

  std::atomic<int> came_{0};
  std::atomic<bool> first_written_{false};
};

// The racing write of each kind, each its own frame so that the report names it.
[[gnu::noinline]] void add_one_in_tbb_task() { ++shared_counter; }
[[gnu::noinline]] void add_one_in_qt_thread() { ++shared_counter; }

// The control race: tsan.supp excuses exactly this frame.
int control_counter = 0;
[[gnu::noinline]] void velunor_tsan_self_check_excused_race() { ++control_counter; }

void control_race() {
  OneAfterTheOther turns;
  std::thread other([&] { turns.in_turn(velunor_tsan_self_check_excused_race); });
  turns.in_turn(velunor_tsan_self_check_excused_race);
  other.join();
  std::printf("control race excused by tsan.supp\n");
  std::fflush(stdout);
}

// Each kind hands its work over with velunor::HandOff, as the project's code does, so that the
// only race left to report is the deliberate one: the threads take what was handed to them
// before they write and give their work back after their write, which orders neither write.
// What a thread needs after its write is read from its closure before (the closure is gone
// once the work is given back).

void race_in_pool_tasks() {
  // At least two worker threads in the pool, whatever the machine's CPUs.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  OneAfterTheOther turns;
  std::atomic<int> finished{0};
  const velunor::HandOff to_pool, from_pool;
  tbb::task_group group;
  to_pool.give();
  for (int task = 0; task < 2; ++task)
    group.run([&] {
      to_pool.take();
      const velunor::HandOff &back = from_pool;
      std::atomic<int> &done = finished;
      turns.in_turn(add_one_in_tbb_task);
      back.give();
      done.fetch_add(1, std::memory_order_relaxed);
    });
  // This thread stays out of the pool until both are done, so that both run on oneTBB's own
  // worker threads.
  while (finished.load(std::memory_order_relaxed) < 2)
    std::this_thread::yield();
  group.wait();
  from_pool.take();
}

void race_in_qt_thread() {
  OneAfterTheOther turns;
  const velunor::HandOff to_thread, from_thread;
  to_thread.give();
  const std::unique_ptr<QThread> thread(QThread::create([&] {
    to_thread.take();
    const velunor::HandOff &back = from_thread;
    turns.in_turn(add_one_in_qt_thread);
    back.give();
  }));
  thread->start();
  turns.in_turn(add_one_in_qt_thread);
  thread->wait();
  from_thread.take();
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tsan_self_check tbb|qt\n");
    return 2;
  }
  const char *kind = argv[1];
  void (*race)() = nullptr;
  if (std::strcmp(kind, "tbb") == 0)
    race = race_in_pool_tasks;
  else if (std::strcmp(kind, "qt") == 0)
    race = race_in_qt_thread;
  if (race == nullptr) {
    std::fprintf(stderr, "tsan_self_check: unknown kind %s\n", kind);
    return 2;
  }
  control_race();
  race();
  // Reached only when the race went unreported.
  std::printf("no race reported: %d\n", shared_counter);
  return 1;
}
