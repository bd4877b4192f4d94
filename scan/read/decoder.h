#pragma once
// The plain road: one barcode text out of a whole picture. BarcodeDecoder::decode_image runs
// decode_image_with on the real readers; the strategies are open here for tests and tools, which
// can hand in readers of their own.
//
// The road's words, each with one meaning in decoder.*, ordered_attempts.*, attempt_protocol.h,
// plain_pictures.* and reader_backend.*:
// - read: one call of one reader (reader_backend.h): a single read or a pyramid read of the
//   multi-format reader, or a read of the second reader (EAN-13 alone), on one one-byte picture.
// - pass: one run of a reader's library over one buffer inside a read: the picture as it is, then
//   inverted; each layer of the pyramid.
// - strategy: one way of preparing the picture and reading it, a fixed list of reads: luminance
//   (single, then pyramid read of the grey picture), EAN-13 alone (the second reader on the grey
//   picture), channels (of red, green and blue each: single and pyramid read, single read of the
//   thresholded channel).
// - turn: a clockwise quarter turn of the picture (0 to 3; `quarters`).
// - attempt: one read of one strategy on one turn of the picture or of its enlarged copy, in its
//   place in the road's order: the numbered unit that the ordered run starts, gates and counts
//   (ordered_attempts.h). An attempt's outcome counts when its place in the order comes.
// - one-byte picture (a plane in the code): the grey picture, a channel or a thresholded channel
//   of a turn of the picture or of its enlarged copy (plain_pictures.h).
// - check: the read check's confirmation of an EAN-13 read (scan/check/read_check.h); verdict:
//   its outcome, which the readers of one scan keep. Only verdicts are kept; an attempt's outcome
//   counts.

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
// The most pixels of the enlarged copy, border included. Every strategy reads the copy as it
// reads the picture, so a copy weighs on the scan as a picture of its size: on a strip of
// 16 × 50,000 pixels, six times a side made a copy of 40 megapixels that took 565 MB, and of
// 1,000,000 × 16 pixels one of 816 megapixels. Within this bound the reads of the copy take well
// under a second and 100 MB together; the copies of ordinary small pictures (838 × 1,104 pixels
// for a 399 × 532 photo) keep their enlargement.
inline constexpr uint64_t kEnlargedMaxPixels = 2'000'000;

// The strategies in order (luminance, EAN-13 alone, channels), each on the picture and, with
// try_rotations, on its turns; then on each turn of the enlarged copy of a small picture
// (copy_enlargement) every strategy. The first text read, or NoBarcodes. An attempt that fails
// counts as nothing read.
ScanResult<std::string> decode_image_with(const ReaderBackend &readers,
                                          const BarcodeDecoder &decoder, const RgbImage &image);

// One strategy by itself on the unturned picture, its reads one after the other (an exception
// in one counts as nothing read by it). Luminance: single read, then pyramid read.
std::optional<std::string> decode_luma(const ReaderBackend &readers, const BarcodeDecoder &decoder,
                                       const RgbImage &image);
// EAN-13 alone: the grey picture to the second reader; the first symbol's data when it is valid
// UTF-8.
std::optional<std::string> decode_ean13(const ReaderBackend &readers, const RgbImage &image);
// Channels: of red, green, blue each single read, pyramid read, single read of the thresholded
// channel.
std::optional<std::string> decode_channels(const ReaderBackend &readers,
                                           const BarcodeDecoder &decoder, const RgbImage &image);

// ceil(400 / shorter side) held between 2 and 6; 6 for a zero side.
uint32_t enlargement_factor(uint32_t shorter_side);
// The factor by which the plain road enlarges a picture of `width` × `height`: 0 (no enlarged
// copy) when its shorter side is at least kEnlargeBelow; else enlargement_factor of that side,
// lowered as far as needed for the copy, border included, to stay within kEnlargedMaxPixels, and
// 0 when not even twice the picture does.
uint32_t copy_enlargement(uint32_t width, uint32_t height);
// The pixels of the enlarged copy of a `width` × `height` picture, border included; 0 when the
// road makes none.
uint64_t enlarged_copy_pixels(uint32_t width, uint32_t height);
// The picture resized by copy_enlargement with Lanczos-3 and set on a white canvas with a
// border of kEnlargeBorder pixels on every side. Only for a picture that copy_enlargement
// enlarges.
RgbImage enlarge_with_border(const RgbImage &image);

} // namespace velunor::scan
