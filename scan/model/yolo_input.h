#pragma once
// The detector's input: the picture fitted into a 480 × 480 canvas with black borders
// ("letterbox"), its contrast raised, normalised into three float planes R, G, B.

#include <cstdint>
#include <vector>

#include "scan/core/rgb_image.h"

namespace velunor::scan {

inline constexpr uint32_t kDetectorSide = 480;
inline constexpr int kContrastRaise = 15;

// Where a W × H picture lands in the canvas.
struct Letterbox {
  float scale = 0;    // min(480 / W, 480 / H) in 32-bit float; infinite for a 0 × 0 picture
  uint32_t width = 0; // scaled size, rounded (halves away from zero)
  uint32_t height = 0;
  uint32_t left = 0; // (480 - width) / 2: an odd spare column goes to the right border
  uint32_t top = 0;  // (480 - height) / 2: an odd spare row goes to the bottom border
  bool operator==(const Letterbox &) const = default;
};

Letterbox letterbox(uint32_t width, uint32_t height);

// One channel value with the contrast raised by 15: ((v/255 - 0.5) * 1.3225 + 0.5) * 255,
// clamped to 0..255 and truncated, in 32-bit float.
uint8_t raise_contrast(uint8_t value);

// The network input for `image` placed as `box` says: 1 × 3 × 480 × 480 floats, planes R, G, B,
// each value (v / 255 - mean) / deviation with the ImageNet means and deviations.
std::vector<float> prepare_input(const RgbImage &image, const Letterbox &box);

} // namespace velunor::scan
