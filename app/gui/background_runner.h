#pragma once
// Where the exports do their file writing: off the UI thread, on a worker pool. The controller
// may hand in its own pool; tests use a runner that runs the job at once.

#include <functional>

class QThreadPool;

namespace velunor::app {

// Starts a job and returns without waiting for it.
using BackgroundRunner = std::function<void(std::function<void()>)>;

// Runs jobs on `pool` (Qt's global pool when null). A job's exception is caught and dropped: the
// exports report their own outcome through the log before they end.
BackgroundRunner thread_pool_runner(QThreadPool *pool = nullptr);

// Runs the job on the calling thread, with the same exception rule.
BackgroundRunner inline_runner();

} // namespace velunor::app
