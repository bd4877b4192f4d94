/*
 * Turns a path into an RGB picture, or into an error that carries the printable path and one
 * reason. read_picture_file loads the whole file, takes the format from the extension, reports the
 * announced size to the caller's callback and then decodes; the first step that fails ends the
 * call. The pixel bound is read from the environment on each call and serves both the callback's
 * check and the decoder.
 */
#include "scan/picture/picture_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/printable.h"
#include "common/regular_file.h"
#include "scan/picture/picture_codec.h"
#include "scan/picture/picture_format.h"

namespace velunor::scan {

namespace {

// The largest picture file read: the codec libraries take sizes as int.
constexpr uint64_t kMaxPictureFileBytes = std::numeric_limits<int>::max();

// Why the path is no picture file to read, in the words of the command line.
std::string open_failure_reason(const OpenFailure &failure) {
  if (failure.system_error != 0)
    return failure.text();
  if (failure.kind == FileKind::Folder)
    return std::system_category().message(EISDIR);
  return "Not a regular file";
}

// The whole file, or the reason why it cannot be read.
Expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path &path) {
  auto file = open_regular_file_detailed(path);
  if (!file)
    return unexpected(open_failure_reason(file.error()));
  auto bytes = file->read_all(kMaxPictureFileBytes);
  if (!bytes) {
    // The size is asked for only after a failed read, to tell a file over the limit from other
    // failures, which keep their own error.
    const auto size = file->size();
    if (size && *size > kMaxPictureFileBytes)
      return unexpected(std::string("The file is too large for a picture"));
    return unexpected(std::move(bytes).error());
  }
  return std::move(bytes).value();
}

// The first bytes, which tell the format.
std::string_view head_of(const std::vector<uint8_t> &bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), std::min<std::size_t>(bytes.size(), 64)};
}

} // namespace

uint64_t max_image_pixels_from_environment() {
  const char *value = std::getenv(kMaxImagePixelsVariable);
  if (value == nullptr || *value == '\0')
    return kDefaultMaxPicturePixels;
  uint64_t number = 0;
  for (const char *c = value; *c != '\0'; ++c) {
    // Tested before the multiplication, so that number × 10 + 9 still fits 64 bits: the largest
    // number let through is 1844674407370955160. A sign, a blank or a suffix ("120M") gives the
    // default for the whole value.
    if (*c < '0' || *c > '9' || number > (std::numeric_limits<uint64_t>::max() - 9) / 10)
      return kDefaultMaxPicturePixels;
    number = number * 10 + static_cast<uint64_t>(*c - '0');
  }
  return number > 0 ? number : kDefaultMaxPicturePixels;
}

std::string PictureFileError::message() const { return fmt::format("Cannot read image {}", file); }

Expected<RgbImage, PictureFileError> read_picture_file(const std::filesystem::path &path,
                                                       const BeforeDecode &before_decode) {
  auto fail = [&](std::string reason) {
    return unexpected(PictureFileError{printable(path.string()), std::move(reason)});
  };

  // Read before the extension is looked at, so a file that cannot be read is reported as such
  // whatever its name.
  auto bytes = read_file(path);
  if (!bytes)
    return fail(std::move(bytes).error());
  const std::string extension = path.extension().string();
  // extension() keeps the dot, which the table of extensions lacks: ".png" is looked up as "png".
  const auto format =
      picture_format_from_extension(extension.empty() ? extension : extension.substr(1));
  if (!format) {
    if (extension.empty())
      return fail("The image format could not be determined: the file name has no extension");
    return fail(fmt::format("The image format could not be determined from the extension \"{}\"",
                            printable(extension)));
  }
  const uint64_t max_pixels = max_image_pixels_from_environment();
  // A size that cannot be read or is over the bound is no error here; decode_picture still runs
  // and gives the result. The division cannot meet a zero, as announced_picture_size gives no size
  // with a zero side.
  if (before_decode && picture_content_matches(*format, head_of(*bytes)))
    if (const auto size = announced_picture_size(*bytes, *format);
        size && uint64_t{size->height} <= max_pixels / size->width)
      before_decode(*size);
  auto image = decode_picture(*bytes, *format, max_pixels);
  if (!image)
    return fail(std::move(image).error());
  return std::move(image).value();
}

} // namespace velunor::scan
