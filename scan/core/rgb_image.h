#pragma once
// An 8-bit RGB picture: width × height pixels, three bytes each (R, G, B), row by row, no padding.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velunor::scan {

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels; // width * height * 3 bytes

  RgbImage() = default;
  RgbImage(uint32_t w, uint32_t h, uint8_t fill = 0)
      : width(w), height(h), pixels(static_cast<size_t>(w) * h * 3, fill) {}
  RgbImage(uint32_t w, uint32_t h, std::vector<uint8_t> data)
      : width(w), height(h), pixels(std::move(data)) {}

  bool empty() const noexcept { return width == 0 || height == 0; }
  uint8_t *pixel(uint32_t x, uint32_t y) {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
  const uint8_t *pixel(uint32_t x, uint32_t y) const {
    return pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
  }
};

// One byte per pixel (luminance or a single channel), row by row.
struct GrayImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  GrayImage() = default;
  GrayImage(uint32_t w, uint32_t h, uint8_t fill = 0)
      : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
  bool empty() const noexcept { return width == 0 || height == 0; }
};

} // namespace velunor::scan
