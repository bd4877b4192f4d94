/*
 * Turns a picture into the detector's float input in two steps. letterbox() works out the scale,
 * the rounded size and the borders. prepare_input() takes that result together with the same
 * picture, resizes, raises the contrast, pastes onto a black canvas and splits it into three
 * planes. It does not recompute the box, so a box made for another picture size would distort the
 * image. The contrast and normalising tables are built once, on first use, and shared by later
 * calls.
 */
#include "scan/model/yolo_input.h"

#include <algorithm>
#include <array>
#include <limits>

#include "scan/core/image_ops.h"
#include "scan/core/saturating.h"

namespace velunor::scan {

namespace {

constexpr std::array<float, 3> kMean = {0.485f, 0.456f, 0.406f};
constexpr std::array<float, 3> kDeviation = {0.229f, 0.224f, 0.225f};

// Infinity for an empty side lets std::min in letterbox() pick the other side's scale.
float side_scale(uint32_t side) {
  if (side == 0)
    return std::numeric_limits<float>::infinity();
  return static_cast<float>(kDetectorSide) / static_cast<float>(side);
}

// The normalised value of every byte, per channel.
struct NormalisedTable {
  std::array<std::array<float, 256>, 3> value{};
  NormalisedTable() {
    for (size_t c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v)
        value[c][v] = (static_cast<float>(v) / 255.0f - kMean[c]) / kDeviation[c];
  }
};

struct ContrastTable {
  std::array<uint8_t, 256> value{};
  ContrastTable() {
    const float factor = (100.0f + static_cast<float>(kContrastRaise)) / 100.0f;
    const float k = factor * factor;
    for (int v = 0; v < 256; ++v) {
      // 100 becomes (100 - 127.5) * 1.3225 + 127.5 = 91.13, stored as 91; 20 falls below zero and
      // is clamped before the cast, which is undefined for values out of range.
      const float raised = ((static_cast<float>(v) / 255.0f - 0.5f) * k + 0.5f) * 255.0f;
      value[v] = static_cast<uint8_t>(std::clamp(raised, 0.0f, 255.0f));
    }
  }
};

const ContrastTable &contrast_table() {
  static const ContrastTable table;
  return table;
}

} // namespace

Letterbox letterbox(uint32_t width, uint32_t height) {
  Letterbox box;
  box.scale = std::min(side_scale(width), side_scale(height));
  // 0 × infinity is not a number, which gives 0.
  box.width = round_u32(static_cast<float>(width) * box.scale);
  box.height = round_u32(static_cast<float>(height) * box.scale);
  // 960 × 300 gives scale 0.5, size 480 × 150, left 0 and top 165.
  box.left = box.width < kDetectorSide ? (kDetectorSide - box.width) / 2 : 0;
  box.top = box.height < kDetectorSide ? (kDetectorSide - box.height) / 2 : 0;
  return box;
}

uint8_t raise_contrast(uint8_t value) { return contrast_table().value[value]; }

std::vector<float> prepare_input(const RgbImage &image, const Letterbox &box) {
  RgbImage canvas(kDetectorSide, kDetectorSide, 0);
  if (!image.empty() && box.width > 0 && box.height > 0) {
    RgbImage scaled = (box.width == image.width && box.height == image.height)
                          ? image
                          : resize(image, box.width, box.height, ResizeFilter::Triangle);
    const auto &contrast = contrast_table().value;
    for (uint8_t &v : scaled.pixels)
      v = contrast[v];
    paste(canvas, scaled, box.left, box.top);
  }

  static const NormalisedTable table;
  constexpr size_t plane = static_cast<size_t>(kDetectorSide) * kDetectorSide;
  std::vector<float> input(3 * plane);
  const uint8_t *px = canvas.pixels.data();
  // Interleaved bytes become planes of 230400 values: pixel i goes to i, 230400 + i and 460800 +
  // i.
  for (size_t i = 0; i < plane; ++i, px += 3) {
    input[i] = table.value[0][px[0]];
    input[plane + i] = table.value[1][px[1]];
    input[2 * plane + i] = table.value[2][px[2]];
  }
  return input;
}

} // namespace velunor::scan
