/*
 * Simulates cameras in memory behind the scan library's backend interface. The backend finds a
 * FakeCamera by index and hands out FakeCameraDevice handles, which share that camera's pictures,
 * counters and preset failures under the camera's mutex. A handle must be started before it can
 * grab, and one handle per camera can stream at a time. Tests keep the FakeCamera pointer to
 * change its behaviour and read its counters while the program uses the handles.
 */
#include "support/fake_camera.h"

#include <fmt/format.h>

#include "scan/camera/camera.h"

namespace velunor::testing {

using scan::CameraFormat;
using scan::DeviceResult;
using scan::PixelFormat;

FakeCamera::FakeCamera(uint32_t index, std::string name)
    : index_(index), name_(std::move(name)), frames_{scan::RgbImage(64, 48, 128)} {}

void FakeCamera::set_frames(std::vector<scan::RgbImage> frames) {
  std::lock_guard lock(mutex_);
  frames_ = std::move(frames);
  // The position must restart with the new list: left at 2 after three pictures, it would point
  // past the end of a list of one.
  next_frame_ = 0;
}

void FakeCamera::set_formats(std::vector<CameraFormat> formats) {
  std::lock_guard lock(mutex_);
  formats_ = std::move(formats);
}

// The text is stored in the camera and looked up at each operation, so a failure set or lifted now
// also applies to handles that are already open.
#define VELUNOR_FAKE_SETTER(method, field)                                                         \
  void FakeCamera::method(std::optional<std::string> text) {                                       \
    std::lock_guard lock(mutex_);                                                                  \
    field = std::move(text);                                                                       \
  }
VELUNOR_FAKE_SETTER(fail_open, fail_open_)
VELUNOR_FAKE_SETTER(fail_formats, fail_formats_)
VELUNOR_FAKE_SETTER(fail_set_format, fail_set_format_)
VELUNOR_FAKE_SETTER(fail_start, fail_start_)
VELUNOR_FAKE_SETTER(fail_stop, fail_stop_)
VELUNOR_FAKE_SETTER(fail_grab, fail_grab_)
#undef VELUNOR_FAKE_SETTER

#define VELUNOR_FAKE_GETTER(type, method, field)                                                   \
  type FakeCamera::method() const {                                                                \
    std::lock_guard lock(mutex_);                                                                  \
    return field;                                                                                  \
  }
VELUNOR_FAKE_GETTER(int, open_count, open_count_)
VELUNOR_FAKE_GETTER(int, formats_count, formats_count_)
VELUNOR_FAKE_GETTER(int, set_format_count, set_format_count_)
VELUNOR_FAKE_GETTER(int, start_count, start_count_)
VELUNOR_FAKE_GETTER(int, stop_count, stop_count_)
VELUNOR_FAKE_GETTER(int, grab_count, grab_count_)
VELUNOR_FAKE_GETTER(std::optional<CameraFormat>, last_requested_format, last_requested_)
VELUNOR_FAKE_GETTER(int, open_devices, open_devices_)
VELUNOR_FAKE_GETTER(bool, streaming, streaming_devices_ > 0)
#undef VELUNOR_FAKE_GETTER

std::vector<CameraFormat> FakeCamera::formats_locked() const {
  // The caller must already hold mutex_, which is not recursive. A list that was set but is empty
  // is returned as it is; the default below applies only when none was set.
  if (formats_)
    return *formats_;
  const uint32_t width = frames_.empty() ? 64 : frames_.front().width;
  const uint32_t height = frames_.empty() ? 48 : frames_.front().height;
  return {{width, height, 30, PixelFormat::Rgb24}};
}

// One open handle of a FakeCamera.
class FakeCameraDevice final : public scan::CameraDevice {
public:
  // The creator must have raised open_devices_ beforehand, because the destructor lowers it. No
  // lock is taken here, as open() builds the handle while holding the camera's mutex.
  FakeCameraDevice(std::shared_ptr<FakeCamera> camera, CameraFormat format)
      : camera_(std::move(camera)), current_(format) {}

  // Dropping a handle that still streams frees the camera for other handles, but does not add to
  // stop_count_.
  ~FakeCameraDevice() override {
    std::lock_guard lock(camera_->mutex_);
    --camera_->open_devices_;
    if (streaming_)
      --camera_->streaming_devices_;
  }

  DeviceResult<std::vector<CameraFormat>> formats() override {
    std::lock_guard lock(camera_->mutex_);
    ++camera_->formats_count_;
    if (camera_->fail_formats_)
      return velunor::unexpected(*camera_->fail_formats_);
    return camera_->formats_locked();
  }

  // The request is counted and recorded even when it is set to fail; the handle's current format
  // changes only on success. The format is not compared with the listed ones, and the pictures
  // served keep their own size.
  DeviceResult<void> set_format(const CameraFormat &format) override {
    std::lock_guard lock(camera_->mutex_);
    ++camera_->set_format_count_;
    camera_->last_requested_ = format;
    if (camera_->fail_set_format_)
      return velunor::unexpected(*camera_->fail_set_format_);
    current_ = format;
    return {};
  }

  CameraFormat current_format() const override {
    std::lock_guard lock(camera_->mutex_);
    return current_;
  }

  DeviceResult<void> start() override {
    std::lock_guard lock(camera_->mutex_);
    ++camera_->start_count_;
    if (camera_->fail_start_)
      return velunor::unexpected(*camera_->fail_start_);
    // This comes before the busy check, or a handle would be refused because of its own stream.
    // With A streaming, a second start of A succeeds and leaves the count at 1, while B is refused
    // until A stops or is destroyed.
    if (streaming_)
      return {};
    // Like a real driver: only one handle of a device can stream at a time.
    if (camera_->streaming_devices_ > 0)
      return velunor::unexpected(fmt::format(
          "VIDIOC_REQBUFS failed on fake camera {}: Device or resource busy", camera_->index_));
    streaming_ = true;
    ++camera_->streaming_devices_;
    return {};
  }

  DeviceResult<void> stop() override {
    std::lock_guard lock(camera_->mutex_);
    ++camera_->stop_count_;
    // The stream is given up before the preset failure is looked at, so a failing stop still
    // leaves the camera free. Stopping an idle handle changes only stop_count_.
    if (streaming_) {
      streaming_ = false;
      --camera_->streaming_devices_;
    }
    if (camera_->fail_stop_)
      return velunor::unexpected(*camera_->fail_stop_);
    return {};
  }

  DeviceResult<scan::RawFrame> grab() override {
    std::lock_guard lock(camera_->mutex_);
    ++camera_->grab_count_;
    // A preset failure takes precedence over the errors for an idle handle and for an empty
    // picture list.
    if (camera_->fail_grab_)
      return velunor::unexpected(*camera_->fail_grab_);
    if (!streaming_)
      return velunor::unexpected(fmt::format("fake camera {} is not streaming", camera_->index_));
    if (camera_->frames_.empty())
      return velunor::unexpected(fmt::format("no frame from fake camera {}", camera_->index_));
    const scan::RgbImage &picture = camera_->frames_[camera_->next_frame_];
    // Two pictures are served as 0, 1, 0 and so on. The position belongs to the camera, so a newly
    // opened handle continues where the previous one left off. The empty list was ruled out above,
    // which keeps the modulo from dividing by zero.
    camera_->next_frame_ = (camera_->next_frame_ + 1) % camera_->frames_.size();
    return scan::RawFrame{PixelFormat::Rgb24, picture.width, picture.height, 0, picture.pixels};
  }

private:
  std::shared_ptr<FakeCamera> camera_;
  CameraFormat current_;
  // True exactly while this handle is counted in the camera's streaming_devices_; both change
  // together under the camera's mutex.
  bool streaming_ = false;
};

// The index is not checked for duplicates: list_devices() would show both cameras, and open()
// would take the one added first.
std::shared_ptr<FakeCamera> FakeCameraBackend::add_camera(uint32_t index, std::string name) {
  auto camera = std::make_shared<FakeCamera>(index, std::move(name));
  std::lock_guard lock(mutex_);
  cameras_.push_back(camera);
  return camera;
}

void FakeCameraBackend::fail_listing(bool fail) {
  std::lock_guard lock(mutex_);
  fail_listing_ = fail;
}

int FakeCameraBackend::list_count() const {
  std::lock_guard lock(mutex_);
  return list_count_;
}

std::optional<std::vector<scan::CameraDeviceInfo>> FakeCameraBackend::list_devices() {
  std::lock_guard lock(mutex_);
  ++list_count_;
  // A failed listing gives nullopt, which differs from the empty list of a backend without
  // cameras. The call is counted either way.
  if (fail_listing_)
    return std::nullopt;
  std::vector<scan::CameraDeviceInfo> devices;
  for (const auto &camera : cameras_)
    devices.push_back({camera->index(), camera->name()});
  return devices;
}

DeviceResult<std::unique_ptr<scan::CameraDevice>> FakeCameraBackend::open(uint32_t index) {
  std::shared_ptr<FakeCamera> camera;
  {
    // The backend's lock covers only the search. It is released before the camera's mutex is
    // taken, so the two are not held together here, and the copied pointer keeps the camera alive.
    std::lock_guard lock(mutex_);
    for (const auto &candidate : cameras_)
      if (candidate->index() == index) {
        camera = candidate;
        break;
      }
  }
  if (!camera)
    return velunor::unexpected(
        fmt::format("cannot open fake camera {}: No such file or directory", index));
  std::lock_guard lock(camera->mutex_);
  // Attempts with a preset failure count too, but an unknown index has returned earlier and
  // reaches no camera's counter.
  ++camera->open_count_;
  if (camera->fail_open_)
    return velunor::unexpected(*camera->fail_open_);
  // Opened in the best listed format; a camera that lists none in the size of its first frame.
  const auto best = scan::choose_best_format(camera->formats_locked());
  const uint32_t width = camera->frames_.empty() ? 64 : camera->frames_.front().width;
  const uint32_t height = camera->frames_.empty() ? 48 : camera->frames_.front().height;
  // Raised only after the failure check, so a refused open leaves no handle counted. The handle's
  // destructor lowers it again.
  ++camera->open_devices_;
  return std::unique_ptr<scan::CameraDevice>(std::make_unique<FakeCameraDevice>(
      camera, best.value_or(CameraFormat{width, height, 0, PixelFormat::Rgb24})));
}

} // namespace velunor::testing
