/*
 * Saves a captured frame to a file the user picks, in the format its extension names. save_photo
 * opens the dialog, and its callback passes the chosen path to a background task that encodes,
 * writes and logs. Failures travel up as text in Expected and end as one log line.
 */
#include "app/gui/photo_save.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <vector>

#include "common/atomic_file.h"
#include "common/logging.h"
#include "common/printable.h"
#include "scan/picture/picture_codec.h"

namespace velunor::app {

namespace {

// Only the last suffix counts: "a.b.PNG" gives "png", while "photo", "photo." and ".png" give an
// empty string. The unsigned char parameter matters because std::tolower is undefined for negative
// char values other than EOF.
std::string lower_extension(const std::filesystem::path &path) {
  std::string extension = path.extension().string();
  if (!extension.empty())
    extension.erase(0, 1); // the dot
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

// The formats a photo is written in, by extension: PNG, JPEG, BMP, TIFF, WebP.
std::optional<scan::PictureFormat> writable_format(const std::string &extension) {
  static constexpr std::array<const char *, 7> kExtensions = {"png", "jpg",  "jpeg", "bmp",
                                                              "tif", "tiff", "webp"};
  // Only extensions in this list get as far as picture_format_from_extension. The comparison is
  // exact, so the caller must pass lower case without the dot.
  if (std::find_if(kExtensions.begin(), kExtensions.end(),
                   [&](const char *known) { return extension == known; }) == kExtensions.end())
    return std::nullopt;
  return scan::picture_format_from_extension(extension);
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
  const auto format = writable_format(extension);
  if (!format)
    return unexpected("the image format \"" + extension + "\" is not supported");
  // The whole picture is encoded in memory before the path is touched, so a failed encoding leaves
  // a file already there as it was.
  auto bytes = scan::encode_picture(frame, *format, kPhotoJpegQuality);
  if (!bytes)
    return unexpected(std::move(bytes).error());
  // The view only borrows the encoded bytes, which stay alive in this function until the write
  // returns.
  return write_file_atomically(
      path, std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()));
}

void write_photo_and_log(const scan::RgbImage &frame, const std::filesystem::path &path) {
  auto &log = log::logger(log::kGui);
  if (auto written = write_photo(frame, path); written)
    log.info("📷 Photo saved to: {}", printable(path.string()));
  else
    log.error("Failed to save photo: {}", printable(written.error()));
}

void save_photo(scan::RgbImage frame, SaveDialog &dialog,
                const BackgroundRunner &run_in_background) {
  // The callback and the background task share this one frame, so handing it on copies a pointer
  // rather than the pixels, and the frame lives until its last holder is gone. The dialog itself
  // is used only for the ask call and is not captured.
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
