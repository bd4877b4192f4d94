#pragma once
// The camera backend over Video4Linux2: device nodes /dev/videoN (N is the device index, the
// driver's card name is the device name), memory-mapped streaming, frames handed out as copies.
//
// The system calls go through V4l2System so that the backend can be exercised against a
// simulated driver; the default forwards to the kernel.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include <sys/types.h>

#include "scan/camera/camera_backend.h"

namespace velunor::scan {

// The system calls the backend makes. Each returns what the call returns and leaves errno set
// when it fails.
class V4l2System {
public:
  virtual ~V4l2System() = default;
  virtual int open(const std::filesystem::path &path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void *argument) = 0;
  // poll(2) on one descriptor; `revents` receives the events that occurred.
  virtual int poll(int fd, short events, int timeout_ms, short &revents) = 0;
  // A shared read-write mapping of a stream buffer; MAP_FAILED on failure.
  virtual void *mmap(std::size_t length, int fd, off_t offset) = 0;
  virtual int munmap(void *address, std::size_t length) = 0;
};

// The kernel's system calls (interrupted calls are repeated).
std::shared_ptr<V4l2System> kernel_v4l2_system();

struct V4l2Options {
  std::filesystem::path device_dir = "/dev";
  // How long grab() waits for a frame before it fails.
  std::chrono::milliseconds frame_timeout{3000};
  // Stream buffers asked of the driver.
  uint32_t buffer_count = 4;
};

class V4l2Backend final : public CameraBackend {
public:
  V4l2Backend();
  explicit V4l2Backend(V4l2Options options,
                       std::shared_ptr<V4l2System> system = kernel_v4l2_system());

  // The nodes that capture video (V4L2_CAP_VIDEO_CAPTURE among the node's own capabilities) and
  // offer at least one frame format convert_to_rgb understands, by device index. The metadata
  // node a UVC camera adds under the same name is left out. Nodes that cannot be opened (busy,
  // no permission) are skipped; none when the device folder cannot be read.
  std::optional<std::vector<CameraDeviceInfo>> list_devices() override;
  DeviceResult<std::unique_ptr<CameraDevice>> open(uint32_t index) override;

private:
  V4l2Options options_;
  std::shared_ptr<V4l2System> system_;
};

} // namespace velunor::scan
