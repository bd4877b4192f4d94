/*
 * Puts the camera operations on top of the backend and device interfaces. A camera is opened,
 * which also picks its frame format, then started, and frames are captured until it is stopped;
 * one handle carries the device through these steps. Errors from opening, streaming and grabbing
 * leave here as ScanError::camera, while a failed listing gives an empty list.
 */
#include "scan/camera/camera.h"

#include <algorithm>

#include "common/logging.h"

namespace velunor::scan {

CameraHandle::CameraHandle(uint32_t index, std::shared_ptr<CameraBackend> backend,
                           std::unique_ptr<CameraDevice> device)
    : index_(index), backend_(std::move(backend)), device_(std::move(device)) {}

std::vector<CameraEntry> merge_camera_list(const std::vector<CameraDeviceInfo> &devices) {
  std::vector<CameraEntry> entries;
  for (const CameraDeviceInfo &device : devices) {
    // For (2, "A"), (0, "A"), (1, "B") the second device only lowers the index of "A" to 0, which
    // leaves two entries.
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const CameraEntry &entry) { return entry.name == device.name; });
    if (same == entries.end())
      entries.push_back({device.index, device.name});
    else if (device.index < same->index)
      same->index = device.index;
  }
  // Sorting has to come last, because the loop may still lower the index of an entry already
  // added.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CameraEntry &a, const CameraEntry &b) { return a.index < b.index; });
  return entries;
}

std::optional<CameraFormat> choose_best_format(std::span<const CameraFormat> formats) {
  if (formats.empty())
    return std::nullopt;
  // Widened to 64 bits first, since the product of two 32-bit sizes may not fit in 32.
  const auto area = [](const CameraFormat &f) { return uint64_t{f.width} * f.height; };
  CameraFormat best = formats.front();
  for (const CameraFormat &format : formats.subspan(1)) {
    // The >= lets a later format win a full tie; 1920x1080 at 60 also replaces 1920x1080 at 30.
    if (area(format) > area(best) ||
        (area(format) == area(best) && format.frame_rate >= best.frame_rate))
      best = format;
  }
  return best;
}

std::vector<CameraEntry> list_cameras(CameraBackend &backend) {
  auto devices = backend.list_devices();
  if (!devices)
    return {};
  return merge_camera_list(*devices);
}

std::vector<CameraEntry> list_cameras() { return list_cameras(*camera_backend()); }

ScanResult<CameraHandle> open_camera(std::shared_ptr<CameraBackend> backend, uint32_t index) {
  auto device = backend->open(index);
  if (!device)
    return velunor::unexpected(ScanError::camera(std::move(device).error()));
  // The backend is moved only now, as the open call above still needed it.
  CameraHandle camera(index, std::move(backend), std::move(*device));

  // A device that cannot list its formats, or lists none, stays as it was opened.
  auto formats = camera.device().formats();
  if (!formats || formats->empty())
    return camera;
  const CameraFormat best = *choose_best_format(*formats);
  // A refusal leaves the device in whatever format it is in; the message tells which.
  (void)camera.device().set_format(best);
  // Asked from the device again, because it may not be using `best`.
  const CameraFormat now = camera.format();
  log::logger(log::kScanner).info("Camera resolution set to: {}x{}", now.width, now.height);
  return camera;
}

ScanResult<CameraHandle> open_camera(uint32_t index) {
  return open_camera(camera_backend(), index);
}

ScanResult<void> start_camera(CameraHandle &camera) {
  if (auto started = camera.device().start(); !started)
    return velunor::unexpected(ScanError::camera(started.error()));
  return {};
}

ScanResult<void> stop_camera(CameraHandle &camera) {
  if (auto stopped = camera.device().stop(); !stopped)
    return velunor::unexpected(ScanError::camera(stopped.error()));
  return {};
}

ScanResult<RgbImage> capture_frame(CameraHandle &camera) {
  auto frame = camera.device().grab();
  if (!frame)
    return velunor::unexpected(ScanError::camera(std::move(frame).error()));
  // A failed conversion is reported as a camera error too, just like a failed grab.
  auto image = convert_to_rgb(frame->view());
  if (!image)
    return velunor::unexpected(ScanError::camera(std::move(image).error()));
  return std::move(image).value();
}

} // namespace velunor::scan
