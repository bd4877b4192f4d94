#pragma once
// The device layer under the camera operations: a backend lists and opens devices, an open device
// reports and switches its formats, streams and hands out raw frames. The real backend talks to
// V4L2; tests (and the GUI's tests) install a fake one with set_camera_backend.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "scan/camera/pixel_convert.h"

namespace velunor::scan {

// A frame format a device offers: size in pixels, frames per second (0 when unknown) and layout.
struct CameraFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  PixelFormat pixel_format = PixelFormat::Mjpeg;

  bool operator==(const CameraFormat &) const = default;
};

// A device as the backend lists it.
struct CameraDeviceInfo {
  uint32_t index = 0; // the number that CameraBackend::open takes
  std::string name;   // human-readable name; several devices may share one

  bool operator==(const CameraDeviceInfo &) const = default;
};

// One frame copied out of the device, in the device's layout (see FrameView for `stride`).
struct RawFrame {
  PixelFormat format = PixelFormat::Rgb24;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::vector<uint8_t> data;

  FrameView view() const { return {format, width, height, stride, data}; }
};

// Errors of the device layer are the system's own texts (strerror and the like).
template <class T> using DeviceResult = Expected<T, std::string>;

// An open device. Used by one thread at a time; destroying it stops its stream and closes it.
class CameraDevice {
public:
  virtual ~CameraDevice() = default;

  // Every format the device offers, in the device's order.
  virtual DeviceResult<std::vector<CameraFormat>> formats() = 0;
  // Asks for exactly this format; on failure the device keeps whatever format it is left in.
  virtual DeviceResult<void> set_format(const CameraFormat &format) = 0;
  // The format now in use.
  virtual CameraFormat current_format() const = 0;
  // Starts and stops the stream. Stopping releases the stream's buffers, so the device can be
  // opened and streamed again (also through another handle) right away.
  virtual DeviceResult<void> start() = 0;
  virtual DeviceResult<void> stop() = 0;
  // The newest frame of the running stream; waits a bounded time for one, then fails.
  virtual DeviceResult<RawFrame> grab() = 0;
};

class CameraBackend {
public:
  virtual ~CameraBackend() = default;

  // The devices that capture video, or none when they cannot be listed.
  virtual std::optional<std::vector<CameraDeviceInfo>> list_devices() = 0;
  // Opens a device, not streaming, at the largest frame size it offers in a format that
  // convert_to_rgb understands.
  virtual DeviceResult<std::unique_ptr<CameraDevice>> open(uint32_t index) = 0;
};

// The backend that list_cameras and open_camera use: V4L2 unless another was installed.
std::shared_ptr<CameraBackend> camera_backend();
// Installs a backend for every later list_cameras and open_camera (nullptr restores V4L2).
// Cameras opened before keep the backend they were opened with.
void set_camera_backend(std::shared_ptr<CameraBackend> backend);

// Installs a backend for the lifetime of this object, then puts the previous one back.
class ScopedCameraBackend {
public:
  explicit ScopedCameraBackend(std::shared_ptr<CameraBackend> backend);
  ~ScopedCameraBackend();
  ScopedCameraBackend(const ScopedCameraBackend &) = delete;
  ScopedCameraBackend &operator=(const ScopedCameraBackend &) = delete;

private:
  std::shared_ptr<CameraBackend> previous_;
};

} // namespace velunor::scan
