#pragma once
// What the window's handlers, the scan tasks and the preview thread share: the open camera, the
// results of the last Camera Scan and of the last sheet scan, and the selected tab.
//
// Each record sits behind its own mutex and is shared through a shared_ptr. Whoever needs two of
// them takes them in this order: SharedCamera, then CameraScanState, then GridScanState. No lock
// is held while waiting for another thread's work.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "scan/camera/camera.h"
#include "scan/core/rgb_image.h"
#include "scan/read/barcode_decoder.h"

namespace velunor::app {

// The open camera, or none. Every open, start, stop and capture on it happens under `mutex`.
struct SharedCamera {
  std::mutex mutex;
  std::optional<scan::CameraHandle> camera;
};

// Scanned text → trade name, only for the texts whose product was found.
using ProductNames = std::map<std::string, std::string>;

// The last Camera Scan.
struct CameraScanState {
  std::mutex mutex;
  std::vector<scan::BarcodeResult> detections; // in the order the decoding gave them
  std::optional<scan::RgbImage> last_frame;
  ProductNames products;
  uint32_t frame_width = 0; // size of the frame `detections` refer to; 0 until captured
  uint32_t frame_height = 0;
  bool overlay_active = false; // the live picture outlines `detections` on the Camera Scan tab
  // Raised by every camera switch and kept by reset(): a scan started under an older value
  // stores and shows nothing, since its picture came before the switch.
  uint64_t scan_generation = 0;

  void reset();
};

// The last sheet scan.
struct GridScanState {
  std::mutex mutex;
  std::vector<scan::BarcodeResult> cells; // reading order; medicine codes or not
  std::string sheet_id;                   // empty when none was found
  std::optional<scan::RgbImage> last_frame;
  ProductNames products;
  bool active = false; // a sheet scan was started and not cleared since
  // Raised by every camera switch and kept by reset(): a scan started under an older value
  // stores and shows nothing, since its sheet was dropped by the switch.
  uint64_t scan_generation = 0;

  void reset();
  // The Grid Scan screen shows a finished sheet rather than the live picture.
  bool sheet_on_show() const { return active && !cells.empty(); }
};

// The selected tab: 0 Camera Scan, 1 Grid Scan.
using ActiveTab = std::atomic<int32_t>;
inline constexpr int32_t kCameraTab = 0;
inline constexpr int32_t kGridTab = 1;

// One frame of the open camera, taken while holding its lock (waiting for other holders). The
// error says why there is none: no camera open, or the camera's own error text.
Expected<scan::RgbImage, std::string> capture_frame_blocking(SharedCamera &shared);

} // namespace velunor::app
