#include "ui/gui_application.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <csetjmp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/sanitizer_build.h"
#include "common/thread_handoff.h"

namespace velunor::ui {
namespace {

// Arguments handed to the application object; Qt keeps references to both.
int g_argc = 1;
char g_arg0[] = "velunor-scan";
char *g_argv[] = {g_arg0, nullptr};

alignas(std::max_align_t) unsigned char g_storage[kApplicationStorageSize];

// Guards the application pointer that posting reads from other threads.
std::mutex g_app_mutex;
QGuiApplication *g_app = nullptr;
bool g_owned = false;
std::optional<std::string> g_failure;

// State of one guarded construction: the messages Qt wrote meanwhile and where to go back to
// when Qt declares the failure fatal.
struct Construction {
  std::thread::id thread;
  std::string messages;
  std::jmp_buf back;
  QtMessageHandler previous = nullptr;
};
Construction *g_construction = nullptr;

void construction_message_handler(QtMsgType type, const QMessageLogContext &context,
                                  const QString &message) {
  Construction *construction = g_construction;
  if (construction == nullptr || std::this_thread::get_id() != construction->thread) {
    if (construction != nullptr && construction->previous != nullptr) {
      construction->previous(type, context, message);
    }
    return;
  }
  if (!construction->messages.empty()) {
    construction->messages += '\n';
  }
  construction->messages += message.trimmed().toStdString();
  if (type == QtFatalMsg) {
    // Qt would abort the process after this handler returns; go back to the caller instead.
    std::longjmp(construction->back, 1);
  }
  if (construction->previous != nullptr) {
    construction->previous(type, context, message);
  }
}

// In the thread checker's build, Qt's global thread pool keeps to one thread. Qt Gui hands work
// of its own to that pool (smooth scaling of a picture as it is drawn, the software renderer's
// painting), and two threads of the pool write the pool's own queue under a lock inside
// libQt6Core that the checker cannot see and whose frames have no symbols to name. With one
// thread no two threads of the pool meet there. The project runs nothing on that pool (its scan
// tasks and exports have a pool of their own, app/gui/background_runner.h), so no project code
// escapes the check; the other builds keep Qt's default.
void limit_global_pool_for_thread_checker() {
  if constexpr (VELUNOR_THREAD_SANITIZER)
    QThreadPool::globalInstance()->setMaxThreadCount(1);
}

} // namespace

void release_application() {
  QGuiApplication *app = nullptr;
  {
    std::lock_guard lock(g_app_mutex);
    if (!g_owned) {
      return;
    }
    app = g_app;
    g_app = nullptr;
    g_owned = false;
  }
  if (app != nullptr) {
    app->~QGuiApplication();
  }
}

namespace {

// Runs the factory with a message handler that turns Qt's fatal start-up message into an error.
// The jump leaves Qt's frames without running their clean-up: what they held is leaked, and the
// application object is never used or destroyed afterwards.
Expected<QGuiApplication *, std::string> construct_guarded(ApplicationFactory factory) {
  static Construction construction;
  construction = Construction{};
  construction.thread = std::this_thread::get_id();
  g_construction = &construction;
  construction.previous = qInstallMessageHandler(construction_message_handler);
  QGuiApplication *app = nullptr;
  if (setjmp(construction.back) == 0) {
    app = factory(g_storage, g_argc, g_argv);
  }
  qInstallMessageHandler(construction.previous);
  g_construction = nullptr;
  if (app == nullptr) {
    std::string message = construction.messages.empty()
                              ? std::string("the windowing backend could not be started")
                              : construction.messages;
    return unexpected(std::move(message));
  }
  return app;
}

} // namespace

Expected<QGuiApplication *, std::string> ensure_application(ApplicationFactory factory) {
  {
    std::lock_guard lock(g_app_mutex);
    if (g_failure) {
      return unexpected(*g_failure);
    }
    if (g_app != nullptr) {
      return g_app;
    }
  }
  if (QCoreApplication *existing = QCoreApplication::instance()) {
    auto *gui = qobject_cast<QGuiApplication *>(existing);
    if (gui == nullptr) {
      return unexpected(std::string("a non-graphical application object already exists"));
    }
    limit_global_pool_for_thread_checker();
    std::lock_guard lock(g_app_mutex);
    g_app = gui;
    g_owned = false;
    // An application object made elsewhere ends when its maker says; posting stops then.
    QObject::connect(gui, &QObject::destroyed, [] {
      std::lock_guard inner(g_app_mutex);
      g_app = nullptr;
    });
    return gui;
  }
  auto made = construct_guarded(factory != nullptr ? factory : &make_application<QGuiApplication>);
  std::lock_guard lock(g_app_mutex);
  if (!made) {
    g_failure = made.error();
    return made;
  }
  limit_global_pool_for_thread_checker();
  g_app = *made;
  g_owned = true;
  // The window's run ends its own event loop when the window closes; an application-wide quit
  // on the last closed window would also end loops that other windows (dialogs) still need.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  return made;
}

bool post_to_ui(std::function<void()> closure) {
  std::unique_lock lock(g_app_mutex);
  if (g_app == nullptr) {
    lock.unlock();
    closure = nullptr;
    return false;
  }
  // Qt's event queue hands the call to the UI thread under locks ThreadSanitizer does not see:
  // the closure travels in a parcel whose hand-off is declared, inside Qt's carrier, whose
  // making is left unrecorded (common/thread_handoff.h).
  struct Parcel {
    HandOff hand_off;
    std::function<void()> closure;
  };
  auto parcel = std::make_shared<Parcel>();
  parcel->closure = std::move(closure);
  parcel->hand_off.give();
  auto run = [parcel = std::move(parcel)]() mutable {
    parcel->hand_off.take();
    std::shared_ptr<Parcel> taken = std::move(parcel);
    taken->closure();
  };
  const UnrecordedAccesses unrecorded;
  QMetaObject::invokeMethod(g_app, std::move(run), Qt::QueuedConnection);
  return true;
}

} // namespace velunor::ui
