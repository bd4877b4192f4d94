// The ThreadSanitizer build's check of its own suppressions: a deliberate data race in code that
// runs on each kind of thread the program uses (a oneTBB pool task, a Qt thread, an OpenCV
// parallel loop, which OpenCV runs on oneTBB) must still be reported with the project's
// suppressions in force, so that a suppression of a library's hand-off cannot hide a race in
// the project's own code.
//
//   tsan_self_check tbb|qt|opencv
//
// Each run first makes the control race: one that tests/sanitizers/tsan.supp excuses by the
// name of its top frame. It passes unreported only when that file is in force, and the program
// then prints the control line. Then it makes the race of the chosen kind, which ThreadSanitizer
// must report (with halt_on_error it stops there). The tests (tests/sanitizers/CMakeLists.txt)
// pass only on the control line followed by the report of the chosen race.
// oneTBB before Qt: Qt's "emit" keyword would break a oneTBB header.
#include <tbb/global_control.h>
#include <tbb/task_group.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <opencv2/core/utility.hpp>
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
[[gnu::noinline]] void add_one_in_opencv_loop() { ++shared_counter; }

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

void race_in_pool_tasks() {
  // At least two worker threads in the pool, whatever the machine's CPUs.
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
  Meeting meeting;
  std::atomic<int> finished{0};
  tbb::task_group group;
  for (int task = 0; task < 2; ++task)
    group.run([&] {
      meeting.arrive();
      add_one_in_tbb_task();
      finished.fetch_add(1, std::memory_order_relaxed);
    });
  // This thread stays out of the pool until both are done, so that both run on oneTBB's own
  // worker threads.
  while (finished.load(std::memory_order_relaxed) < 2)
    std::this_thread::yield();
  group.wait();
}

void race_in_qt_thread() {
  Meeting meeting;
  QThread *thread = QThread::create([&] {
    meeting.arrive();
    add_one_in_qt_thread();
  });
  thread->start();
  meeting.arrive();
  add_one_in_qt_thread();
  thread->wait();
  delete thread;
}

void race_in_opencv_loop() {
  cv::setNumThreads(4);
  Meeting meeting;
  cv::parallel_for_(
      cv::Range(0, 2),
      [&](const cv::Range &range) {
        for (int i = range.start; i < range.end; ++i) {
          meeting.arrive();
          add_one_in_opencv_loop();
        }
      },
      2);
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tsan_self_check tbb|qt|opencv\n");
    return 2;
  }
  const char *kind = argv[1];
  void (*race)() = nullptr;
  if (std::strcmp(kind, "tbb") == 0)
    race = race_in_pool_tasks;
  else if (std::strcmp(kind, "qt") == 0)
    race = race_in_qt_thread;
  else if (std::strcmp(kind, "opencv") == 0)
    race = race_in_opencv_loop;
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
