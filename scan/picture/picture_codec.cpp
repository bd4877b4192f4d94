/*
 * Checks pictures and passes them on to the codec of their format. decode_picture compares the
 * first bytes with the requested format, hands the data and the pixel bound to that format's
 * decoder, and words the errors that come back empty. encode_picture makes sure the pixel buffer
 * is whole before it picks an encoder. Both turn a failed allocation into an error value. The
 * helpers in the codec namespace hold the size check and the logging of library messages.
 */
#include "scan/picture/picture_codec.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/printable.h"
#include "scan/picture/picture_codecs.h"

namespace velunor::scan {

namespace codec {

std::optional<std::string> size_refusal(uint64_t width, uint64_t height, uint64_t max_pixels) {
  if (width == 0 || height == 0)
    return fmt::format("The picture has no pixels ({}×{})", width, height);
  // The zero test has to come first, as this one divides by the width. Rounding down loses
  // nothing: with 120,000,000 pixels allowed and a width of 7,000 the quotient is 17,142, which
  // makes 119,994,000 pixels, and one more row would make 120,001,000.
  if (height > max_pixels / width) // width × height > max_pixels, without overflow
    return fmt::format("The picture is {}×{} pixels, more than the {} pixels allowed", width,
                       height, max_pixels);
  return std::nullopt;
}

void log_library_message(std::string_view library, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.remove_suffix(1);
  log::logger(log::kDecoder).debug("{}: {}", library, printable(message));
}

} // namespace codec

Expected<RgbImage, std::string> decode_picture(std::span<const uint8_t> bytes, PictureFormat format,
                                               uint64_t max_pixels) {
  const std::string_view name = picture_format_name(format);
  const std::string_view head(reinterpret_cast<const char *>(bytes.data()),
                              std::min<std::size_t>(bytes.size(), 64));
  if (!picture_content_matches(format, head))
    return unexpected(fmt::format("The file content is not a {} image", name));
  try {
    codec::Decoded decoded = [&] {
      switch (format) {
      case PictureFormat::Png:
        return codec::decode_png(bytes, max_pixels);
      case PictureFormat::Jpeg:
        return codec::decode_jpeg(bytes, max_pixels);
      case PictureFormat::Bmp:
        return codec::decode_bmp(bytes, max_pixels);
      case PictureFormat::Gif:
        return codec::decode_gif(bytes, max_pixels);
      case PictureFormat::Tiff:
        return codec::decode_tiff(bytes, max_pixels);
      case PictureFormat::WebP:
        return codec::decode_webp(bytes, max_pixels);
      case PictureFormat::Pnm:
        return codec::decode_pnm(bytes, max_pixels);
      }
      // A value outside the enum does not get this far: picture_content_matches answers false for
      // it.
      return codec::Decoded(unexpected(std::string()));
    }();
    if (!decoded && decoded.error().empty())
      return unexpected(fmt::format("The {} image data could not be decoded", name));
    return decoded;
  } catch (const std::bad_alloc &) {
    return unexpected(fmt::format("Not enough memory to decode the {} image", name));
  }
}

Expected<std::vector<uint8_t>, std::string> encode_picture(const RgbImage &image,
                                                           PictureFormat format, int jpeg_quality) {
  // A 4×2 picture must hold 4 × 2 × 3 = 24 bytes. The cast comes first so that the product is
  // formed in std::size_t.
  if (image.empty() ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3)
    return unexpected(std::string("the picture is empty or incomplete"));
  try {
    switch (format) {
    case PictureFormat::Png:
      return codec::encode_png(image);
    case PictureFormat::Jpeg:
      return codec::encode_jpeg(image, jpeg_quality);
    case PictureFormat::Bmp:
      return codec::encode_bmp(image);
    case PictureFormat::Tiff:
      return codec::encode_tiff(image);
    case PictureFormat::WebP:
      return codec::encode_webp(image);
    case PictureFormat::Pnm:
      return codec::encode_pnm(image);
    // Leaves the switch for the sentence after the try block, as a value outside the enum does.
    case PictureFormat::Gif:
      break;
    }
  } catch (const std::bad_alloc &) {
    return unexpected(std::string("not enough memory to encode the picture"));
  }
  return unexpected(fmt::format("{} pictures are not written", picture_format_name(format)));
}

} // namespace velunor::scan
