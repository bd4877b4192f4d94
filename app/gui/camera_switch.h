#pragma once
// Keeping the controller in step with the window: another camera chosen in either screen's
// camera list, and the selected tab. Both handlers run on the UI thread. Log target:
// velunor_scan::gui.

#include <cstdint>
#include <memory>
#include <vector>

#include "app/gui/gui_state.h"
#include "scan/camera/camera.h"
#include "ui/main_window.h"

namespace velunor::app {

// What the camera choice handler holds: its own copy of the camera list (the list the window's
// camera names were made from), the shared records and a weak handle of the window.
struct CameraSwitchContext {
  std::vector<scan::CameraEntry> cameras;
  std::shared_ptr<SharedCamera> camera;
  std::shared_ptr<CameraScanState> camera_state;
  std::shared_ptr<GridScanState> grid_state;
  ui::WeakWindow window; // set by install_camera_switch_handler
};

void install_camera_switch_handler(ui::MainWindow &window, CameraSwitchContext context);

// Switches to the camera at `position` of the list; a position outside the list does nothing.
// Holding the camera lock throughout, it stops the current stream, clears both scan states (and
// posts the Grid Scan screen back to "not-started", since the sheet it lists is gone), raises
// their scan generations (so that a scan still running stores and shows nothing) and opens
// and starts the chosen camera, which then replaces the old one ("Switched to camera {}"
// with its device index). Choosing the camera already open releases it before opening it again.
// When the chosen camera cannot be opened or started, a warning is logged and the previous
// camera's stream is started again.
void handle_camera_selected(const CameraSwitchContext &context, int32_t position);

// Records the selected tab for the preview.
void install_tab_handler(ui::MainWindow &window, std::shared_ptr<ActiveTab> active_tab);
void handle_tab_changed(ActiveTab &active_tab, int32_t tab);

} // namespace velunor::app
