#pragma once
// The process's one Qt application object, made on first use, and the posting of closures to
// the thread that runs its event loop.
//
// Qt ends the whole process when its windowing backend cannot start (no display, no usable
// platform plugin). Here that failure becomes an error carrying Qt's own messages instead; the
// half-made application object is then abandoned and every later call returns the same error.

#include "common/expected.h"

#include <QGuiApplication>
#include <cstddef>
#include <functional>
#include <new>
#include <string>

namespace velunor::ui {

// Builds the application object in the given storage. The storage outlives the object.
using ApplicationFactory = QGuiApplication *(*)(void *storage, int &argc, char **argv);

inline constexpr std::size_t kApplicationStorageSize = 64;

// A factory for any application class (QGuiApplication, or QApplication for widgets).
template <class App> QGuiApplication *make_application(void *storage, int &argc, char **argv) {
  static_assert(sizeof(App) <= kApplicationStorageSize, "application object too large");
  static_assert(alignof(App) <= alignof(std::max_align_t), "application object over-aligned");
  return new (storage) App(argc, argv);
}

// The application object, creating it with `factory` (a QGuiApplication when none is given) when
// none exists yet. An application object made elsewhere is used as it is. Must be called on the
// thread that is to run the event loop (the main thread). The object made here lives until
// release_application() or, without that call, until the process exits (it is then not
// destroyed: Qt's own globals may already be gone at that point).
Expected<QGuiApplication *, std::string> ensure_application(ApplicationFactory factory = nullptr);

// Destroys the application object made by ensure_application, once no window exists any more;
// posting finds no event loop afterwards. Does nothing for an object made elsewhere.
void release_application();

// Hands a closure to the application's event loop; it runs later on the UI thread, and the call
// returns at once. Without an application object the closure is dropped at once and false is
// returned. Safe from any thread.
bool post_to_ui(std::function<void()> closure);

} // namespace velunor::ui
