/*
 * Builds the QML window around one shared Impl and carries values both ways: setters convert to Qt
 * types and write into the WindowState handed to the QML, while signals of that state come back
 * through Impl::invoke to the installed handlers. create() loads the QML and makes the platform
 * window, and run() then shows it and blocks in the event loop. Other threads hold a WeakWindow
 * and post work, which gets a real handle only once it runs on the window's thread.
 */
#include "ui/main_window.h"

#include "ui/gui_application.h"
#include "ui/window_state.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQmlError>
#include <QQuickWindow>
#include <QThread>
#include <QUrl>
#include <cstring>
#include <limits>

namespace velunor::ui {

// Shared by the window's handles. invoke() calls shared_from_this(), so an Impl must be owned by a
// shared_ptr before a signal can reach it.
struct MainWindow::Impl : std::enable_shared_from_this<MainWindow::Impl> {
  std::thread::id thread;
  std::unique_ptr<WindowState> state;
  std::unique_ptr<QQmlApplicationEngine> engine;
  // The engine owns the root window; this pointer only watches it and turns null once the window
  // is destroyed.
  QPointer<QQuickWindow> window;

  std::function<void(int)> tab_changed;
  std::function<void(int)> camera_selected;
  std::function<void()> start_camera_scan;
  std::function<void()> take_photo;
  std::function<void()> start_sheet_scan;
  std::function<void()> export_pdf;
  std::function<void()> copy_all;
  std::function<void(const std::string &)> copy_text;

  ~Impl() {
    // Take the element tree off the screen first, then release the elements and the state.
    if (window) {
      window->hide();
    }
    // The engine goes before the state because its elements were given a raw pointer to that
    // state; in the other order live bindings would lose the object they read.
    engine.reset();
    state.reset();
  }

  // Calls the installed handler, if any. The handler is copied first so that it may replace
  // itself; the window is kept alive until the handler returns, and if the handler dropped the
  // last handle, the window is released once the event that clicked it has been handled.
  template <class Handler, class... Args> void invoke(Handler Impl::*slot, Args &&...args) {
    Handler handler = this->*slot;
    if (!handler) {
      return;
    }
    std::shared_ptr<Impl> keep = shared_from_this();
    handler(std::forward<Args>(args)...);
    // With one handle the count is 2 during the call and 1 after the handler drops it. Destroying
    // Impl right here would delete the state while it is still emitting the signal, so the empty
    // queued lambda carries the last reference into a later turn of the event loop.
    if (keep.use_count() == 1) {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [last = std::move(keep)] {}, Qt::QueuedConnection);
    }
  }
};

namespace {

QString to_qt(const std::string &text) { return QString::fromStdString(text); }
std::string from_qt(const QString &text) { return text.toStdString(); }

std::string join_errors(const QList<QQmlError> &errors) {
  std::string text;
  for (const QQmlError &error : errors) {
    if (!text.empty()) {
      text += '\n';
    }
    text += error.toString().toStdString();
  }
  return text;
}

} // namespace

Expected<MainWindow, std::string> MainWindow::create() {
  auto app = ensure_application();
  if (!app) {
    return unexpected(app.error());
  }
  // An application object that existed before may live on another thread, and the engine and
  // window must share the thread that runs its event loop.
  if (QThread::currentThread() != (*app)->thread()) {
    return unexpected(std::string("the window must be created on the thread of the event loop"));
  }

  // From here on a failed return drops the only reference, and ~Impl takes down whatever has been
  // built so far.
  auto impl = std::make_shared<Impl>();
  impl->thread = std::this_thread::get_id();
  impl->state = std::make_unique<WindowState>();
  impl->engine = std::make_unique<QQmlApplicationEngine>();

  QList<QQmlError> problems;
  const QMetaObject::Connection collecting =
      QObject::connect(impl->engine.get(), &QQmlEngine::warnings,
                       [&problems](const QList<QQmlError> &warnings) { problems += warnings; });
  // Initial properties are applied while the root object is being created, so they must be set
  // before load().
  impl->engine->setInitialProperties(
      {{QStringLiteral("windowState"), QVariant::fromValue(impl->state.get())}});
  impl->engine->load(QUrl(QStringLiteral("qrc:/Velunor/Main.qml")));
  // The lambda writes to a local list, so the connection must end before create() returns.
  QObject::disconnect(collecting);

  const QList<QObject *> roots = impl->engine->rootObjects();
  // No root object and a root that is not a window both end as null here, and both give the error
  // below.
  impl->window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.first());
  if (!impl->window) {
    std::string message = "the window description could not be loaded";
    if (!problems.isEmpty()) {
      message += ": " + join_errors(problems);
    }
    return unexpected(std::move(message));
  }

  // Attach the window to the platform now, so that a failure shows here and not at run time.
  impl->window->create();
  if (impl->window->handle() == nullptr) {
    return unexpected(std::string("the platform window could not be created"));
  }

  WindowState *state = impl->state.get();
  // A raw pointer is enough: the connections end with the state, which Impl owns. A captured
  // shared_ptr would form a cycle and Impl would never be released.
  Impl *self = impl.get();
  QObject::connect(state, &WindowState::tab_changed, state,
                   [self](int index) { self->invoke(&Impl::tab_changed, index); });
  QObject::connect(state, &WindowState::camera_selected, state,
                   [self](int position) { self->invoke(&Impl::camera_selected, position); });
  QObject::connect(state, &WindowState::start_camera_scan, state,
                   [self] { self->invoke(&Impl::start_camera_scan); });
  QObject::connect(state, &WindowState::take_photo, state,
                   [self] { self->invoke(&Impl::take_photo); });
  QObject::connect(state, &WindowState::start_sheet_scan, state,
                   [self] { self->invoke(&Impl::start_sheet_scan); });
  QObject::connect(state, &WindowState::export_pdf, state,
                   [self] { self->invoke(&Impl::export_pdf); });
  QObject::connect(state, &WindowState::copy_all, state, [self] { self->invoke(&Impl::copy_all); });
  QObject::connect(state, &WindowState::copy_text, state,
                   [self](const QString &text) { self->invoke(&Impl::copy_text, from_qt(text)); });

  return MainWindow(std::move(impl));
}

Expected<void, std::string> MainWindow::run() {
  if (std::this_thread::get_id() != impl_->thread) {
    return unexpected(std::string("the window can only run on the thread that created it"));
  }
  QQuickWindow *window = impl_->window;
  if (window == nullptr) {
    return unexpected(std::string("the window no longer exists"));
  }
  window->show();
  // Without a visible window no change to hidden could follow, and closing it would never end the
  // loop.
  if (window->handle() == nullptr || !window->isVisible()) {
    return unexpected(std::string("the window could not be shown"));
  }

  // The loop ends when the window is closed (or the application is told to quit).
  const QMetaObject::Connection closed =
      QObject::connect(window, &QWindow::visibleChanged, window, [](bool visible) {
        if (!visible) {
          QCoreApplication::exit(0);
        }
      });
  const int status = QCoreApplication::exec();
  // Disconnected before the hide() below, so that hiding a window still open after an
  // application-wide quit does not call exit() again.
  QObject::disconnect(closed);
  if (status != 0) {
    return unexpected("the event loop ended with status " + std::to_string(status));
  }

  // Read again through the watching pointer, since the window may have been destroyed while the
  // loop ran.
  if (impl_->window) {
    impl_->window->hide();
  }
  return {};
}

// The accessors from here on work directly on the state without checking the thread; other threads
// go through WeakWindow::post().
void MainWindow::set_camera_names(const std::vector<std::string> &names) {
  QStringList list;
  list.reserve(static_cast<qsizetype>(names.size()));
  for (const std::string &name : names) {
    list.append(to_qt(name));
  }
  impl_->state->set_camera_names(list);
}

std::vector<std::string> MainWindow::camera_names() const {
  std::vector<std::string> names;
  for (const QString &name : impl_->state->camera_names()) {
    names.push_back(from_qt(name));
  }
  return names;
}

void MainWindow::set_selected_camera(int position) { impl_->state->set_selected_camera(position); }
int MainWindow::selected_camera() const { return impl_->state->selected_camera(); }

void MainWindow::set_camera_frame(const QImage &frame) { impl_->state->set_camera_frame(frame); }
QImage MainWindow::camera_frame() const { return impl_->state->camera_frame(); }

void MainWindow::set_camera_status(const std::string &status) {
  impl_->state->set_camera_status(to_qt(status));
}
std::string MainWindow::camera_status() const { return from_qt(impl_->state->camera_status()); }

void MainWindow::set_camera_codes(std::vector<DetectedCodeRow> rows) {
  impl_->state->camera_codes()->replace(std::move(rows));
}
// Returns the caller's own vector, which a later set_camera_codes() does not change.
std::vector<DetectedCodeRow> MainWindow::camera_codes() const {
  return impl_->state->camera_codes()->rows();
}

void MainWindow::set_camera_code_count(int count) { impl_->state->set_camera_code_count(count); }
int MainWindow::camera_code_count() const { return impl_->state->camera_code_count(); }

void MainWindow::set_grid_status(const std::string &status) {
  impl_->state->set_grid_status(to_qt(status));
}
std::string MainWindow::grid_status() const { return from_qt(impl_->state->grid_status()); }

void MainWindow::set_grid_results(std::vector<SheetCellRow> rows) {
  impl_->state->grid_results()->replace(std::move(rows));
}
std::vector<SheetCellRow> MainWindow::grid_results() const {
  return impl_->state->grid_results()->rows();
}

void MainWindow::set_grid_sheet_id(const std::string &sheet_id) {
  impl_->state->set_grid_sheet_id(to_qt(sheet_id));
}
std::string MainWindow::grid_sheet_id() const { return from_qt(impl_->state->grid_sheet_id()); }

void MainWindow::set_grid_drug_count(int count) { impl_->state->set_grid_drug_count(count); }
int MainWindow::grid_drug_count() const { return impl_->state->grid_drug_count(); }

// Installing a handler replaces the previous one for that event, and an empty function switches
// the event off because invoke() skips it.
void MainWindow::on_tab_changed(std::function<void(int)> handler) {
  impl_->tab_changed = std::move(handler);
}
void MainWindow::on_camera_selected(std::function<void(int)> handler) {
  impl_->camera_selected = std::move(handler);
}
void MainWindow::on_start_camera_scan(std::function<void()> handler) {
  impl_->start_camera_scan = std::move(handler);
}
void MainWindow::on_take_photo(std::function<void()> handler) {
  impl_->take_photo = std::move(handler);
}
void MainWindow::on_start_sheet_scan(std::function<void()> handler) {
  impl_->start_sheet_scan = std::move(handler);
}
void MainWindow::on_export_pdf(std::function<void()> handler) {
  impl_->export_pdf = std::move(handler);
}
void MainWindow::on_copy_all(std::function<void()> handler) {
  impl_->copy_all = std::move(handler);
}
void MainWindow::on_copy_text(std::function<void(const std::string &)> handler) {
  impl_->copy_text = std::move(handler);
}

// The thread id travels beside the weak pointer so that upgrade() can compare threads without
// touching Impl.
WeakWindow MainWindow::weak() const { return WeakWindow(impl_, impl_->thread); }

QQuickWindow *MainWindow::quick_window() const { return impl_->window; }
WindowState *MainWindow::state() const { return impl_->state.get(); }

QImage MainWindow::image_from_rgb(std::uint32_t width, std::uint32_t height,
                                  std::span<const std::uint8_t> rgb) {
  const std::uint64_t row_bytes = std::uint64_t{width} * 3;
  // The size must match exactly: 2x2 pixels need 12 bytes. The range checks come before the
  // product, which then stays below about 1.4e19 and fits in 64 bits.
  if (width == 0 || height == 0 ||
      width > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      height > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ||
      row_bytes * height != rgb.size()) {
    return {};
  }
  QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
  if (image.isNull()) {
    return {};
  }
  // Copied row by row because QImage pads each line to a multiple of 4 bytes: a width of 5 gives
  // 15 bytes in the input but 16 in the image.
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(image.scanLine(static_cast<int>(y)), rgb.data() + row_bytes * y, row_bytes);
  }
  return image;
}

std::optional<MainWindow> WeakWindow::upgrade() const {
  // Checked before lock(): a reference taken on another thread could become the last one and run
  // ~Impl there.
  if (std::this_thread::get_id() != thread_) {
    return std::nullopt;
  }
  std::shared_ptr<MainWindow::Impl> impl = impl_.lock();
  if (!impl) {
    return std::nullopt;
  }
  return MainWindow(std::move(impl));
}

// True means only that the work was queued. If the last handle is gone when its turn comes,
// upgrade() yields nothing and the work is dropped silently.
bool WeakWindow::post(std::function<void(MainWindow &)> work) const {
  return post_to_ui([weak = *this, work = std::move(work)] {
    if (std::optional<MainWindow> window = weak.upgrade()) {
      work(*window);
    }
  });
}

} // namespace velunor::ui
