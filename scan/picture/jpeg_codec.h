#pragma once
// The one JPEG decoder, for picture files (through decode_picture) and for the JPEG frames of a
// camera, over libjpeg-turbo's libjpeg interface.
//
// The header is read first, so that a caller can check the size it announces (a camera frame
// against its stream's size) before any pixel is decoded. The size is checked against the pixel
// bound when the header is read, and the pixels are decoded straight into the result. The work
// of a file of many scans (progressive JPEG) is bounded by its scans times its pixels: each scan
// is decoded over the whole picture, so 500 scans of a 120-megapixel picture would take minutes.
// libjpeg-turbo's messages go to the log at debug level (target velunor_scan::decoder). As every
// codec of this library, the decoder reports damaged data as "" (the caller words it); other
// errors come as full sentences.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/expected.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

// The most scans decoded of any JPEG, whatever its size: libjpeg-turbo's own limit for files
// from outside.
inline constexpr int kMaxJpegScans = 500;
// The scans always decoded, whatever the size: the progressions encoders write for colour and
// grey fit (libjpeg's own has 10 scans for colour, 6 for grey).
inline constexpr int kMinJpegScans = 12;
// The scans decoded times the picture's pixels, at most: the floor's scans at 120 megapixels.
// Scans of the densest data decode at about 300 million pixels a second on a desktop machine
// (ordinary ones several times faster), so that this is 5 s at worst. libjpeg's CMYK
// progression (18 scans) fits up to 80 megapixels.
inline constexpr uint64_t kMaxJpegScanPixels = uint64_t{kMinJpegScans} * 120'000'000;

// The most scans decoded of a picture of `pixels`: `max_scan_pixels` / `pixels`, within
// kMinJpegScans and kMaxJpegScans.
int max_jpeg_scans(uint64_t pixels, uint64_t max_scan_pixels = kMaxJpegScanPixels);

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
  // grey where data is missing. A file of more scans than max_jpeg_scans(pixels,
  // max_scan_pixels) is refused with a sentence that says so, as soon as the first scan too many
  // begins.
  Expected<RgbImage, std::string> decode(uint64_t max_scan_pixels = kMaxJpegScanPixels);

private:
  struct Session;
  struct SessionDeleter {
    void operator()(Session *session) const;
  };

  JpegDecoder() = default;

  std::unique_ptr<Session, SessionDeleter> session_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool cmyk_ = false;
};

} // namespace velunor::scan
