#pragma once
// The size a picture file's header announces, read without decoding a pixel: for a caller that
// prepares for the picture before it is decoded (the command line sizes its heap to it).

#include <cstdint>
#include <optional>
#include <span>

#include "scan/picture/picture_format.h"

namespace velunor::scan {

struct PictureSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The width and height the header of `bytes`, a file of `format`, announces; none when the
// header cannot be read. Not a check of the file: the decoder reads the header again and
// refuses what it must (damaged data, a picture over the pixel bound).
std::optional<PictureSize> announced_picture_size(std::span<const uint8_t> bytes,
                                                  PictureFormat format);

} // namespace velunor::scan
