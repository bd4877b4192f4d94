#pragma once
// Reading a picture file for a scan. The format is the one its file name's extension names
// (PNG, JPEG, BMP, TIFF, WebP, the portable any-maps, Sun raster, Radiance HDR, PFM, JPEG 2000);
// a file whose content is not of that format is refused, as is an extension that names no
// readable format. The picture is taken as its pixels are stored: an EXIF orientation is not
// applied, so positions refer to the stored pixels.

#include <filesystem>

#include "app/app_error.h"
#include "common/expected.h"
#include "scan/rgb_image.h"

namespace velunor {

// The picture as 8-bit RGB (alpha dropped, other depths scaled to 8 bits). The error names the
// file, with the reason as its cause.
Expected<scan::RgbImage, AppError> read_image_file(const std::filesystem::path &path);

} // namespace velunor
