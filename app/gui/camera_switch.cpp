/*
 * Replaces the open camera with the one chosen in the window, and records which tab is selected. A
 * switch stops the old stream, invalidates what was scanned from it, and only then opens and
 * starts the new device; if that fails, it tries to bring the old stream back. The shared camera's
 * lock is held across the whole sequence, with each scan state's lock taken briefly inside it.
 */
#include "app/gui/camera_switch.h"

#include <utility>

#include "app/gui/grid_scan_controller.h"
#include "common/logging.h"
#include "common/printable.h"

namespace velunor::app {

void install_camera_switch_handler(ui::MainWindow &window, CameraSwitchContext context) {
  context.window = window.weak();
  window.on_camera_selected(
      [context = std::move(context)](int position) { handle_camera_selected(context, position); });
}

void handle_camera_selected(const CameraSwitchContext &context, int32_t position) {
  // With two cameras, positions 0 and 1 pass, while -1 and 2 return before any lock is taken or
  // the stream is touched.
  if (position < 0 || static_cast<uint64_t>(position) >= context.cameras.size())
    return;
  const scan::CameraEntry &entry = context.cameras[static_cast<size_t>(position)];
  auto &log = log::logger(log::kGui);

  // This lock is the outer one and the state locks are taken inside it, one at a time. Code that
  // needs both must keep this order, or two threads could each wait for the other.
  std::lock_guard hold(context.camera->mutex);
  std::optional<scan::CameraHandle> &current = context.camera->camera;
  if (current)
    (void)scan::stop_camera(*current);
  {
    // Clearing and raising the generation happen under one lock, so a Camera Scan task that checks
    // its generation sees both changes or neither.
    std::lock_guard state(context.camera_state->mutex);
    context.camera_state->reset();
    ++context.camera_state->scan_generation;
  }
  {
    std::lock_guard state(context.grid_state->mutex);
    context.grid_state->reset();
    ++context.grid_state->scan_generation;
  }
  // The screen must not go on listing a sheet that export and copy no longer have.
  context.window.post([](ui::MainWindow &window) { reset_sheet_view(window); });
  // The same device cannot be opened a second time while its old handle still holds it.
  if (current && current->index() == entry.index)
    current.reset();

  std::string failure;
  // `opened` lives until the end of this if chain. A camera that opened but did not start is thus
  // released before the previous one is restarted below.
  if (auto opened = scan::open_camera(entry.index); !opened) {
    failure = opened.error().to_string();
  } else if (auto started = scan::start_camera(*opened); !started) {
    failure = started.error().to_string();
  } else {
    current = std::move(*opened); // the previous camera, if any, is closed here
    log.info("Switched to camera {}", entry.index);
    return;
  }

  log.warn("⚠️ Failed to switch to camera {}: {}", entry.index, printable(failure));
  // There is nothing to restart when no camera was open before, or when the chosen device was the
  // current one and has been released above.
  if (current) {
    if (auto restarted = scan::start_camera(*current); !restarted)
      log.warn("⚠️ Failed to restart camera {}: {}", current->index(),
               printable(restarted.error().to_string()));
  }
}

void install_tab_handler(ui::MainWindow &window, std::shared_ptr<ActiveTab> active_tab) {
  window.on_tab_changed(
      [active_tab = std::move(active_tab)](int tab) { handle_tab_changed(*active_tab, tab); });
}

void handle_tab_changed(ActiveTab &active_tab, int32_t tab) {
  // The previous tab is not used, so the exchange serves as an atomic store. The number is
  // recorded as it comes, without a range check.
  active_tab.exchange(tab, std::memory_order_seq_cst);
}

} // namespace velunor::app
