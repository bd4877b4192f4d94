#pragma once
// SIGINT and SIGTERM close the window like its close button does, so that the program still
// stops its camera and ends normally when it is interrupted from the console or by a service
// manager.

#include <functional>
#include <memory>

namespace velunor::app {

// While alive, the two signals run `on_signal` on the UI thread (once per signal) instead of
// ending the process; the previous signal handling is restored on destruction. Create and
// destroy it on the UI thread, with the application object in place.
class QuitOnSignals {
public:
  explicit QuitOnSignals(std::function<void()> on_signal);
  ~QuitOnSignals();
  QuitOnSignals(const QuitOnSignals &) = delete;
  QuitOnSignals &operator=(const QuitOnSignals &) = delete;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace velunor::app
