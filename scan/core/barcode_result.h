#pragma once
// The records a read gives: the code's format, its box in picture pixels and the decoded text.
// Shared by the readers and the localisation model, which gives boxes without text.

#include <cstdint>
#include <optional>
#include <string>

namespace velunor::scan {

enum class BarcodeFormat { Ean13, DataMatrix, Code128 };

// A pixel box: left column, top row, width, height.
struct PixelBox {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PixelBox &) const = default;
};

struct BarcodeResult {
  std::string text;           // empty for a localised box that no reader decoded
  std::optional<float> angle; // radians, atan2(dy, dx) of the first two result points
  std::optional<PixelBox> position;
  bool operator==(const BarcodeResult &) const = default;
};

} // namespace velunor::scan
