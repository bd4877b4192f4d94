/*
 * Loads still pictures from a file or folder and installs them as the camera backend when an
 * environment variable names a source. The backend is replaced only after at least one picture has
 * loaded, so a failure leaves the current one in place.
 */
#include "app/gui/picture_camera.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/logging.h"
#include "common/printable.h"
#include "scan/picture/picture_file.h"

namespace velunor::app {

namespace fs = std::filesystem;

Expected<std::vector<scan::RgbImage>, AppError> load_camera_pictures(const fs::path &source) {
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing path is not a directory either, so it is treated as a single file and its read error
  // ends up among the problems.
  if (fs::is_directory(source, ec)) {
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec))
        files.push_back(it->path());
    // An iteration error ends the loop above and discards the files found so far.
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
    auto picture = scan::read_picture_file(file);
    if (picture && !picture->empty())
      pictures.push_back(std::move(*picture));
    else if (!picture)
      problems.push_back(picture.error().message());
  }
  // Problems are reported only when nothing loaded: two good files and one broken one give two
  // pictures and no message about the third.
  if (pictures.empty())
    return unexpected(
        AppError("no picture for the picture camera in " + source.string(), std::move(problems)));
  return pictures;
}

Expected<void, AppError> install_picture_camera_from_environment() {
  const char *value = std::getenv(kFakeCameraVariable);
  if (value == nullptr || *value == '\0')
    return {};
  auto pictures = load_camera_pictures(value);
  if (!pictures)
    return unexpected(std::move(pictures).error());
  // Logged before the move below, while the vector still holds its pictures to count.
  log::logger(log::kGui).info("📷 Picture camera: {} picture(s) from {}", pictures->size(),
                              printable(value));
  scan::set_camera_backend(scan::make_picture_camera_backend(std::move(*pictures)));
  return {};
}

} // namespace velunor::app
