/*
 * Saves a cut-out as a PNG and reports the outcome through the log alone, since save_failed_crop
 * returns nothing to its caller. It builds the path from the current time and the x and y, creates
 * the folder, then calls write_png. That helper turns exceptions into an error text, where an
 * empty text means success.
 */
#include "scan/crop_saving.h"

#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/logging.h"

namespace velunor::scan {

std::string failed_crop_file_name(std::chrono::system_clock::time_point time, uint32_t x,
                                  uint32_t y) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  // Rounding down, not towards zero, keeps the remainder in 0 to 999999999 even before 1970: -0.25
  // s splits into second -1 and 750000000 ns. A time 1.5 s after the epoch gives
  // 19700101_000001_500000000.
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

// Writes the picture as PNG; an error text on failure, empty on success.
std::string write_png(const std::filesystem::path &path, const RgbImage &cut) {
  if (cut.empty())
    return "the cut-out is empty";
  try {
    // The matrix borrows the pixels without copying and expects rows of width * 3 bytes with no
    // padding. The const_cast holds because cvtColor only reads this matrix and writes into a
    // separate one.
    const cv::Mat rgb(static_cast<int>(cut.height), static_cast<int>(cut.width), CV_8UC3,
                      const_cast<uint8_t *>(cut.pixels.data()));
    cv::Mat bgr; // the image writer takes blue, green, red
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    if (!cv::imwrite(path.string(), bgr))
      return "the PNG writer could not write the file";
    return {};
  } catch (const cv::Exception &e) {
    return e.err;
  } catch (const std::exception &e) {
    return e.what();
  }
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
      log.error("Failed to create save_failed directory: {}", ec.message());
      return;
    }
    const std::string error = write_png(path, cut);
    if (error.empty())
      log.info("Saved failed crop to {}", path.string());
    else
      log.error("Failed to save crop to {}: {}", path.string(), error);
  } catch (const std::exception &e) { // allocation of the path
    log.error("Failed to save crop: {}", e.what());
  }
}

} // namespace velunor::scan
