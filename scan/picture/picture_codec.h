#pragma once
// Decoding and encoding picture files in memory, with the codec libraries of each format
// (libpng, libjpeg-turbo, giflib, libtiff, libwebp; BMP and the portable any-maps by hand).
//
// Decoding gives 8-bit RGB: alpha is dropped (the colour kept as stored), grey is repeated in
// the three channels, 16-bit samples keep their high byte, palettes are looked up, and the
// pixels are taken as stored (an orientation tag is not applied). A GIF gives its first frame.
// The size the header announces is checked against `max_pixels` before any pixel is decoded,
// and the pixels are decoded straight into the result where the library allows it. The work
// that size does not bound is bounded too: a JPEG's scans by its pixels (jpeg_codec.h), a TIFF's
// tiles by the picture's size and its JPEG data to sequential JPEG, a GIF's frames to the first.
// The codec libraries' own messages go to the log at debug level (target
// velunor_scan::decoder).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "scan/core/rgb_image.h"
#include "scan/picture/picture_format.h"

namespace velunor::scan {

// Pictures larger than this many pixels are refused unless the caller says otherwise.
inline constexpr uint64_t kDefaultMaxPicturePixels = 120'000'000;

// The picture in `bytes`, read as `format`. The error is one sentence saying what failed:
// content of another format, a picture larger than `max_pixels`, damaged data, no memory.
Expected<RgbImage, std::string> decode_picture(std::span<const uint8_t> bytes, PictureFormat format,
                                               uint64_t max_pixels = kDefaultMaxPicturePixels);

// The picture encoded as `format` (PNG, JPEG at `jpeg_quality`, BMP, TIFF with LZW, lossless
// WebP, binary PPM; GIF is not written). The error names what failed.
Expected<std::vector<uint8_t>, std::string>
encode_picture(const RgbImage &image, PictureFormat format, int jpeg_quality = 95);

} // namespace velunor::scan
