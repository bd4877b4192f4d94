/*
 * Carries SIGINT and SIGTERM out of the signal handler into Qt's event loop through a socket pair.
 * The handler writes a byte to one end, and the notifier on the other end empties it and runs the
 * callback as ordinary code. The writing end is a global, so only one object can be in use at a
 * time.
 */
#include "app/gui/quit_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <QSocketNotifier>

namespace velunor::app {

namespace {

// The writing end of the wake-up pipe, read by the signal handler.
volatile std::sig_atomic_t g_wake_fd = -1;

// Limited to what is allowed in a signal handler. errno is put back because the interrupted code
// may be about to read it.
extern "C" void on_quit_signal(int) {
  const int saved = errno;
  const int fd = g_wake_fd;
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

} // namespace

struct QuitOnSignals::Impl {
  int fds[2] = {-1, -1};
  struct sigaction previous_int {};
  struct sigaction previous_term {};
  std::unique_ptr<QSocketNotifier> notifier;
  bool installed = false;
};

QuitOnSignals::QuitOnSignals(std::function<void()> on_signal) : impl_(std::make_unique<Impl>()) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, impl_->fds) != 0)
    return; // without the pipe the signals keep their usual effect
  g_wake_fd = impl_->fds[0];
  impl_->notifier = std::make_unique<QSocketNotifier>(impl_->fds[1], QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated,
                   [fd = impl_->fds[1], on_signal = std::move(on_signal)] {
                     char buffer[16];
                     // Emptied fully, or the notifier would fire again for the same bytes.
                     while (::read(fd, buffer, sizeof buffer) > 0) {
                     }
                     on_signal();
                   });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &impl_->previous_int);
  ::sigaction(SIGTERM, &action, &impl_->previous_term);
  impl_->installed = true;
}

// The old handlers return first, so no new signal reaches the socket, and the notifier goes before
// the descriptor it watches is closed.
QuitOnSignals::~QuitOnSignals() {
  if (impl_->installed) {
    ::sigaction(SIGINT, &impl_->previous_int, nullptr);
    ::sigaction(SIGTERM, &impl_->previous_term, nullptr);
  }
  g_wake_fd = -1;
  impl_->notifier.reset();
  for (int fd : impl_->fds)
    if (fd >= 0)
      ::close(fd);
}

} // namespace velunor::app
