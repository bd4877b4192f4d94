/*
 * Saves a frame as a picture file without holding up the caller. save_photo asks for a path, and
 * once one is chosen a background task encodes the frame in memory and hands the finished bytes to
 * the atomic file writer. The extension of the chosen path decides the format. Errors travel back
 * as text to write_photo_and_log, where they end in the log.
 */
#include "app/photo_save.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/atomic_file.h"
#include "common/logging.h"
#include "common/printable.h"

namespace velunor::app {

namespace {

// "Photo.JPG" gives "jpg". The format list and the JPEG test in encode compare exactly, so both
// depend on the lower case.
std::string lower_extension(const std::filesystem::path &path) {
  std::string extension = path.extension().string();
  if (!extension.empty())
    extension.erase(0, 1); // the dot
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

bool is_writable_format(const std::string &extension) {
  static constexpr std::array<const char *, 7> kFormats = {"png", "jpg",  "jpeg", "bmp",
                                                           "tif", "tiff", "webp"};
  return std::find_if(kFormats.begin(), kFormats.end(),
                      [&](const char *format) { return extension == format; }) != kFormats.end();
}

Expected<std::vector<uchar>, std::string> encode(const scan::RgbImage &frame,
                                                 const std::string &extension) {
  // The Mat below trusts the given size, so a buffer that is too short would be read past its end.
  if (frame.empty() || frame.pixels.size() != static_cast<size_t>(frame.width) * frame.height * 3)
    return unexpected(std::string("the picture is empty or incomplete"));
  try {
    // A view on the frame's own pixels, not a copy. Mat accepts only a mutable pointer, but the
    // data is just read here.
    const cv::Mat rgb(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_8UC3,
                      const_cast<uint8_t *>(frame.pixels.data()));
    cv::Mat bgr;
    // imencode expects blue first; without the swap red and blue would change places in the file.
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<int> parameters;
    if (extension == "jpg" || extension == "jpeg")
      parameters = {cv::IMWRITE_JPEG_QUALITY, kPhotoJpegQuality};
    std::vector<uchar> bytes;
    if (!cv::imencode("." + extension, bgr, bytes, parameters))
      return unexpected("could not encode the picture as " + extension);
    return bytes;
  } catch (const cv::Exception &e) {
    return unexpected(std::string(e.what()));
  }
}

} // namespace

SaveDialogRequest photo_dialog_request() {
  return SaveDialogRequest{
      .title = "Save Photo",
      .filters = {{"PNG Image", {"png"}}, {"JPEG Image", {"jpg", "jpeg"}}},
      .default_name = "photo.png",
      .start_folder = std::nullopt,
  };
}

Expected<void, std::string> write_photo(const scan::RgbImage &frame,
                                        const std::filesystem::path &path) {
  const std::string extension = lower_extension(path);
  if (extension.empty())
    return unexpected(std::string("the file name has no extension naming an image format"));
  // The list says what this program offers, and the second test asks whether the OpenCV in use can
  // write it.
  if (!is_writable_format(extension) || !cv::haveImageWriter("photo." + extension))
    return unexpected("the image format \"" + extension + "\" is not supported");
  // Encoded completely before the file is touched, so a failed encoding leaves an existing photo
  // as it was.
  auto bytes = encode(frame, extension);
  if (!bytes)
    return unexpected(std::move(bytes).error());
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()));
}

void write_photo_and_log(const scan::RgbImage &frame, const std::filesystem::path &path) {
  auto &log = log::logger(log::kGui);
  if (auto written = write_photo(frame, path); written)
    log.info("📷 Photo saved to: {}", printable(path.string()));
  else
    log.error("Failed to save photo: {}", written.error());
}

void save_photo(scan::RgbImage frame, SaveDialog &dialog,
                const BackgroundRunner &run_in_background) {
  // The callback must be copyable to fit a std::function. Sharing the frame lets the callback and
  // the task be copied without copying the pixels, and keeps it alive until the last of them is
  // gone.
  auto shared_frame = std::make_shared<const scan::RgbImage>(std::move(frame));
  dialog.ask(photo_dialog_request(),
             [shared_frame, run_in_background](std::optional<std::filesystem::path> chosen) {
               if (!chosen)
                 return;
               run_in_background([shared_frame, path = std::move(*chosen)] {
                 write_photo_and_log(*shared_frame, path);
               });
             });
}

} // namespace velunor::app
