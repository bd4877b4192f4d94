#pragma once
// Pixel operations shared by the decoding roads and the detector.

#include <cstdint>
#include <functional>

#include "scan/core/rgb_image.h"

namespace velunor::scan {

// Luminance with the Rec. 709 weights (0.2126 R + 0.7152 G + 0.0722 B), rounded.
GrayImage to_luma(const RgbImage &image);

// Lossless clockwise quarter turns of the whole picture.
RgbImage rotate90(const RgbImage &image);
RgbImage rotate180(const RgbImage &image);
RgbImage rotate270(const RgbImage &image);

enum class ResizeFilter { Nearest, Triangle, Lanczos3 };
// Separable resampling to exactly width × height. Triangle and Lanczos-3 widen their support by
// max(1, source/destination) when shrinking. A zero-area source or target gives an empty image.
RgbImage resize(const RgbImage &image, uint32_t width, uint32_t height, ResizeFilter filter);
GrayImage resize(const GrayImage &image, uint32_t width, uint32_t height, ResizeFilter filter);

// The sub-picture [x, x+width) × [y, y+height), clipped to the picture.
RgbImage crop(const RgbImage &image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// Copies `src` onto `dst` with its top-left corner at (x, y); what falls outside is dropped.
void paste(RgbImage &dst, const RgbImage &src, int64_t x, int64_t y);

// One channel (0 red, 1 green, 2 blue) of every pixel, row by row; empty for a malformed picture
// or another channel.
GrayImage extract_channel(const RgbImage &image, uint32_t channel);
// 255 where the byte is above 64, 0 elsewhere.
GrayImage threshold_channel(const GrayImage &channel);
// What a picture of one byte per pixel made from an RGB picture holds: each pixel's luminance
// (to_luma), one channel (extract_channel), or one channel thresholded (threshold_channel of it).
struct PlaneOf {
  enum class Kind : uint8_t { Luma, Channel, ThresholdedChannel };
  Kind kind = Kind::Luma;
  uint32_t channel = 0; // 0 red, 1 green, 2 blue; not used by Luma
  friend bool operator==(const PlaneOf &, const PlaneOf &) = default;
};
// That byte of every pixel of the picture turned clockwise by `quarters` quarter turns (0 to 3),
// made in one pass without a turned colour copy: the same bytes as to_luma, extract_channel or
// threshold_channel of rotate90, rotate180 or rotate270 of the picture, a third of its size.
// Empty for a malformed picture, a channel above 2 or more than three quarters.
//
// `bands`, when given, is called once with the picture's number of rows and the filling of the
// rows [first, end): it must fill every row once, in bands that may be filled at the same time
// (on a pool); otherwise the rows are filled one after the other.
using RowFill = std::function<void(uint32_t first, uint32_t end)>;
using RowBands = std::function<void(uint32_t rows, const RowFill &fill)>;
GrayImage turned_plane(const RgbImage &image, PlaneOf plane, uint32_t quarters,
                       const RowBands &bands = {});
// The black-and-white copy read when a cut-out gives nothing: a pixel whose r + g + b is 387 or
// more becomes white, any other black.
RgbImage black_and_white(const RgbImage &image);

// The sub-picture [x, x+width) × [y, y+height) of a grey picture, clipped to it.
GrayImage crop(const GrayImage &image, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// Light and dark swapped: every byte b becomes 255 - b.
GrayImage invert(const GrayImage &image);
// A copy a third as wide and a third as high (rounded down), each pixel the mean of a 3×3 block.
GrayImage reduce_three_to_one(const GrayImage &image);

} // namespace velunor::scan
