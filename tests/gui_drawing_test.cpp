// Box outlines and box numbers drawn into pictures: exact pixels, clamping at the edges, the
// digit font.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "app/gui/overlay_drawing.h"

using velunor::app::draw_number;
using velunor::app::draw_rect_outline;
using velunor::app::kDigitGlyphs;
using velunor::app::Rgb;
using velunor::app::to_pixel;
using velunor::scan::RgbImage;

namespace {

constexpr Rgb kRed{255, 0, 0};

Rgb at(const RgbImage &image, uint32_t x, uint32_t y) {
  const uint8_t *p = image.pixel(x, y);
  return {p[0], p[1], p[2]};
}

// The pixels that differ from the background grey.
std::set<std::pair<uint32_t, uint32_t>> changed(const RgbImage &image, uint8_t background) {
  std::set<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      if (at(image, x, y) != Rgb{background, background, background})
        out.insert({x, y});
  return out;
}

std::set<std::pair<uint32_t, uint32_t>> rect(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  std::set<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t y = y0; y <= y1; ++y)
    for (uint32_t x = x0; x <= x1; ++x)
      out.insert({x, y});
  return out;
}

void add(std::set<std::pair<uint32_t, uint32_t>> &to,
         const std::set<std::pair<uint32_t, uint32_t>> &more) {
  to.insert(more.begin(), more.end());
}

} // namespace

TEST(RectOutline, ThreePixelBandsInsideTheBox) {
  RgbImage image(1024, 768, 100);
  draw_rect_outline(image, 10, 20, 100, 50, kRed);
  std::set<std::pair<uint32_t, uint32_t>> expected;
  add(expected, rect(10, 20, 110, 22));
  add(expected, rect(10, 68, 110, 70));
  add(expected, rect(10, 20, 12, 70));
  add(expected, rect(108, 20, 110, 70));
  EXPECT_EQ(changed(image, 100), expected);
  EXPECT_EQ(at(image, 10, 20), kRed);
  EXPECT_EQ(at(image, 110, 70), kRed);
}

TEST(RectOutline, EmptyBoxPaintsFivePixels) {
  RgbImage image(50, 40, 100);
  draw_rect_outline(image, 7, 9, 0, 0, kRed);
  EXPECT_EQ(changed(image, 100),
            (std::set<std::pair<uint32_t, uint32_t>>{{7, 9}, {7, 10}, {7, 11}, {8, 9}, {9, 9}}));

  RgbImage corner(50, 40, 100);
  draw_rect_outline(corner, 49, 39, 0, 0, kRed);
  EXPECT_EQ(changed(corner, 100), (std::set<std::pair<uint32_t, uint32_t>>{{49, 39}}));
}

TEST(RectOutline, BoxPastTheRightEdgeGetsItsSideOnTheLastColumns) {
  RgbImage image(100, 60, 100);
  draw_rect_outline(image, 80, 10, 50, 20, kRed);
  std::set<std::pair<uint32_t, uint32_t>> expected;
  add(expected, rect(80, 10, 99, 12));
  add(expected, rect(80, 28, 99, 30));
  add(expected, rect(80, 10, 82, 30));
  add(expected, rect(97, 10, 99, 30));
  EXPECT_EQ(changed(image, 100), expected);
}

TEST(RectOutline, BoxBeyondTheWidthCollapsesToTheLastColumn) {
  RgbImage image(100, 60, 100);
  draw_rect_outline(image, 150, 10, 20, 20, kRed);
  EXPECT_EQ(changed(image, 100), rect(99, 10, 99, 30));
}

TEST(RectOutline, SmallBoxPaintsItsNearBandsPastTheFarEdge) {
  RgbImage image(40, 40, 100);
  draw_rect_outline(image, 5, 5, 1, 1, kRed);
  // Columns 5..6 and rows 5..6 span the box; the near bands reach two pixels from its corner.
  std::set<std::pair<uint32_t, uint32_t>> expected;
  add(expected, rect(5, 5, 6, 7));
  add(expected, rect(5, 5, 7, 6));
  EXPECT_EQ(changed(image, 100), expected);
}

TEST(RectOutline, WrappingBoxDrawsOnlyItsNearSides) {
  RgbImage image(64, 64, 100);
  // x + w wraps around to 4, left of x: no horizontal bands and no far vertical band.
  draw_rect_outline(image, 10, 10, 0xFFFFFFFAu, 20, kRed);
  EXPECT_EQ(changed(image, 100), rect(10, 10, 12, 30));

  RgbImage other(64, 64, 100);
  draw_rect_outline(other, 10, 10, 5, 0xFFFFFFFAu, kRed);
  EXPECT_EQ(changed(other, 100), rect(10, 10, 15, 12));
}

TEST(NumberGlyphs, MatchTheFiveBySevenFont) {
  // Spot checks of the table: the top row of 7, the middle of 3, the bottom of 2, the 4's bar.
  EXPECT_EQ(kDigitGlyphs[7][0], 0x1f);
  EXPECT_EQ(kDigitGlyphs[3][3], 0x06);
  EXPECT_EQ(kDigitGlyphs[2][6], 0x1f);
  EXPECT_EQ(kDigitGlyphs[4][4], 0x1f);
  EXPECT_EQ(kDigitGlyphs[9][3], 0x0f);
}

TEST(Number, SevenAtScaleThreeFillsItsBoxAndCells) {
  RgbImage image(300, 300, 100);
  draw_number(image, 100, 100, 7, 3);
  // Black box: columns 90..111, rows 87..114; cells: columns 93..107, rows 90..110.
  const auto touched = changed(image, 100);
  EXPECT_EQ(touched, rect(90, 87, 111, 114));
  for (uint32_t r = 0; r < 7; ++r)
    for (uint32_t c = 0; c < 5; ++c) {
      const bool lit = (kDigitGlyphs[7][r] & (0x10 >> c)) != 0;
      const Rgb want = lit ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
      for (uint32_t dy = 0; dy < 3; ++dy)
        for (uint32_t dx = 0; dx < 3; ++dx)
          ASSERT_EQ(at(image, 93 + 3 * c + dx, 90 + 3 * r + dy), want) << r << "," << c;
    }
  // Margins: s at the left and top, s + 1 at the right and bottom, all black.
  EXPECT_EQ(at(image, 90, 87), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(image, 111, 114), (Rgb{0, 0, 0}));
  EXPECT_EQ(at(image, 108, 111), (Rgb{0, 0, 0}));
}

TEST(Number, TwoDigitsSitSixCellsApart) {
  RgbImage image(300, 300, 100);
  draw_number(image, 150, 150, 12, 4);
  // o = 44: text from column 128; the 2 starts 24 pixels right of the 1, at column 152.
  const uint32_t left = 150 - 22, top = 150 - 14;
  // The 1's top row lights only its middle column; the 2's bottom row lights all five.
  EXPECT_EQ(at(image, left + 8, top), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(image, left, top), (Rgb{0, 0, 0}));
  for (uint32_t x = left + 24; x < left + 24 + 20; ++x)
    EXPECT_EQ(at(image, x, top + 6 * 4), (Rgb{255, 255, 255})) << x;
  // The space between the digits stays black.
  for (uint32_t x = left + 20; x < left + 24; ++x)
    EXPECT_EQ(at(image, x, top + 6 * 4), (Rgb{0, 0, 0})) << x;
  EXPECT_EQ(changed(image, 100), rect(150 - 4 - 22, 150 - 4 - 14, 150 + 4 + 22, 150 + 4 + 14));
}

TEST(Number, ZeroIsOneDigit) {
  RgbImage image(100, 100, 100);
  draw_number(image, 50, 50, 0, 3);
  EXPECT_EQ(changed(image, 100), rect(50 - 3 - 7, 50 - 3 - 10, 50 + 3 + 8, 50 + 3 + 11));
}

TEST(Number, NearTheCornerStartsAtZeroAndIsCutAtTheEdges) {
  RgbImage image(60, 40, 100);
  draw_number(image, 2, 2, 8, 3);
  // Left and top bounds stop at 0; the digits start at column 0 and row 0.
  EXPECT_EQ(at(image, 0, 0), (Rgb{0, 0, 0}));       // 8's top row: 0x0e, column 0 dark
  EXPECT_EQ(at(image, 3, 0), (Rgb{255, 255, 255})); // column 1 lit
  const auto touched_corner = changed(image, 100);
  for (const auto &pixel : rect(0, 0, 2 + 3 + 8, 2 + 3 + 11))
    EXPECT_TRUE(touched_corner.contains(pixel));
  // Pushed right, the digit reaches past its box: lit cells there, the rest untouched.
  EXPECT_EQ(at(image, 14, 3), (Rgb{255, 255, 255}));
  EXPECT_EQ(at(image, 14, 0), (Rgb{100, 100, 100}));

  RgbImage edge(60, 40, 100);
  draw_number(edge, 58, 38, 5, 3);
  const auto touched = changed(edge, 100);
  for (const auto &[x, y] : touched)
    EXPECT_TRUE(x < 60 && y < 40);
  EXPECT_EQ(touched, rect(58 - 3 - 7, 38 - 3 - 10, 59, 39));
}

TEST(ToPixel, TruncatesAndSaturates) {
  EXPECT_EQ(to_pixel(12.9f), 12u);
  EXPECT_EQ(to_pixel(-3.5f), 0u);
  EXPECT_EQ(to_pixel(0.0f), 0u);
  EXPECT_EQ(to_pixel(5e9f), 0xFFFFFFFFu);
  EXPECT_EQ(to_pixel(std::numeric_limits<float>::quiet_NaN()), 0u);
}
