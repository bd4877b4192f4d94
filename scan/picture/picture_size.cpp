/*
 * Finds the width and height a picture's header announces, without decoding its pixels. JPEG and
 * WebP headers are read through their decoders' own header functions, the other formats by fixed
 * offsets, a tag directory or a short text parser. The hand-written readers check the data's
 * length before they touch a field. Each result passes through sized, and a header that cannot be
 * read gives no size rather than an error.
 */
#include "scan/picture/picture_size.h"

#include <cctype>
#include <limits>

#include <webp/decode.h>

#include "scan/picture/jpeg_codec.h"

namespace velunor::scan {

namespace {

using Bytes = std::span<const uint8_t>;

// Goes from the last byte to the first: 40 01 (hex) becomes 0x01, then 0x0140 = 320. The caller
// must have checked that at + size lies within the data, and size may be at most 4, as more bytes
// would shift the first ones out.
uint32_t little_endian(Bytes b, std::size_t at, std::size_t size) {
  uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;)
    value = value << 8 | b[at + i];
  return value;
}

uint32_t big_endian(Bytes b, std::size_t at, std::size_t size) {
  uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value = value << 8 | b[at + i];
  return value;
}

// Takes 64-bit values so that a number too large for 32 bits is refused here instead of being cut
// short by the casts. Callers may divide by either side of the result, as neither is zero.
std::optional<PictureSize> sized(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0 || width > std::numeric_limits<uint32_t>::max() ||
      height > std::numeric_limits<uint32_t>::max())
    return std::nullopt;
  return PictureSize{static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
}

// PNG: the header chunk comes first, after the 8-byte signature.
std::optional<PictureSize> png_size(Bytes b) {
  // The chunk's name stands at 12, after the signature and a 4-byte length; width and height
  // follow at 16 and 20, which ends at byte 24.
  if (b.size() < 24 || b[12] != 'I' || b[13] != 'H' || b[14] != 'D' || b[15] != 'R')
    return std::nullopt;
  return sized(big_endian(b, 16, 4), big_endian(b, 20, 4));
}

// GIF: the logical screen (the first frame may reach beyond it; the decoder takes that in).
std::optional<PictureSize> gif_size(Bytes b) {
  if (b.size() < 10)
    return std::nullopt;
  return sized(little_endian(b, 6, 2), little_endian(b, 8, 2));
}

// BMP: the info header after the 14-byte file header; a negative height is a top-down picture.
std::optional<PictureSize> bmp_size(Bytes b) {
  if (b.size() < 26)
    return std::nullopt;
  const uint32_t info_size = little_endian(b, 14, 4);
  // The 12-byte info header holds 16-bit sides, unlike the 32-bit ones read below.
  if (info_size == 12)
    return sized(little_endian(b, 18, 2), little_endian(b, 20, 2));
  const auto width = static_cast<int32_t>(little_endian(b, 18, 4));
  const auto height = static_cast<int32_t>(little_endian(b, 22, 4));
  // The smallest int32_t has no positive counterpart, so it is refused before the height is
  // negated.
  if (info_size < 40 || width <= 0 || height == std::numeric_limits<int32_t>::min())
    return std::nullopt;
  return sized(static_cast<uint64_t>(width), static_cast<uint64_t>(height < 0 ? -height : height));
}

// TIFF: the width and length tags of the first directory.
std::optional<PictureSize> tiff_size(Bytes b) {
  if (b.size() < 8)
    return std::nullopt;
  const bool little = b[0] == 'I';
  auto number = [&](std::size_t at, std::size_t size) {
    return little ? little_endian(b, at, size) : big_endian(b, at, size);
  };
  const uint64_t directory = number(4, 4);
  if (directory + 2 > b.size())
    return std::nullopt;
  const uint32_t entries = number(directory, 2);
  uint64_t width = 0, height = 0;
  for (uint32_t i = 0; i < entries; ++i) {
    // Entries of 12 bytes follow the 2-byte count: with the directory at 8, the second entry is at
    // 8 + 2 + 12 = 22. The sum is formed in 64 bits, so a large directory offset cannot wrap past
    // the check.
    const uint64_t at = directory + 2 + 12 * uint64_t{i};
    if (at + 12 > b.size())
      return std::nullopt;
    const uint32_t tag = number(at, 2), type = number(at + 2, 2);
    // A 16-bit value (type 3) fills only the first two bytes of the 4-byte field, so reading all
    // four would give a wrong number in big-endian files. Other types count as 0, which sized
    // refuses.
    const uint32_t value = type == 3 ? number(at + 8, 2) : type == 4 ? number(at + 8, 4) : 0;
    if (tag == 256)
      width = value;
    else if (tag == 257)
      height = value;
  }
  return sized(width, height);
}

// The portable any-maps: "P1".."P6", then the width and the height in decimal, between blanks
// and comments.
std::optional<PictureSize> pnm_size(Bytes b) {
  std::size_t at = 2;
  auto number = [&]() -> std::optional<uint64_t> {
    while (at < b.size() && (std::isspace(b[at]) || b[at] == '#')) {
      if (b[at] == '#')
        while (at < b.size() && b[at] != '\n' && b[at] != '\r')
          ++at;
      else
        ++at;
    }
    if (at >= b.size() || !std::isdigit(b[at]))
      return std::nullopt;
    uint64_t value = 0;
    // Stops taking digits once the value is past 32 bits, so it cannot overflow 64. The digits
    // left over would be read as the next number, but sized refuses the oversized one anyway.
    while (at < b.size() && std::isdigit(b[at]) && value <= std::numeric_limits<uint32_t>::max())
      value = value * 10 + (b[at++] - '0');
    return value;
  };
  // Each call moves `at` forward, so the width must be read before the height.
  const auto width = number();
  const auto height = number();
  if (!width || !height)
    return std::nullopt;
  return sized(*width, *height);
}

} // namespace

std::optional<PictureSize> announced_picture_size(Bytes bytes, PictureFormat format) {
  switch (format) {
  case PictureFormat::Jpeg: {
    // Opened without a pixel bound, since this function only reports the size; read_picture_file
    // compares it with the bound itself.
    auto decoder = JpegDecoder::open(bytes, std::numeric_limits<uint64_t>::max());
    if (!decoder)
      return std::nullopt;
    return sized(decoder->width(), decoder->height());
  }
  case PictureFormat::Png:
    return png_size(bytes);
  case PictureFormat::Gif:
    return gif_size(bytes);
  case PictureFormat::Bmp:
    return bmp_size(bytes);
  case PictureFormat::Tiff:
    return tiff_size(bytes);
  case PictureFormat::WebP: {
    int width = 0, height = 0;
    if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0 || width <= 0 || height <= 0)
      return std::nullopt;
    return sized(static_cast<uint64_t>(width), static_cast<uint64_t>(height));
  }
  case PictureFormat::Pnm:
    return pnm_size(bytes);
  }
  return std::nullopt;
}

} // namespace velunor::scan
