// WebP through libwebp: decoded straight into the result, written losslessly.

#include <webp/decode.h>
#include <webp/encode.h>

#include "scan/picture/picture_codecs.h"

namespace velunor::scan::codec {

// Decoding takes the size from the header, checks it against the pixel bound and only then
// allocates the image that libwebp fills. Encoding goes the other way through a buffer that
// libwebp allocates, which is copied into a vector and released.
Decoded decode_webp(Bytes bytes, uint64_t max_pixels) {
  int width = 0, height = 0;
  if (WebPGetInfo(bytes.data(), bytes.size(), &width, &height) == 0)
    return unexpected(std::string());
  if (auto refusal =
          size_refusal(static_cast<uint64_t>(width), static_cast<uint64_t>(height), max_pixels))
    return unexpected(std::move(*refusal));
  RgbImage image(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  // The buffer's size is passed along with the row stride of three bytes a pixel, so libwebp fails
  // rather than write past the end.
  if (WebPDecodeRGBInto(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(),
                        width * 3) == nullptr)
    return unexpected(std::string());
  return image;
}

Encoded encode_webp(const RgbImage &image) {
  uint8_t *output = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(image.pixels.data(), static_cast<int>(image.width),
                                                 static_cast<int>(image.height),
                                                 static_cast<int>(image.width) * 3, &output);
  // The buffer is libwebp's and must go back through WebPFree, also if the copy below throws; a
  // null one is accepted.
  struct Free {
    uint8_t *buffer;
    ~Free() { WebPFree(buffer); }
  } free_output{output};
  if (size == 0)
    return unexpected(std::string("the WebP encoder failed (at most 16383 pixels a side)"));
  return std::vector<uint8_t>(output, output + size);
}

} // namespace velunor::scan::codec
