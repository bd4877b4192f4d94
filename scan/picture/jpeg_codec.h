#pragma once
// The one JPEG decoder, for picture files (through decode_picture) and for the JPEG frames of a
// camera, over libjpeg-turbo's TurboJPEG interface.
//
// The header is read first, so that a caller can check the size it announces (a camera frame
// against its stream's size) before any pixel is decoded. The size is checked against the pixel
// bound when the header is read, the pixels are decoded straight into the result, at most 500
// scans are decoded, and libjpeg-turbo's messages go to the log at debug level (target
// velunor_scan::decoder). As every codec of this library, the decoder reports damaged data as
// "" (the caller words it); other errors come as full sentences.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/expected.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

class JpegDecoder {
public:
  // Reads the header of the JPEG data in `bytes`, which must outlive the decoder. Fails when
  // the data is damaged or the header announces more than `max_pixels`.
  static Expected<JpegDecoder, std::string> open(std::span<const uint8_t> bytes,
                                                 uint64_t max_pixels);

  // The size the header announces.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  // The pixels as RGB (CMYK turned into RGB). Data that ends early still gives the picture,
  // grey where data is missing. A progressive picture of more than 500 scans is refused with a
  // sentence that says so.
  Expected<RgbImage, std::string> decode();

private:
  struct HandleDeleter {
    void operator()(void *handle) const;
  };

  JpegDecoder() = default;

  std::unique_ptr<void, HandleDeleter> handle_;
  std::span<const uint8_t> bytes_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool cmyk_ = false;
};

} // namespace velunor::scan
