/*
 * Reads a picture through scan::read_picture_file and, when that fails, turns its error into an
 * AppError with the reason as its single cause.
 */
#include "app/cli/image_file.h"

#include <utility>

#include "scan/picture/picture_file.h"

namespace velunor::app {

Expected<scan::RgbImage, AppError> read_image_file(const std::filesystem::path &path,
                                                   const scan::BeforeDecode &before_decode) {
  auto picture = scan::read_picture_file(path, before_decode);
  if (!picture)
    return unexpected(AppError(picture.error().message(), {picture.error().reason}));
  return std::move(picture).value();
}

} // namespace velunor::app
