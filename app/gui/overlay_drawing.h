#pragma once
// Marks drawn straight into the RGB bytes of a picture: box outlines (the green boxes of the
// live Camera Scan picture, the coloured boxes of the annotated sheet) and box numbers written
// in white digits of a built-in 5×7 font on a black box. Every pixel written lies inside the
// picture.

#include <array>
#include <cstdint>

#include "scan/core/rgb_image.h"

namespace velunor::app {

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Rgb &) const = default;
};

// The digit font: for each digit 0 to 9, seven rows from the top; in each row bit 0x10 is the
// leftmost of the five columns and bit 0x01 the rightmost.
inline constexpr std::array<std::array<uint8_t, 7>, 10> kDigitGlyphs = {{
    {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}, // 0
    {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}, // 1
    {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}, // 2
    {0x0e, 0x11, 0x01, 0x06, 0x01, 0x11, 0x0e}, // 3
    {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}, // 4
    {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}, // 5
    {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}, // 6
    {0x1f, 0x01, 0x02, 0x04, 0x04, 0x04, 0x04}, // 7
    {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}, // 8
    {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}, // 9
}};

// A 3-pixel outline, drawn inward, of the box with top-left corner (x, y) spanning w + 1 columns
// and h + 1 rows. Corners are clamped to the picture, so a box reaching past the right or bottom
// edge has that side drawn on the last columns or rows.
void draw_rect_outline(scan::RgbImage &image, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                       Rgb colour);

// The decimal number n in white digits with cells of s×s pixels, centred on (cx, cy), on a black
// box with s pixels of margin (s + 1 at the right and bottom). Pushed right or down to stay
// inside the picture near the top-left corner; cut at the right and bottom edges.
void draw_number(scan::RgbImage &image, uint32_t cx, uint32_t cy, uint32_t n, uint32_t s);

// A coordinate computed in floating point as an unsigned pixel: truncated towards zero, negative
// values (and NaN) give 0, values past the range give the largest value.
uint32_t to_pixel(float value);

} // namespace velunor::app
