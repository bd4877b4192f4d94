#pragma once
// The window's copy, photo and report buttons joined to their handlers (clipboard.h,
// photo_save.h, pdf_export.h): what each callback holds and what it hands over.

#include <memory>

#include "app/gui/background_runner.h"
#include "app/gui/gui_state.h"
#include "app/gui/save_dialog.h"
#include "ui/main_window.h"

namespace velunor::app {

// The dialog the photo and the report ask for a file with, and where their writing runs.
struct ExportCallbackServices {
  std::shared_ptr<SaveDialog> dialog;
  BackgroundRunner run_in_background;
};

// `copy_text` copies its text; `copy_all` copies the medicines the Grid Scan list shows (it holds
// a weak handle of the window and does nothing once the window is gone).
void install_copy_callbacks(ui::MainWindow &window);

// "Take Photo": captures a frame under the camera lock on the UI thread and, when there is one,
// asks for a file and writes the frame there. No camera or a failed capture does nothing.
void install_take_photo_callback(ui::MainWindow &window, std::shared_ptr<SharedCamera> camera,
                                 ExportCallbackServices services);

// "Exportar PDF": the medicines of the last sheet scan with their trade names, collected under
// the sheet state's lock, then the report export.
void install_export_pdf_callback(ui::MainWindow &window, std::shared_ptr<GridScanState> state,
                                 ExportCallbackServices services);

} // namespace velunor::app
