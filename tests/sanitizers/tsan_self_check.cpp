// The ThreadSanitizer build's check of its own suppressions: a deliberate data race in code that
// runs on the kinds of thread the program uses (two tasks on oneTBB's pool workers, a Qt thread
// and the main thread) must still be reported with the project's suppressions in force, so that
// a suppression of a library's hand-off cannot hide a race in the project's own code.
//
//   tsan_self_check tbb|qt
//
// Each run first makes the control race: one that tests/sanitizers/tsan.supp excuses by the
// name of its top frame. It passes unreported only when that file is in force, and the program
// then prints the control line. Then it makes the race of the chosen kind, which ThreadSanitizer
// must report (with halt_on_error it stops there). The tests (tests/sanitizers/CMakeLists.txt)
// pass only on the control line followed by the report of the chosen race.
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

// A plain counter written by two threads at once.
int shared_counter = 0;

// Lets the two racing threads meet before they write, so that their writes are concurrent on
// any machine. The meeting is relaxed, so it gives ThreadSanitizer no order between them; a
// pool that runs the two one after the other (a single thread) ends the wait after two seconds.
class Meeting {
public:
  void arrive() {
    arrived_.fetch_add(1, std::memory_order_relaxed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (arrived_.load(std::memory_order_relaxed) < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }

private:
  std::atomic<int> arrived_{0};
};

// The racing write of each kind, each its own frame so that the report names it.
[[gnu::noinline]] void add_one_in_tbb_task() { ++shared_counter; }
[[gnu::noinline]] void add_one_in_qt_thread() { ++shared_counter; }

// The control race: tsan.supp excuses exactly this frame.
int control_counter = 0;
[[gnu::noinline]] void velunor_tsan_self_check_excused_race() { ++control_counter; }

void control_race() {
  Meeting meeting;
  std::thread other([&] {
    meeting.arrive();
    velunor_tsan_self_check_excused_race();
  });
  meeting.arrive();
  velunor_tsan_self_check_excused_race();
  other.join();
  std::printf("control race excused by tsan.supp\n");
  std::fflush(stdout);
}

// Each kind hands its work over with velunor::HandOff, as the project's code does, so that the
// only race left to report is the deliberate one: the threads take what was handed to them
// before they meet and give their work back after their write, which orders neither write.
// What a thread needs after its write is read from its closure before (the closure is gone
// once the work is given back).

void race_in_pool_tasks() {
  // At least two worker threads in the pool, whatever the machine's CPUs.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  Meeting meeting;
  std::atomic<int> finished{0};
  const velunor::HandOff to_pool, from_pool;
  tbb::task_group group;
  to_pool.give();
  for (int task = 0; task < 2; ++task)
    group.run([&] {
      to_pool.take();
      const velunor::HandOff &back = from_pool;
      std::atomic<int> &done = finished;
      meeting.arrive();
      add_one_in_tbb_task();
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
  Meeting meeting;
  const velunor::HandOff to_thread, from_thread;
  to_thread.give();
  const std::unique_ptr<QThread> thread(QThread::create([&] {
    to_thread.take();
    const velunor::HandOff &back = from_thread;
    meeting.arrive();
    add_one_in_qt_thread();
    back.give();
  }));
  thread->start();
  meeting.arrive();
  add_one_in_qt_thread();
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
  // ThreadSanitizer can miss a single race now and then (an unlucky timing under load): the race
  // is made again, and the first report ends the run.
  for (int round = 0; round < 20; ++round)
    race();
  // Reached only when every round went unreported.
  std::printf("no race reported: %d\n", shared_counter);
  return 1;
}
