#pragma once
// The program's only window, "Velunor Scan": its public properties, the callbacks through which
// it reports user actions, creation and the event loop. Nothing else of the program reaches into
// the window's elements.
//
// Threads: a MainWindow handle belongs to the thread that created it (the main thread, which
// also runs the event loop). Other threads hold WeakWindow handles and change the window only by
// posting closures to the UI thread.

#include "common/expected.h"
#include "ui/window_rows.h"

#include <QImage>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

class QQuickWindow;

namespace velunor::ui {

class WindowState;
class WeakWindow;

class MainWindow {
public:
  // Creates the window hidden, with every property at its initial value. Creates the Qt
  // application object first when there is none (see gui_application.h; a program that needs
  // widgets makes a QApplication before). Fails with Qt's message when the windowing backend or
  // the window cannot be created.
  static Expected<MainWindow, std::string> create();

  // Shows the window, runs the event loop until the window is closed, hides it.
  Expected<void, std::string> run();

  // Public properties. Lists are replaced as a whole.
  void set_camera_names(const std::vector<std::string> &names);
  std::vector<std::string> camera_names() const;
  void set_selected_camera(int position);
  int selected_camera() const;
  void set_camera_frame(const QImage &frame);
  QImage camera_frame() const;
  void set_camera_status(const std::string &status);
  std::string camera_status() const;
  void set_camera_codes(std::vector<DetectedCodeRow> rows);
  std::vector<DetectedCodeRow> camera_codes() const;
  void set_camera_code_count(int count);
  int camera_code_count() const;
  void set_grid_status(const std::string &status);
  std::string grid_status() const;
  void set_grid_results(std::vector<SheetCellRow> rows);
  std::vector<SheetCellRow> grid_results() const;
  void set_grid_sheet_id(const std::string &sheet_id);
  std::string grid_sheet_id() const;
  void set_grid_drug_count(int count);
  int grid_drug_count() const;

  // Callbacks: one handler each; installing one replaces the previous. Without a handler the
  // action does nothing. Handlers run on the UI thread; a handler that needs the window should
  // hold a WeakWindow, not a MainWindow (a strong handle would keep the window alive).
  void on_tab_changed(std::function<void(int)> handler);
  void on_camera_selected(std::function<void(int)> handler);
  void on_start_camera_scan(std::function<void()> handler);
  void on_take_photo(std::function<void()> handler);
  void on_start_sheet_scan(std::function<void()> handler);
  void on_export_pdf(std::function<void()> handler);
  void on_copy_all(std::function<void()> handler);
  void on_copy_text(std::function<void(const std::string &)> handler);

  WeakWindow weak() const;

  // The Qt window and the state object behind it, for tests and snapshots.
  QQuickWindow *quick_window() const;
  WindowState *state() const;

  // An RGB picture (3 bytes a pixel, rows without padding) as a window picture; the bytes are
  // copied. A size that does not match the buffer gives the empty picture.
  static QImage image_from_rgb(std::uint32_t width, std::uint32_t height,
                               std::span<const std::uint8_t> rgb);

private:
  struct Impl;
  explicit MainWindow(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  friend class WeakWindow;
  std::shared_ptr<Impl> impl_;
};

// A weak reference to the window that may be copied and moved to any thread. It yields the
// window only on the thread that created it and only while the window exists.
class WeakWindow {
public:
  WeakWindow() = default;

  // The window, or nothing on another thread or after the window is gone.
  std::optional<MainWindow> upgrade() const;

  // Runs `work` later on the UI thread with the window, if the window still exists then.
  // Returns false when there is no event loop to post to (the closure is dropped at once).
  bool post(std::function<void(MainWindow &)> work) const;

private:
  friend class MainWindow;
  WeakWindow(std::weak_ptr<MainWindow::Impl> impl, std::thread::id thread)
      : impl_(std::move(impl)), thread_(thread) {}
  std::weak_ptr<MainWindow::Impl> impl_;
  std::thread::id thread_;
};

} // namespace velunor::ui
