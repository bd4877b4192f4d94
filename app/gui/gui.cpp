#include "app/gui/gui.h"
#include "app/gui/qt_log_bridge.h"

#include <QApplication>
#include <QQuickWindow>
#include <QThreadPool>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/gui/background_runner.h"
#include "app/gui/camera_scan_controller.h"
#include "app/gui/camera_switch.h"
#include "app/gui/default_camera.h"
#include "app/gui/grid_scan_controller.h"
#include "app/gui/gui_export_callbacks.h"
#include "app/gui/gui_state.h"
#include "app/gui/picture_camera.h"
#include "app/gui/quit_signals.h"
#include "common/logging.h"
#include "common/printable.h"
#include "scan/camera/camera.h"
#include "scan/read/barcode_decoder.h"
#include "ui/gui_application.h"

namespace velunor::app {

namespace {

// Threads for the scan tasks and the file writing of the exports; the box decoding of one
// picture has its own pool inside the scan engine.
constexpr int kTaskThreads = 4;

AppError window_error(std::string text) {
  return AppError("Failed to create the window", {std::move(text)});
}

// The window's application object: widgets are needed for the save dialogs.
Expected<void, AppError> prepare_application() {
  auto app = ui::ensure_application(&ui::make_application<QApplication>);
  if (!app)
    return unexpected(window_error(app.error()));
  return {};
}

scan::BarcodeDecoder initialise_decoder() {
  auto &log = log::logger(log::kGui);
  log.info("🧠 GUI: Initializing YOLO/RT-DETR...");
  auto with_detector = scan::with_default_yolo(scan::BarcodeDecoder{});
  if (with_detector)
    return std::move(with_detector).value();
  log.warn("⚠️ Failed to initialize YOLO: {}. Falling back to standard detection.",
           printable(with_detector.error().to_string()));
  return scan::BarcodeDecoder{};
}

// Opens and starts the default camera into `shared`; returns its list position. A camera that
// cannot be opened or started stays closed without a message.
size_t open_default_camera(const std::vector<scan::CameraEntry> &cameras,
                           app::SharedCamera &shared) {
  const size_t position = choose_default_camera(cameras);
  const scan::CameraEntry &entry = cameras[position];
  auto opened = scan::open_camera(entry.index);
  if (!opened)
    return position;
  if (!scan::start_camera(*opened))
    return position; // the opened camera is released here
  {
    std::lock_guard hold(shared.mutex);
    shared.camera = std::move(*opened);
  }
  log::logger(log::kGui).info("Default camera: {} (index {})", printable(entry.name), entry.index);
  return position;
}

void stop_camera_stream(app::SharedCamera &shared) {
  std::lock_guard hold(shared.mutex);
  if (shared.camera)
    (void)scan::stop_camera(*shared.camera);
}

} // namespace

Expected<void, AppError> run_gui(const Args &args, std::shared_ptr<const PrescriptionDb> db) {
  return run_gui(args, std::move(db), GuiOptions{});
}

Expected<void, AppError> run_gui(const Args &args, std::shared_ptr<const PrescriptionDb> db,
                                 const GuiOptions &options) {
  // Before anything of Qt runs: its start-up messages (no display, runtime folder, plugins) take
  // the log's line form too.
  app::route_qt_messages_to_log();
  auto &log = log::logger(log::kGui);
  if (auto installed = app::install_picture_camera_from_environment(); !installed)
    return unexpected(std::move(installed).error());

  // Cameras.
  const std::vector<scan::CameraEntry> cameras = scan::list_cameras();
  std::vector<std::string> names;
  for (const scan::CameraEntry &camera : cameras)
    names.push_back(camera.name);
  if (names.empty())
    names.push_back("No cameras found");
  log.info("Available cameras:");
  for (const scan::CameraEntry &camera : cameras)
    log.info("  {}: {}", camera.index, printable(camera.name));

  // The window, hidden until everything behind it is ready.
  if (auto prepared = prepare_application(); !prepared)
    return prepared;
  auto created = ui::MainWindow::create();
  if (!created)
    return unexpected(window_error(created.error()));
  // Declared before the window so that it is gone after the window: tasks still running then
  // only post to a window that no longer exists.
  auto tasks = std::make_unique<QThreadPool>();
  tasks->setMaxThreadCount(kTaskThreads);
  const app::BackgroundRunner run_task = app::thread_pool_runner(*tasks);

  std::optional<ui::MainWindow> window = std::move(*created);
  window->set_camera_names(names);
  app::install_copy_callbacks(*window);

  auto camera = std::make_shared<app::SharedCamera>();
  scan::BarcodeDecoder decoder = scan::with_save_failed(initialise_decoder(), args.save_failed);
  auto shared_decoder = std::make_shared<const scan::BarcodeDecoder>(std::move(decoder));
  auto camera_state = std::make_shared<app::CameraScanState>();
  auto grid_state = std::make_shared<app::GridScanState>();

  if (!cameras.empty())
    window->set_selected_camera(static_cast<int>(open_default_camera(cameras, *camera)));

  app::install_camera_switch_handler(*window, {cameras, camera, camera_state, grid_state, {}});
  app::install_camera_scan_handler(
      *window, {window->weak(), camera, shared_decoder, camera_state, db, run_task});
  app::install_sheet_scan_handler(
      *window, {window->weak(), camera, shared_decoder, grid_state, db, run_task});
  const app::ExportCallbackServices export_services{
      options.dialog ? options.dialog : std::make_shared<app::QtSaveDialog>(), run_task};
  app::install_take_photo_callback(*window, camera, export_services);
  app::install_export_pdf_callback(*window, grid_state, export_services);
  auto active_tab = std::make_shared<app::ActiveTab>(app::kCameraTab);
  app::install_tab_handler(*window, active_tab);

  std::unique_ptr<app::PreviewThread> preview = app::spawn_preview_thread(
      {window->weak(), active_tab, camera, camera_state, grid_state}, options.preview);

  Expected<void, std::string> ran;
  {
    const app::QuitOnSignals quit_on_signals([weak = window->weak()] {
      if (auto shown = weak.upgrade(); shown && shown->quick_window())
        shown->quick_window()->close();
    });
    if (options.before_run)
      options.before_run(*window);
    ran = window->run();
  }

  // Nothing may reach for the window once it is gone: the preview ends first, then the camera
  // stream, then the tasks still queued are dropped and the running ones finished.
  preview->stop();
  stop_camera_stream(*camera);
  tasks->clear();
  tasks->waitForDone();
  window.reset();
  if (!ran)
    return unexpected(AppError("The window's event loop failed", {ran.error()}));
  return {};
}

} // namespace velunor::app
