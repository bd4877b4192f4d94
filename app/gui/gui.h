#pragma once
// The GUI mode: cameras, the window, the detector, the shared state, the default camera, the
// window's handlers and the live preview, then the event loop until the window is closed.

#include <functional>
#include <memory>

#include "app/core/app_error.h"
#include "app/core/args.h"
#include "app/gui/preview_thread.h"
#include "app/gui/save_dialog.h"
#include "common/expected.h"
#include "common/prescription_db.h"
#include "ui/main_window.h"

namespace velunor::app {

// What a test may change of the GUI mode.
struct GuiOptions {
  app::PreviewTimings preview;
  // The save dialog of the photo and the report (Qt's file dialog when null).
  std::shared_ptr<app::SaveDialog> dialog;
  // Runs on the UI thread right before the window is shown, with every handler installed.
  std::function<void(ui::MainWindow &)> before_run;
};

// Runs the window until it is closed (or SIGINT/SIGTERM closes it). Of the command line only
// `save_failed` is used; `db` may be null (no product names). Fails when the window cannot be
// created or its event loop fails, or when VELUNOR_FAKE_CAMERA names no readable picture.
Expected<void, AppError> run_gui(const Args &args, std::shared_ptr<const PrescriptionDb> db);
Expected<void, AppError> run_gui(const Args &args, std::shared_ptr<const PrescriptionDb> db,
                                 const GuiOptions &options);

} // namespace velunor::app
