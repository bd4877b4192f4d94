#include "scan/read/crop_saving.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/printable.h"
#include "scan/picture/picture_codec.h"

namespace velunor::scan {

std::string failed_crop_file_name(std::chrono::system_clock::time_point time, uint32_t x,
                                  uint32_t y) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  auto seconds = floor<std::chrono::seconds>(since_epoch);
  const auto nanos = duration_cast<nanoseconds>(since_epoch - seconds).count();
  const std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &utc);
  return fmt::format("failed_crop_{}_{:09}_{}_{}.png", stamp, nanos, x, y);
}

namespace {

// Writes the picture as PNG, replacing a file of that name; an error text on failure, empty on
// success.
std::string write_png(const std::filesystem::path &path, const RgbImage &cut) {
  auto png = encode_picture(cut, PictureFormat::Png);
  if (!png)
    return png.error();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0)
    return std::strerror(errno);
  std::size_t written = 0;
  while (written < png->size()) {
    const ssize_t n = ::write(fd, png->data() + written, png->size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const std::string error = n < 0 ? std::strerror(errno) : "nothing could be written";
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0)
    return std::strerror(errno);
  return {};
}

} // namespace

void save_failed_crop(const std::filesystem::path &folder, const RgbImage &cut, uint32_t x,
                      uint32_t y) {
  auto &log = log::logger(log::kDecoder);
  try {
    const std::filesystem::path path =
        folder / failed_crop_file_name(std::chrono::system_clock::now(), x, y);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      log.error("Failed to create save_failed directory: {}", printable(ec.message()));
      return;
    }
    const std::string error = write_png(path, cut);
    if (error.empty())
      log.info("Saved failed crop to {}", printable(path.string()));
    else
      log.error("Failed to save crop to {}: {}", printable(path.string()), printable(error));
  } catch (const std::exception &e) { // allocation of the path
    log.error("Failed to save crop: {}", printable(e.what()));
  }
}

} // namespace velunor::scan
