#pragma once
// Reading a picture file. The format is the one its file name's extension names (PNG, JPEG,
// BMP, GIF, TIFF, WebP, the portable any-maps); a file whose content is not of that format is
// refused, as is an extension that names no readable format. The picture is taken as its
// pixels are stored: an EXIF orientation is not applied, so positions refer to the stored
// pixels. Only a regular file is read, and it is opened without blocking
// (common/regular_file.h: a FIFO is refused, not waited on). A picture whose header announces
// more pixels than the bound is refused before it is decoded: 120 megapixels, or the number that
// VELUNOR_MAX_IMAGE_PIXELS holds.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/expected.h"
#include "scan/core/rgb_image.h"
#include "scan/picture/picture_size.h"

namespace velunor::scan {

inline constexpr const char *kMaxImagePixelsVariable = "VELUNOR_MAX_IMAGE_PIXELS";

// The bound on a picture's pixels: VELUNOR_MAX_IMAGE_PIXELS when it holds a positive decimal
// number, else 120 000 000.
uint64_t max_image_pixels_from_environment();

// A picture file that was not read: the file's name as shown (printable) and the reason, one
// sentence such as "Is a directory", "Not a regular file" or "The file content is not a PNG
// image".
struct PictureFileError {
  std::string file;
  std::string reason;

  // "Cannot read image {file}".
  std::string message() const;
};

// Called with the size the file's header announces (scan/picture/picture_size.h), before the
// pixels are decoded.
using BeforeDecode = std::function<void(const PictureSize &)>;

// The picture as 8-bit RGB (alpha dropped, other depths scaled to 8 bits). `before_decode`, when
// given, is called once the header's size is read and within the pixel bound; not when the
// header cannot be read without decoding.
Expected<RgbImage, PictureFileError> read_picture_file(const std::filesystem::path &path,
                                                       const BeforeDecode &before_decode = {});

} // namespace velunor::scan
