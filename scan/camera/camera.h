#pragma once
// The cameras of the machine: listing, opening at the largest frame size, streaming and taking
// RGB frames. The device calls go to the installed CameraBackend (V4L2 unless a test installed
// another, see camera_backend.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/camera/camera_backend.h"
#include "scan/core/rgb_image.h"
#include "scan/core/scan_error.h"

namespace velunor::scan {

// One available camera.
struct CameraEntry {
  uint32_t index = 0; // the device index that open_camera takes
  std::string name;   // the device's human-readable name

  bool operator==(const CameraEntry &) const = default;
};

// An open camera delivering RGB frames. Owned by one holder at a time; destroying it stops its
// stream and releases the device.
class CameraHandle {
public:
  CameraHandle(uint32_t index, std::shared_ptr<CameraBackend> backend,
               std::unique_ptr<CameraDevice> device);
  CameraHandle(CameraHandle &&) noexcept = default;
  CameraHandle &operator=(CameraHandle &&) noexcept = default;

  uint32_t index() const { return index_; }
  // The format the device uses now.
  CameraFormat format() const { return device_->current_format(); }
  CameraDevice &device() { return *device_; }

private:
  uint32_t index_;
  std::shared_ptr<CameraBackend> backend_; // outlives the device it opened
  std::unique_ptr<CameraDevice> device_;
};

// The camera list made of the devices in the backend's order: one entry per distinct name
// (compared exactly), holding the lowest index of that name, sorted by index.
std::vector<CameraEntry> merge_camera_list(const std::vector<CameraDeviceInfo> &devices);

// The best of a format list: the largest width × height; among equal areas the highest frame
// rate; on a full tie the last in the list. None for an empty list.
std::optional<CameraFormat> choose_best_format(std::span<const CameraFormat> formats);

// The cameras of the machine; empty when they cannot be listed.
std::vector<CameraEntry> list_cameras();
std::vector<CameraEntry> list_cameras(CameraBackend &backend);

// Opens a camera by device index at its largest format, not streaming, and logs
// "Camera resolution set to: {}x{}" unless the device lists no formats.
ScanResult<CameraHandle> open_camera(uint32_t index);
ScanResult<CameraHandle> open_camera(std::shared_ptr<CameraBackend> backend, uint32_t index);

ScanResult<void> start_camera(CameraHandle &camera);
// Stops the stream and frees its buffers; the camera stays open.
ScanResult<void> stop_camera(CameraHandle &camera);

// The newest frame of a streaming camera as RGB. Waits a few seconds at most for a frame.
ScanResult<RgbImage> capture_frame(CameraHandle &camera);

} // namespace velunor::scan
