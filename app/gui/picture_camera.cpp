#include "app/gui/picture_camera.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "app/cli/image_file.h"
#include "common/logging.h"
#include "common/printable.h"

namespace velunor::app {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct PictureSource {
  std::vector<scan::RgbImage> pictures;
  std::chrono::milliseconds turn;
  Clock::time_point epoch = Clock::now();

  const scan::RgbImage &current() const {
    if (pictures.size() == 1 || turn.count() <= 0)
      return pictures.front();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - epoch);
    return pictures[static_cast<size_t>(elapsed / turn) % pictures.size()];
  }
};

class PictureDevice final : public scan::CameraDevice {
public:
  explicit PictureDevice(std::shared_ptr<const PictureSource> source)
      : source_(std::move(source)), format_{source_->pictures.front().width,
                                            source_->pictures.front().height, 30,
                                            scan::PixelFormat::Rgb24} {}

  scan::DeviceResult<std::vector<scan::CameraFormat>> formats() override {
    return std::vector<scan::CameraFormat>{format_};
  }
  scan::DeviceResult<void> set_format(const scan::CameraFormat &format) override {
    if (format != format_)
      return unexpected(std::string("format not offered by the picture camera"));
    return {};
  }
  scan::CameraFormat current_format() const override { return format_; }
  scan::DeviceResult<void> start() override {
    std::lock_guard hold(mutex_);
    streaming_ = true;
    return {};
  }
  scan::DeviceResult<void> stop() override {
    std::lock_guard hold(mutex_);
    streaming_ = false;
    return {};
  }
  scan::DeviceResult<scan::RawFrame> grab() override {
    {
      std::lock_guard hold(mutex_);
      if (!streaming_)
        return unexpected(std::string("the picture camera is not streaming"));
    }
    const scan::RgbImage &picture = source_->current();
    return scan::RawFrame{scan::PixelFormat::Rgb24, picture.width, picture.height, 0,
                          picture.pixels};
  }

private:
  std::shared_ptr<const PictureSource> source_;
  scan::CameraFormat format_;
  std::mutex mutex_;
  bool streaming_ = false;
};

class PictureBackend final : public scan::CameraBackend {
public:
  explicit PictureBackend(std::shared_ptr<const PictureSource> source)
      : source_(std::move(source)) {}

  std::optional<std::vector<scan::CameraDeviceInfo>> list_devices() override {
    return std::vector<scan::CameraDeviceInfo>{{0, kPictureCameraName}};
  }
  scan::DeviceResult<std::unique_ptr<scan::CameraDevice>> open(uint32_t index) override {
    if (index != 0)
      return unexpected("no picture camera with index " + std::to_string(index));
    return std::unique_ptr<scan::CameraDevice>(std::make_unique<PictureDevice>(source_));
  }

private:
  std::shared_ptr<const PictureSource> source_;
};

} // namespace

Expected<std::vector<scan::RgbImage>, AppError> load_camera_pictures(const fs::path &source) {
  std::error_code ec;
  std::vector<fs::path> files;
  if (fs::is_directory(source, ec)) {
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec))
        files.push_back(it->path());
    if (ec)
      return unexpected(
          AppError("cannot read the picture camera's folder " + source.string(), {ec.message()}));
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(source);
  }

  std::vector<scan::RgbImage> pictures;
  std::vector<std::string> problems;
  for (const fs::path &file : files) {
    auto picture = read_image_file(file);
    if (picture && !picture->empty())
      pictures.push_back(std::move(*picture));
    else if (!picture)
      problems.push_back(picture.error().message);
  }
  if (pictures.empty())
    return unexpected(
        AppError("no picture for the picture camera in " + source.string(), std::move(problems)));
  return pictures;
}

std::shared_ptr<scan::CameraBackend>
make_picture_camera_backend(std::vector<scan::RgbImage> pictures, std::chrono::milliseconds turn) {
  auto source = std::make_shared<PictureSource>();
  source->pictures = std::move(pictures);
  source->turn = turn;
  return std::make_shared<PictureBackend>(std::move(source));
}

Expected<void, AppError> install_picture_camera_from_environment() {
  const char *value = std::getenv(kFakeCameraVariable);
  if (value == nullptr || *value == '\0')
    return {};
  auto pictures = load_camera_pictures(value);
  if (!pictures)
    return unexpected(std::move(pictures).error());
  log::logger(log::kGui).info("📷 Picture camera: {} picture(s) from {}", pictures->size(),
                              printable(value));
  scan::set_camera_backend(make_picture_camera_backend(std::move(*pictures)));
  return {};
}

} // namespace velunor::app
