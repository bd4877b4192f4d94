#pragma once
// The plain road: one barcode text out of a whole picture. BarcodeDecoder::decode_image runs
// decode_image_with on the real readers; the pieces are open here for the roads built on them
// and for tests, which can hand in readers of their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scan/core/rgb_image.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/reader_backend.h"

namespace velunor::scan {

// Pictures whose shorter side is below this get a last pass on an enlarged copy.
inline constexpr uint32_t kEnlargeBelow = 400;
// White border around the enlarged copy, in pixels.
inline constexpr uint32_t kEnlargeBorder = 20;

// The strategies in order (luma, second reader, channels), each on the picture and, with
// try_rotations, on its quarter turns; then the same on the enlarged copy of a small picture.
// The first text read, or NoBarcodes. Failures of the readers count as nothing read.
ScanResult<std::string> decode_image_with(const ReaderBackend &readers,
                                          const BarcodeDecoder &decoder, const RgbImage &image);

// Grey picture: single read, then pyramid read.
std::optional<std::string> decode_luma(const ReaderBackend &readers, const BarcodeDecoder &decoder,
                                       const RgbImage &image);
// Grey picture to the second reader; the first symbol's data when it is valid UTF-8.
std::optional<std::string> decode_ean13(const ReaderBackend &readers, const RgbImage &image);
// Red, green, blue: single read, pyramid read, single read of the thresholded channel.
std::optional<std::string> decode_channels(const ReaderBackend &readers,
                                           const BarcodeDecoder &decoder, const RgbImage &image);

// ceil(400 / shorter side) held between 2 and 6; 6 for a zero side.
uint32_t enlargement_factor(uint32_t shorter_side);
// The picture resized by enlargement_factor with Lanczos-3 and set on a white canvas with a
// border of kEnlargeBorder pixels on every side.
RgbImage enlarge_with_border(const RgbImage &image);

} // namespace velunor::scan
