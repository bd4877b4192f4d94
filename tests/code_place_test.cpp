// Where a code lies from the second reader's points: a column of points, points on part of a
// turned code, and a close-up code longer than the picture's usual size are each widened to the
// whole code; points spread over two codes are left as they are.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/check/bar_fit.h"
#include "scan/check/bar_judgement.h"
#include "scan/check/code_place.h"
#include "scan/core/image_ops.h"
#include "support/barcode_images.h"

namespace vt = velunor::testing;
using velunor::scan::GrayImage;
using velunor::scan::PointF;
using velunor::scan::SymbolQuad;

namespace {

const std::string kText = "8470009417598";

// The code drawn at `module` pixels a module, its bars 40 modules high with a quiet zone of ten
// modules, the top of its first bar at (x, y) of a canvas of the given size.
struct Drawn {
  GrayImage grey;
  float start = 0, end = 0, top = 0, bottom = 0; // the bars, in pixels
};

Drawn drawn(uint32_t width, uint32_t height, uint32_t module, uint32_t x, uint32_t y) {
  auto canvas = vt::blank_canvas(width, height);
  const auto code = vt::render_ean13(kText, {.module = module, .quiet = 10, .height = 40});
  vt::place(canvas, code, int64_t{x} - 10 * int64_t{module}, int64_t{y} - 10 * int64_t{module});
  Drawn d;
  d.grey = velunor::scan::to_luma(canvas);
  d.start = static_cast<float>(x), d.end = static_cast<float>(x + 95 * module);
  d.top = static_cast<float>(y), d.bottom = static_cast<float>(y + 40 * module);
  return d;
}

// The ends along the code of a place found for it.
std::pair<float, float> ends_of(const SymbolQuad &q) {
  return {std::min(q[0].x, q[1].x), std::max(q[0].x, q[1].x)};
}

TEST(CodeExtent, PointsInOneColumnAreWidenedToTheWholeCode) {
  const Drawn d = drawn(500, 260, 2, 64, 30);
  const float x = (d.start + d.end) / 2 + 7, y = (d.top + d.bottom) / 2;
  const std::vector<PointF> column = {{x, y - 20}, {x + 1, y - 20}, {x + 1, y + 20}, {x, y + 20}};
  const SymbolQuad whole = velunor::scan::bars_of_scan_points(d.grey, column);
  const auto [left, right] = ends_of(whole);
  EXPECT_NEAR(left, d.start, 4.0f);
  EXPECT_NEAR(right, d.end, 4.0f);
  const auto fit = velunor::scan::fit_ean13_bars(d.grey, whole, kText);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(velunor::scan::judge_bars(*fit), velunor::scan::Opinion::Agrees);
}

// The second reader often gives the ends of its scan lines over part of the code only (here
// from its middle to its end, on a few rows).
TEST(CodeExtent, ScanLineEndsOverHalfTheCodeAreWidenedToTheWholeCode) {
  const Drawn d = drawn(500, 260, 2, 64, 30);
  const float middle = (d.start + d.end) / 2, y = (d.top + d.bottom) / 2;
  std::vector<PointF> points;
  for (float dy : {-6.0f, -3.0f, 0.0f, 3.0f})
    points.push_back({middle, y + dy}), points.push_back({d.end, y + dy});
  const auto [left, right] = ends_of(velunor::scan::bars_of_scan_points(d.grey, points));
  EXPECT_NEAR(left, d.start, 4.0f);
  EXPECT_NEAR(right, d.end, 4.0f);
}

// A close-up of a phone photo: a code 2,660 pixels long, its points in one column near its
// middle. Its ends lie farther from the points than any fixed reach of the search would go.
TEST(CodeExtent, ACloseUpCodeIsFoundWhole) {
  const Drawn d = drawn(3200, 1700, 28, 270, 290);
  const float x = (d.start + d.end) / 2 + 40, y = (d.top + d.bottom) / 2;
  const std::vector<PointF> column = {{x, y - 200}, {x, y + 200}};
  const auto [left, right] = ends_of(velunor::scan::bars_of_scan_points(d.grey, column));
  EXPECT_NEAR(left, d.start, 30.0f);
  EXPECT_NEAR(right, d.end, 30.0f);
}

// Points of two codes side by side (a sheet): no one code holds them all, so they are kept as
// the place they make.
TEST(CodeExtent, PointsOverTwoCodesAreNotNarrowedToOne) {
  auto canvas = vt::blank_canvas(900, 200);
  const auto code = vt::render_ean13(kText, {.module = 2, .quiet = 10, .height = 30});
  vt::place(canvas, code, 20, 40);
  vt::place(canvas, code, 20 + code.width + 30, 40);
  const GrayImage grey = velunor::scan::to_luma(canvas);
  // The middles of the two codes, halfway up their bars.
  const float first = 20 + 20 + 95, second = 20 + code.width + 30 + 20 + 95, y = 40 + 20 + 30;
  const std::vector<PointF> points = {{first, y}, {second, y}, {first, y + 4}, {second, y + 4}};
  const auto [left, right] = ends_of(velunor::scan::bars_of_scan_points(grey, points));
  EXPECT_LE(left, first + 1);
  EXPECT_GE(right, second - 1);
}

} // namespace
