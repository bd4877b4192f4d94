#pragma once
// A picture file for the command line: scan::read_picture_file (scan/picture/picture_file.h),
// with its error as the program's error.

#include <filesystem>

#include "app/core/app_error.h"
#include "common/expected.h"
#include "scan/core/rgb_image.h"
#include "scan/picture/picture_file.h"

namespace velunor::app {

// The picture as 8-bit RGB; the error names the file, with the reason as its cause.
// `before_decode` as in scan::read_picture_file.
Expected<scan::RgbImage, AppError> read_image_file(const std::filesystem::path &path,
                                                   const scan::BeforeDecode &before_decode = {});

} // namespace velunor::app
