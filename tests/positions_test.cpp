// All barcodes of a picture with their positions: box and angle rules, the second reader's
// additions, duplicates of one code, whole sheets.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "scan/barcode_decoder.h"
#include "scan/box_geometry.h"
#include "scan/image_ops.h"
#include "scan/multiple_read.h"
#include "scan/region_finder.h"
#include "support/barcode_images.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;
using velunor::scan::BarcodeDecoder;
using velunor::scan::BarcodeFormat;
using velunor::scan::BarcodeResult;
using velunor::scan::PixelBox;
using velunor::scan::PointF;
using velunor::scan::RgbImage;

namespace {

struct Centre {
  double x, y;
};

Centre centre(const PixelBox &b) { return {b.x + b.width / 2.0, b.y + b.height / 2.0}; }

// How many results carry `text` with a box centred within `tolerance` pixels of `where`.
int results_at(const std::vector<BarcodeResult> &results, const std::string &text, Centre where,
               double tolerance = 16.0) {
  int n = 0;
  for (const auto &r : results)
    if (r.text == text && r.position && r.position->width > 0) {
      const Centre c = centre(*r.position);
      if (std::abs(c.x - where.x) <= tolerance && std::abs(c.y - where.y) <= tolerance)
        ++n;
    }
  return n;
}

int count_text(const std::vector<BarcodeResult> &results, const std::string &text) {
  int n = 0;
  for (const auto &r : results)
    n += r.text == text;
  return n;
}

struct Placed {
  std::string text;
  PixelBox box;
};

Placed put(RgbImage &canvas, const RgbImage &code, uint32_t x, uint32_t y, std::string text) {
  vt::place(canvas, code, x, y);
  return {std::move(text), {x, y, code.width, code.height}};
}

} // namespace

// ---- Box and angle rules --------------------------------------------------------------------

struct BoxCase {
  const char *name;
  std::vector<PointF> points;
  uint32_t width, height;
  PixelBox expected;
};

class PointsBox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(PointsBox, FollowsMarginAndMinimumRules) {
  const BoxCase &c = GetParam();
  EXPECT_EQ(velunor::scan::points_box(c.points, c.width, c.height), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PointsBox,
    ::testing::Values(
        // 90..410 across; the 20-pixel band 290..310 grows to 200 from 290 - 90.
        BoxCase{"middle", {{100, 300}, {400, 300}}, 640, 480, {90, 200, 320, 200}},
        // Near the top the widening stops at row 0: the box is not centred on the code.
        BoxCase{"near_top", {{100, 50}, {400, 50}}, 640, 480, {90, 0, 320, 200}},
        // Near the right edge: 410..500 is 90 wide, widened from 410 - 55 and not clipped again.
        BoxCase{"near_right", {{420, 300}, {495, 300}}, 500, 480, {355, 200, 200, 200}},
        // A picture smaller than 200 pixels: the box reaches beyond it.
        BoxCase{"tiny_picture", {{40, 40}, {60, 60}}, 100, 80, {0, 0, 200, 200}},
        // Large codes keep their size plus the margin, clipped to the picture.
        BoxCase{
            "large", {{50, 40}, {550, 40}, {550, 400}, {50, 400}}, 560, 405, {40, 30, 520, 375}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PointsAngle, FollowsTheFirstTwoPoints) {
  using velunor::scan::points_angle;
  EXPECT_FLOAT_EQ(points_angle({100, 300}, {400, 300}), 0.0f);
  EXPECT_NEAR(std::abs(points_angle({400, 300}, {100, 300})), std::numbers::pi_v<float>, 1e-6);
  EXPECT_NEAR(points_angle({0, 0}, {0, 10}), std::numbers::pi_v<float> / 2, 1e-6);
  EXPECT_NEAR(points_angle({0, 0}, {10, -10}), -std::numbers::pi_v<float> / 4, 1e-6);
}

// ---- Whole pictures -------------------------------------------------------------------------

TEST(DecodeWithPositions, BlankPictureGivesEmptyList) {
  BarcodeDecoder decoder;
  EXPECT_TRUE(decoder.decode_with_positions(vt::blank_canvas(1920, 1080)).empty());
  EXPECT_TRUE(decoder.decode_with_positions(RgbImage{}).empty());
  EXPECT_TRUE(decoder.decode_with_positions(vt::blank_canvas(1, 1, 0)).empty());
}

// One medicine several times in one picture is normal on a sheet. The library's own multiple
// read aborts the process on repeated linear codes; every copy must come back once, with its
// own position.
TEST(DecodeWithPositions, RepeatedCodesComeBackOnceEachWithTheirPositions) {
  const std::string ean = vt::national_ean13(712345);
  const std::string gs1 = vt::national_gs1(712345, "B7", "SN001");
  RgbImage canvas = vt::blank_canvas(1280, 720);
  std::vector<Placed> placed;
  const auto ean_code = vt::render_ean13(ean, {.module = 2, .quiet = 0, .height = 40});
  const auto dm_code = vt::render_gs1_datamatrix(gs1, {.module = 4, .quiet = 0});
  for (uint32_t i = 0; i < 3; ++i) {
    placed.push_back(put(canvas, ean_code, 120 + 380 * i, 140, ean));
    placed.push_back(put(canvas, dm_code, 170 + 380 * i, 450, gs1));
  }

  BarcodeDecoder decoder;
  const auto results = decoder.decode_with_positions(canvas);
  EXPECT_EQ(count_text(results, ean), 3);
  EXPECT_EQ(count_text(results, gs1), 3);
  EXPECT_EQ(results.size(), 6u);
  for (const Placed &p : placed)
    EXPECT_EQ(results_at(results, p.text, centre(p.box)), 1)
        << p.text << " at " << p.box.x << "," << p.box.y;
  for (const auto &r : results) {
    ASSERT_TRUE(r.angle.has_value());
    EXPECT_NEAR(*r.angle, 0.0f, 0.05f);
  }
}

TEST(DecodeWithPositions, SecondReaderAddsWhatTheFirstMissedWithZeroBox) {
  // With the format hint Data Matrix the multi-format reader leaves the EAN-13 alone; the second
  // reader finds it and it comes last, with a zero box and no angle.
  const std::string ean = vt::national_ean13(654321);
  const std::string gs1 = vt::national_gs1(654321, "L1", "S1");
  RgbImage canvas = vt::blank_canvas(900, 500);
  vt::place(canvas, vt::render_ean13(ean, {.module = 3, .quiet = 0, .height = 40}), 60, 150);
  vt::place(canvas, vt::render_gs1_datamatrix(gs1, {.module = 5, .quiet = 0}), 600, 150);

  BarcodeDecoder decoder;
  decoder.format_hint = BarcodeFormat::DataMatrix;
  const auto results = decoder.decode_with_positions(canvas);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].text, gs1);
  EXPECT_TRUE(results[0].position.has_value());
  EXPECT_EQ(results[1].text, ean);
  EXPECT_EQ(results[1].position, (PixelBox{0, 0, 0, 0}));
  EXPECT_FALSE(results[1].angle.has_value());
}

TEST(DecodeWithPositions, CodeReadByBothReadersComesOnceWithItsPosition) {
  const std::string ean = vt::national_ean13(111222);
  RgbImage canvas = vt::blank_canvas(800, 400);
  const auto code = vt::render_ean13(ean, {.module = 3, .quiet = 0, .height = 50});
  vt::place(canvas, code, 200, 120);
  const auto results = BarcodeDecoder{}.decode_with_positions(canvas);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text, ean);
  EXPECT_EQ(results_at(results, ean, centre({200, 120, code.width, code.height})), 1);
}

TEST(DecodeWithPositions, TurnedAndLargeCodesAreFound) {
  // A code turned by a quarter, one upside down, and a close-up that fills most of the frame.
  const std::string a = vt::national_ean13(100001), b = vt::national_ean13(100002);
  RgbImage canvas = vt::blank_canvas(1280, 720);
  const auto code_a = vt::rotated(vt::render_ean13(a, {.module = 2, .quiet = 0, .height = 40}), 90);
  const auto code_b =
      vt::rotated(vt::render_ean13(b, {.module = 2, .quiet = 0, .height = 40}), 180);
  vt::place(canvas, code_a, 200, 200);
  vt::place(canvas, code_b, 700, 300);
  const auto results = BarcodeDecoder{}.decode_with_positions(canvas);
  EXPECT_EQ(results_at(results, a, centre({200, 200, code_a.width, code_a.height})), 1);
  EXPECT_EQ(results_at(results, b, centre({700, 300, code_b.width, code_b.height})), 1);
  for (const auto &r : results)
    if (r.text == b) // read from right to left
      EXPECT_NEAR(std::abs(*r.angle), std::numbers::pi_v<float>, 0.05f);

  const std::string gs1 = vt::national_gs1(100003, "BIG", "1");
  const auto big = vt::render_gs1_datamatrix(gs1, {.module = 26, .quiet = 0});
  RgbImage close_up = vt::blank_canvas(big.width + 80, big.height + 60);
  vt::place(close_up, big, 40, 30);
  const auto near = BarcodeDecoder{}.decode_with_positions(close_up);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].text, gs1);
}

struct SheetCase {
  uint32_t width, height;
  bool upside_down;
  double blur = 0.0; // camera-like softness
};

class WholeSheet : public ::testing::TestWithParam<SheetCase> {};

TEST_P(WholeSheet, FindsEveryCodeOnceWhereItLies) {
  const SheetCase &c = GetParam();
  auto layout = vt::default_sheet(c.width, c.height, c.upside_down);
  layout.blur_sigma = c.blur;
  const auto sheet = vt::make_sheet(layout);
  const auto results = BarcodeDecoder{}.decode_with_positions(sheet.image);
  EXPECT_EQ(results.size(), sheet.codes.size());
  for (const auto &code : sheet.codes) {
    EXPECT_EQ(results_at(results, code.text, centre(code.box)), 1) << code.text;
    for (const auto &r : results)
      if (r.text == code.text && code.kind == vt::CodeKind::Ean13) {
        ASSERT_TRUE(r.angle.has_value());
        EXPECT_NEAR(std::abs(*r.angle), c.upside_down ? std::numbers::pi_v<float> : 0.0f, 0.05f);
      }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sheets, WholeSheet,
    ::testing::Values(SheetCase{1920, 1080, false}, SheetCase{1920, 1080, true},
                      SheetCase{3264, 2448, false}, SheetCase{1920, 1080, false, 0.9},
                      SheetCase{3264, 2448, true, 1.5}),
    [](const auto &info) {
      return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
             (info.param.upside_down ? "_upside_down" : "") + (info.param.blur > 0 ? "_soft" : "");
    });

TEST(RegionFinder, BlankAndTinyPicturesGiveNoRegion) {
  using velunor::scan::find_code_regions;
  using velunor::scan::GrayImage;
  EXPECT_TRUE(find_code_regions(GrayImage{}).empty());
  EXPECT_TRUE(find_code_regions(GrayImage(1920, 1080, 255)).empty());
  EXPECT_TRUE(find_code_regions(GrayImage(3, 2, 0)).empty());
}
