#pragma once
// Where the scan tasks and the exports' file writing run: off the UI thread, on a worker pool
// that the window's start-up owns (never Qt's global pool); tests use a runner that runs the
// job at once.

#include <functional>

class QThreadPool;

namespace velunor::app {

// Starts a job and returns without waiting for it.
using BackgroundRunner = std::function<void(std::function<void()>)>;

// Runs jobs on `pool`, which must outlive the runner and its jobs. A job's exception is caught
// and dropped: the exports report their own outcome through the log before they end.
BackgroundRunner thread_pool_runner(QThreadPool &pool);

// Runs the job on the calling thread, with the same exception rule.
BackgroundRunner inline_runner();

} // namespace velunor::app
