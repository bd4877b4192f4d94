/*
 * Paints box outlines and box numbers straight into the RGB bytes of an image. Both drawing
 * functions leave an empty image alone, work out clamped ranges, and send each pixel through put,
 * which drops whatever still falls outside. The outline works in 32-bit unsigned coordinates,
 * where the far corner may wrap; the number works in signed 64-bit ones, so that positions left of
 * or above the picture stay negative and can be clamped to 0.
 */
#include "app/gui/overlay_drawing.h"

#include <algorithm>
#include <string>

#include "scan/core/saturating.h"

namespace velunor::app {

namespace {

// The coordinates are 64-bit so that a sum such as y0 + 2 is compared without wrapping. The bounds
// check has to come before the narrowing casts, which would otherwise fold a large value back into
// the picture.
void put(scan::RgbImage &image, uint64_t x, uint64_t y, Rgb colour) {
  if (x >= image.width || y >= image.height)
    return;
  uint8_t *p = image.pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  p[0] = colour.r;
  p[1] = colour.g;
  p[2] = colour.b;
}

} // namespace

void draw_rect_outline(scan::RgbImage &image, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       Rgb colour) {
  // Has to precede the subtractions below, since a width or height of 0 would wrap to the largest
  // value.
  if (image.empty())
    return;
  const uint32_t last_x = image.width - 1;
  const uint32_t last_y = image.height - 1;
  // The far corner is a 32-bit sum: a box that wraps around ends before it begins and loses
  // the sides that need its far corner.
  const uint32_t x_end = x + w;
  const uint32_t y_end = y + h;
  const uint32_t x0 = std::min(x, last_x);
  const uint32_t x1 = std::min(x_end, last_x);
  const uint32_t y0 = std::min(y, last_y);
  const uint32_t y1 = std::min(y_end, last_y);

  // Paints row or column `far` and the two before it, down to `near`; `far` itself only when
  // the box does not wrap on that axis.
  const auto far_lines = [](uint32_t far, uint32_t near, bool far_exists, auto &&paint) {
    // With near 10 and far 30 this paints 30, 29 and 28. With far 11 it paints 11 and 10 and
    // stops, as 9 lies before near. The test far >= back keeps the unsigned subtraction from
    // wrapping when far is 0 or 1.
    if (far_exists)
      paint(far);
    for (uint32_t back = 1; back <= 2; ++back)
      if (far >= back && far - back >= near)
        paint(far - back);
  };

  // The top and bottom sides need a valid column range, so a box that wraps in x loses both; its
  // left side is still drawn by the second block. For example, x = 5 with w = 4294967295 gives
  // x_end = 4, which is less than x0.
  if (x_end >= x0) {
    for (uint32_t col = x0; col <= x1; ++col) {
      const auto paint = [&](uint64_t row) { put(image, col, row, colour); };
      // Near the bottom edge y0 + k can pass the last row; put discards those pixels.
      for (uint64_t k = 0; k < 3; ++k)
        paint(uint64_t{y0} + k);
      far_lines(y1, y0, y_end >= y0, paint);
    }
  }
  if (y_end >= y0) {
    for (uint32_t row = y0; row <= y1; ++row) {
      const auto paint = [&](uint64_t col) { put(image, col, row, colour); };
      for (uint64_t k = 0; k < 3; ++k)
        paint(uint64_t{x0} + k);
      far_lines(x1, x0, x_end >= x0, paint);
    }
  }
}

void draw_number(scan::RgbImage &image, uint32_t cx, uint32_t cy, uint32_t n, uint32_t s) {
  if (image.empty())
    return;
  const std::string digits = std::to_string(n);
  const int64_t d = static_cast<int64_t>(digits.size());
  const int64_t cell = s;
  // Each digit takes five cells plus a gap, except after the last. Two digits at s = 3 are 33
  // pixels wide and 21 high, split into 16 + 17 and 10 + 11. The black box then runs from cx - 19
  // to cx + 20, both included, so 40 pixels.
  const int64_t text_width = cell * (6 * d - 1);
  const int64_t text_height = 7 * cell;
  const int64_t half_w_floor = text_width / 2, half_w_ceil = text_width - half_w_floor;
  const int64_t half_h_floor = text_height / 2, half_h_ceil = text_height - half_h_floor;
  const int64_t last_x = int64_t{image.width} - 1;
  const int64_t last_y = int64_t{image.height} - 1;

  // The black box.
  const int64_t left = std::max<int64_t>(0, int64_t{cx} - cell - half_w_floor);
  const int64_t right = std::min(last_x, int64_t{cx} + cell + half_w_ceil);
  const int64_t top = std::max<int64_t>(0, int64_t{cy} - cell - half_h_floor);
  const int64_t bottom = std::min(last_y, int64_t{cy} + cell + half_h_ceil);
  if (right >= left) {
    for (int64_t row = top; row <= bottom; ++row)
      for (int64_t col = left; col <= right; ++col)
        put(image, static_cast<uint64_t>(col), static_cast<uint64_t>(row), Rgb{0, 0, 0});
  }

  // The digits, each five cells wide with one cell between them.
  const int64_t text_left = std::max<int64_t>(0, int64_t{cx} - half_w_floor);
  const int64_t text_top = std::max<int64_t>(0, int64_t{cy} - half_h_floor);
  const Rgb white{255, 255, 255};
  for (int64_t k = 0; k < d; ++k) {
    const auto &glyph = kDigitGlyphs[static_cast<size_t>(digits[static_cast<size_t>(k)] - '0')];
    const int64_t digit_left = text_left + 6 * cell * k;
    for (int64_t r = 0; r < 7; ++r) {
      for (int64_t c = 0; c < 5; ++c) {
        // The mask moves from the leftmost column to the right as c grows: the top row of 1 is
        // 0x04, which lights only c = 2.
        if ((glyph[static_cast<size_t>(r)] & (0x10 >> c)) == 0)
          continue;
        const int64_t x0 = digit_left + cell * c;
        const int64_t y0 = text_top + cell * r;
        for (int64_t y = y0; y < y0 + cell && y <= last_y; ++y)
          for (int64_t x = x0; x < x0 + cell && x <= last_x; ++x)
            put(image, static_cast<uint64_t>(x), static_cast<uint64_t>(y), white);
      }
    }
  }
}

uint32_t to_pixel(float value) { return scan::saturate_u32(value); }

} // namespace velunor::app
