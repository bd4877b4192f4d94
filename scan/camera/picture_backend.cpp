/*
 * Serves pictures held in memory as if they came from a camera. The factory moves them into one
 * PictureSource, which the backend shares with each device it opens, so devices opened at
 * different times follow the same clock. A device has to be started before grab() delivers, and
 * the picture a frame shows depends on the time passed, not on how many frames were taken.
 */
#include "scan/camera/picture_backend.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velunor::scan {

namespace {

using Clock = std::chrono::steady_clock;

struct PictureSource {
  std::vector<RgbImage> pictures;
  std::chrono::milliseconds turn;
  Clock::time_point epoch = Clock::now();

  const RgbImage &current() const {
    // A turn of zero or less also ends here, which keeps the division below from dividing by zero.
    if (pictures.size() == 1 || turn.count() <= 0)
      return pictures.front();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch);
    // With three pictures and a turn of 3000 ms, 10000 ms after the epoch gives 10000 / 3000 = 3,
    // and 3 % 3 = 0 shows the first picture again.
    return pictures[static_cast<size_t>(elapsed / turn) % pictures.size()];
  }
};

class PictureDevice final : public CameraDevice {
public:
  explicit PictureDevice(std::shared_ptr<const PictureSource> source)
      : source_(std::move(source)), format_{source_->pictures.front().width,
                                            source_->pictures.front().height, 30,
                                            PixelFormat::Rgb24} {}

  DeviceResult<std::vector<CameraFormat>> formats() override {
    return std::vector<CameraFormat>{format_};
  }
  DeviceResult<void> set_format(const CameraFormat &format) override {
    if (format != format_)
      return unexpected(std::string("format not offered by the picture camera"));
    return {};
  }
  CameraFormat current_format() const override { return format_; }
  DeviceResult<void> start() override {
    std::lock_guard hold(mutex_);
    streaming_ = true;
    return {};
  }
  DeviceResult<void> stop() override {
    std::lock_guard hold(mutex_);
    streaming_ = false;
    return {};
  }
  DeviceResult<RawFrame> grab() override {
    {
      // The lock guards only the flag; the source is const here and is read after the lock is
      // released.
      std::lock_guard hold(mutex_);
      if (!streaming_)
        return unexpected(std::string("the picture camera is not streaming"));
    }
    const RgbImage &picture = source_->current();
    // The size is that of the picture shown now, and the stride of 0 marks its rows as packed.
    return RawFrame{PixelFormat::Rgb24, picture.width, picture.height, 0, picture.pixels};
  }

private:
  std::shared_ptr<const PictureSource> source_;
  CameraFormat format_;
  std::mutex mutex_;
  bool streaming_ = false;
};

class PictureBackend final : public CameraBackend {
public:
  explicit PictureBackend(std::shared_ptr<const PictureSource> source)
      : source_(std::move(source)) {}

  std::optional<std::vector<CameraDeviceInfo>> list_devices() override {
    return std::vector<CameraDeviceInfo>{{0, kPictureCameraName}};
  }
  DeviceResult<std::unique_ptr<CameraDevice>> open(uint32_t index) override {
    if (index != 0)
      return unexpected("no picture camera with index " + std::to_string(index));
    return std::unique_ptr<CameraDevice>(std::make_unique<PictureDevice>(source_));
  }

private:
  std::shared_ptr<const PictureSource> source_;
};

} // namespace

std::shared_ptr<CameraBackend> make_picture_camera_backend(std::vector<RgbImage> pictures,
                                                           std::chrono::milliseconds turn) {
  auto source = std::make_shared<PictureSource>();
  source->pictures = std::move(pictures);
  source->turn = turn;
  return std::make_shared<PictureBackend>(std::move(source));
}

} // namespace velunor::scan
