#pragma once
// The codecs behind decode_picture and encode_picture, one file each. A decoder refuses a
// picture over `max_pixels` before decoding it and reports damaged data as "" (the caller
// words it); other errors come as full sentences.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan::codec {

using Bytes = std::span<const uint8_t>;
using Decoded = Expected<RgbImage, std::string>;
using Encoded = Expected<std::vector<uint8_t>, std::string>;

// The error of a picture whose header announces more than `max_pixels`; none when it fits.
std::optional<std::string> size_refusal(uint64_t width, uint64_t height, uint64_t max_pixels);
// A message of a codec library, logged at debug level.
void log_library_message(std::string_view library, std::string_view message);

Decoded decode_png(Bytes bytes, uint64_t max_pixels);
Decoded decode_jpeg(Bytes bytes, uint64_t max_pixels);
Decoded decode_bmp(Bytes bytes, uint64_t max_pixels);
Decoded decode_gif(Bytes bytes, uint64_t max_pixels);
Decoded decode_tiff(Bytes bytes, uint64_t max_pixels);
Decoded decode_webp(Bytes bytes, uint64_t max_pixels);
Decoded decode_pnm(Bytes bytes, uint64_t max_pixels);

Encoded encode_png(const RgbImage &image);
Encoded encode_jpeg(const RgbImage &image, int quality);
Encoded encode_bmp(const RgbImage &image);
Encoded encode_tiff(const RgbImage &image);
Encoded encode_webp(const RgbImage &image);
Encoded encode_pnm(const RgbImage &image);

} // namespace velunor::scan::codec
