/*
 * Clears the scan records and captures frames for the scan tasks. Both resets leave
 * scan_generation alone and take no lock, so callers must already hold the record's mutex.
 */
#include "app/gui/gui_state.h"

#include <exception>

namespace velunor::app {

void CameraScanState::reset() {
  detections.clear();
  last_frame.reset();
  frame_width = 0;
  frame_height = 0;
  products.clear();
  overlay_active = false;
}

void GridScanState::reset() {
  cells.clear();
  sheet_id.clear();
  last_frame.reset();
  products.clear();
  active = false;
}

Expected<scan::RgbImage, std::string> capture_frame_blocking(SharedCamera &shared) {
  std::lock_guard hold(shared.mutex);
  if (!shared.camera)
    return unexpected(std::string("no camera is open"));
  // A standard exception from the camera becomes error text, so callers handle one kind of
  // failure.
  try {
    auto frame = scan::capture_frame(*shared.camera);
    if (!frame)
      return unexpected(frame.error().to_string());
    return std::move(frame).value();
  } catch (const std::exception &e) {
    return unexpected(std::string(e.what()));
  }
}

} // namespace velunor::app
