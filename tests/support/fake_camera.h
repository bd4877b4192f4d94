#pragma once
// A camera backend for tests: cameras that serve given pictures, count what was done to them and
// fail on request.
//
//   auto backend = std::make_shared<testing::FakeCameraBackend>();
//   auto camera = backend->add_camera(0, "USB Camera");
//   camera->set_frames({picture});
//   scan::ScopedCameraBackend installed(backend);   // list_cameras/open_camera now use it
//   ...
//   EXPECT_EQ(camera->stop_count(), 1);
//
// Every method may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scan/camera/camera_backend.h"
#include "scan/core/rgb_image.h"

namespace velunor::testing {

class FakeCamera {
public:
  FakeCamera(uint32_t index, std::string name);

  uint32_t index() const { return index_; }
  const std::string &name() const { return name_; }

  // The pictures that grabs serve in turn, the sequence repeating; by default one grey 64×48.
  void set_frames(std::vector<scan::RgbImage> frames);
  // The formats the device lists. By default one RGB24 format of the first frame's size at 30
  // frames per second. An opened camera starts in the best of them; with an empty list, in the
  // size of the first frame.
  void set_formats(std::vector<scan::CameraFormat> formats);

  // Makes an operation fail with this text from now on; std::nullopt makes it work again.
  void fail_open(std::optional<std::string> text);
  void fail_formats(std::optional<std::string> text);
  void fail_set_format(std::optional<std::string> text);
  void fail_start(std::optional<std::string> text);
  void fail_stop(std::optional<std::string> text);
  void fail_grab(std::optional<std::string> text);

  int open_count() const;
  int formats_count() const;
  int set_format_count() const;
  int start_count() const;
  int stop_count() const;
  int grab_count() const; // successful and failed grabs
  std::optional<scan::CameraFormat> last_requested_format() const;
  // Handles of this camera that are still open, and whether one of them streams.
  int open_devices() const;
  bool streaming() const;

private:
  friend class FakeCameraBackend;
  friend class FakeCameraDevice;

  uint32_t index_;
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<scan::RgbImage> frames_;
  std::optional<std::vector<scan::CameraFormat>> formats_;
  std::optional<std::string> fail_open_, fail_formats_, fail_set_format_, fail_start_, fail_stop_,
      fail_grab_;
  int open_count_ = 0, formats_count_ = 0, set_format_count_ = 0, start_count_ = 0, stop_count_ = 0,
      grab_count_ = 0;
  std::optional<scan::CameraFormat> last_requested_;
  int open_devices_ = 0;
  int streaming_devices_ = 0;
  size_t next_frame_ = 0;

  std::vector<scan::CameraFormat> formats_locked() const;
};

class FakeCameraBackend final : public scan::CameraBackend {
public:
  // Adds a device; the list gives devices in the order they were added.
  std::shared_ptr<FakeCamera> add_camera(uint32_t index, std::string name);
  // While set, listing fails (list_cameras then gives an empty list).
  void fail_listing(bool fail);
  int list_count() const;

  std::optional<std::vector<scan::CameraDeviceInfo>> list_devices() override;
  scan::DeviceResult<std::unique_ptr<scan::CameraDevice>> open(uint32_t index) override;

private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeCamera>> cameras_;
  bool fail_listing_ = false;
  int list_count_ = 0;
};

} // namespace velunor::testing
