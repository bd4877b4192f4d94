// All barcodes of a picture with their positions: box and angle rules, the second reader's
// additions, duplicates of one code, whole sheets, one row per code and place.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "scan/check/code_place.h"
#include "scan/check/symbol_quad.h"
#include "scan/core/image_ops.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/box_geometry.h"
#include "scan/read/multiple_read.h"
#include "scan/read/region_finder.h"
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

void PrintTo(const BoxCase &c, std::ostream *os) { *os << c.name; }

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

std::string sheet_name(const SheetCase &c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) +
         (c.upside_down ? "_upside_down" : "") + (c.blur > 0 ? "_soft" : "");
}
void PrintTo(const SheetCase &c, std::ostream *os) { *os << sheet_name(c); }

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

INSTANTIATE_TEST_SUITE_P(Sheets, WholeSheet,
                         ::testing::Values(SheetCase{1920, 1080, false},
                                           SheetCase{1920, 1080, true},
                                           SheetCase{3264, 2448, false},
                                           SheetCase{1920, 1080, false, 0.9},
                                           SheetCase{3264, 2448, true, 1.5}),
                         [](const auto &info) { return sheet_name(info.param); });

TEST(RegionFinder, BlankAndTinyPicturesGiveNoRegion) {
  using velunor::scan::find_code_regions;
  using velunor::scan::GrayImage;
  EXPECT_TRUE(find_code_regions(GrayImage{}).empty());
  EXPECT_TRUE(find_code_regions(GrayImage(1920, 1080, 255)).empty());
  EXPECT_TRUE(find_code_regions(GrayImage(3, 2, 0)).empty());
}

// ---- Codes close together ---------------------------------------------------------------------

struct CloseCase {
  const char *name;
  uint32_t gap;      // pixels of paper between the two symbols
  bool same_text;    // two copies of one medicine, or two medicines
  bool matrix_above; // a Data Matrix above the EAN-13 instead of a second EAN-13
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class CloseCodes : public ::testing::TestWithParam<CloseCase> {};

// Stacked codes with short bars, as printed on labels: each comes back once, at its own place
// (a real box, not the second reader's zero box), and neither is lost to the other.
TEST_P(CloseCodes, EachComesBackAtItsOwnPlace) {
  const CloseCase &c = GetParam();
  const std::string lower = vt::national_ean13(712345);
  const std::string upper = c.matrix_above ? vt::national_gs1(654321, "LOTE", "SERIE")
                            : c.same_text  ? lower
                                           : vt::national_ean13(654321);
  RgbImage canvas = vt::blank_canvas(900, 600);
  const auto upper_code = c.matrix_above
                              ? vt::render_gs1_datamatrix(upper, {.module = 3, .quiet = 0})
                              : vt::render_ean13(upper, {.module = 2, .quiet = 0, .height = 20});
  const auto lower_code = vt::render_ean13(lower, {.module = 2, .quiet = 0, .height = 20});
  const Placed top = put(canvas, upper_code, 330, 220, upper);
  const Placed bottom = put(canvas, lower_code, 330, 220 + upper_code.height + c.gap, lower);

  const auto results = BarcodeDecoder{}.decode_with_positions(canvas);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results_at(results, top.text, centre(top.box), 12), 1) << "the upper code";
  EXPECT_EQ(results_at(results, bottom.text, centre(bottom.box), 12), 1) << "the lower code";
}

INSTANTIATE_TEST_SUITE_P(
    Stacked, CloseCodes,
    ::testing::Values(CloseCase{"same_code_8_pixels_apart", 8, true, false},
                      CloseCase{"same_code_14_pixels_apart", 14, true, false},
                      CloseCase{"same_code_20_pixels_apart", 20, true, false},
                      CloseCase{"two_codes_8_pixels_apart", 8, false, false},
                      CloseCase{"two_codes_14_pixels_apart", 14, false, false},
                      CloseCase{"data_matrix_5_pixels_above", 5, false, true},
                      CloseCase{"data_matrix_10_pixels_above", 10, false, true},
                      CloseCase{"data_matrix_15_pixels_above", 15, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RepeatedReads, OneCodeIsReadOnce) {
  // A close-up and a small code: painting out the bars found leaves nothing to read again.
  for (const uint32_t module : {2u, 7u}) {
    RgbImage canvas = vt::blank_canvas(1000, 700);
    vt::place(
        canvas,
        vt::render_ean13(vt::national_ean13(712345), {.module = module, .quiet = 0, .height = 50}),
        100, 80);
    velunor::scan::GrayImage grey = velunor::scan::to_luma(canvas);
    EXPECT_EQ(velunor::scan::read_repeatedly(grey, std::nullopt).size(), 1u)
        << module << " pixels per module";
  }
}

// ---- Merging the reads of overlapping regions ------------------------------------------------

struct MergeCase {
  const char *name;
  std::vector<std::vector<velunor::scan::CodeRead>> per_region;
  std::vector<std::string> kept;
};

void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

velunor::scan::CodeRead read_at(std::string text, float x, float y, float w = 100, float h = 40) {
  return {std::move(text), BarcodeFormat::Ean13, {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}};
}

class MergeReads : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeReads, KeepsEachSymbolOnce) {
  std::vector<std::string> kept;
  for (const auto &code : velunor::scan::merge_reads(GetParam().per_region))
    kept.push_back(code.text);
  EXPECT_EQ(kept, GetParam().kept);
}

const std::string kA = "8470007822998", kB = "8470009417598";

INSTANTIATE_TEST_SUITE_P(Cases, MergeReads,
                         ::testing::Values(MergeCase{"one_code_through_two_regions",
                                                     {{read_at(kA, 10, 10)}, {read_at(kA, 14, 12)}},
                                                     {kA}},
                                           MergeCase{"copies_stacked_close_are_two",
                                                     {{read_at(kA, 10, 10)}, {read_at(kA, 10, 56)}},
                                                     {kA, kA}},
                                           MergeCase{"a_scan_line_inside_the_bars_is_the_same_code",
                                                     {{read_at(kA, 10, 10)},
                                                      {read_at(kA, 10, 30, 100, 1)}},
                                                     {kA}},
                                           MergeCase{"two_product_codes_at_one_place_are_dropped",
                                                     {{read_at(kA, 10, 10), read_at(kB, 300, 10)},
                                                      {read_at("8470007822981", 12, 14)}},
                                                     {kB}},
                                           MergeCase{"a_matrix_code_beside_a_product_code_is_kept",
                                                     {{read_at(kA, 10, 10)},
                                                      {{"0108470007822998",
                                                        BarcodeFormat::DataMatrix,
                                                        {{20, 15}, {40, 15}, {40, 35}, {20, 35}}}}},
                                                     {kA, "0108470007822998"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// A glare or a crease across the bars lets the reader read a code in parts one above the
// other, whose places do not overlap: with the picture, the bars running on between the parts
// make them one code. Two printed copies with paper between them stay two.
struct PartsCase {
  const char *name;
  bool copies;    // two codes one above the other, 8 pixels of paper apart
  int glare_from; // rows of the glare band across the middle of the bars' width
  int glare_to;
  size_t kept;
};

void PrintTo(const PartsCase &c, std::ostream *os) { *os << c.name; }

class ReadInParts : public ::testing::TestWithParam<PartsCase> {};

TEST_P(ReadInParts, PartsOfOneCodeAreOneRow) {
  const PartsCase &c = GetParam();
  // Bars at x 50..335; one code over rows 40..220, or two of 84 rows 8 apart.
  RgbImage canvas = vt::blank_canvas(500, 400);
  const uint32_t rows = c.copies ? 28 : 60;
  const auto code = vt::render_ean13(kA, {.module = 3, .quiet = 0, .height = rows});
  vt::place(canvas, code, 50, 40);
  if (c.copies)
    vt::place(canvas, code, 50, 40 + 84 + 8);
  for (int y = c.glare_from; y < c.glare_to; ++y)
    for (int x = 135; x < 250; ++x)
      for (int k = 0; k < 3; ++k)
        canvas.pixels[(static_cast<size_t>(y) * canvas.width + static_cast<size_t>(x)) * 3 + k] =
            245;
  const velunor::scan::GrayImage grey = velunor::scan::to_luma(canvas);
  const float upper_end = c.copies ? 120.0f : static_cast<float>(c.glare_from) - 2;
  const float lower_start = c.copies ? 136.0f : static_cast<float>(c.glare_to) + 2;
  const auto part = [](float top, float bottom) {
    return velunor::scan::CodeRead{
        kA, BarcodeFormat::Ean13, {{50, top}, {335, top}, {335, bottom}, {50, bottom}}};
  };
  const std::vector<std::vector<velunor::scan::CodeRead>> parts = {
      {part(45, upper_end)}, {part(lower_start, c.copies ? 210.0f : 215.0f)}};
  EXPECT_EQ(velunor::scan::merge_reads(parts, &grey).size(), c.kept);
  // Without the picture nothing is looked at between the parts.
  EXPECT_EQ(velunor::scan::merge_reads(parts).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadInParts,
                         ::testing::Values(PartsCase{"glare_across_the_middle", false, 110, 140, 1},
                                           PartsCase{"thin_glare", false, 120, 124, 1},
                                           PartsCase{"copies_with_paper_between", true, 0, 0, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MergeReads, OneCodeReadTwiceAtOnePlaceCoversBoth) {
  // Two reads of one code that overlap by half: one code, over both, still read left to right.
  const auto merged =
      velunor::scan::merge_reads({{read_at(kA, 10, 10, 100, 40)}, {read_at(kA, 12, 30, 100, 40)}});
  ASSERT_EQ(merged.size(), 1u);
  const auto &p = merged[0].points;
  ASSERT_EQ(p.size(), 4u);
  const auto [lo_x, hi_x] = std::minmax({p[0].x, p[1].x, p[2].x, p[3].x});
  const auto [lo_y, hi_y] = std::minmax({p[0].y, p[1].y, p[2].y, p[3].y});
  EXPECT_FLOAT_EQ(lo_x, 10);
  EXPECT_FLOAT_EQ(hi_x, 112);
  EXPECT_FLOAT_EQ(lo_y, 10);
  EXPECT_FLOAT_EQ(hi_y, 70);
  EXPECT_NEAR(velunor::scan::points_angle(p[0], p[1]), 0.0f, 1e-6);
}

// ---- Places of one symbol ---------------------------------------------------------------------

struct PlaceCase {
  const char *name;
  velunor::scan::SymbolQuad a, b;
  bool same;
};

void PrintTo(const PlaceCase &c, std::ostream *os) { *os << c.name; }

class SamePlace : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(SamePlace, OneHoldsTheOthersCentreOrTheyOverlapByAQuarter) {
  const PlaceCase &c = GetParam();
  EXPECT_EQ(velunor::scan::same_place(c.a, c.b), c.same);
  EXPECT_EQ(velunor::scan::same_place(c.b, c.a), c.same);
}

velunor::scan::SymbolQuad rect(float x, float y, float w, float h) {
  return {PointF{x, y}, PointF{x + w, y}, PointF{x + w, y + h}, PointF{x, y + h}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamePlace,
    ::testing::Values(PlaceCase{"a_band_across_the_bars_of_the_whole_code", rect(0, 0, 190, 80),
                                rect(0, 30, 190, 6), true},
                      PlaceCase{"a_box_with_a_margin_around_the_code", rect(0, 0, 190, 80),
                                rect(-40, -40, 270, 160), true},
                      PlaceCase{"a_band_reaching_out_of_the_code_from_its_middle",
                                rect(0, 0, 190, 80), rect(80, 35, 20, 400), true},
                      PlaceCase{"two_halves_overlapping_by_a_third", rect(0, 0, 190, 60),
                                rect(0, 40, 190, 60), true},
                      PlaceCase{"copies_stacked_and_touching", rect(0, 0, 190, 80),
                                rect(0, 80, 190, 80), false},
                      PlaceCase{"copies_side_by_side_overlapping_a_little", rect(0, 0, 190, 80),
                                rect(180, 0, 190, 80), false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- One code seen by a camera is one row -----------------------------------------------------

struct SeenCase {
  const char *name;
  double keystone; // the far ends of the bars closer together by this fraction of the width
  int turns;       // quarter turns clockwise after that
  bool glare;      // a white streak over the middle of the bars, across 40 % of the code
  int copies;      // side by side, 80 pixels apart
};

void PrintTo(const SeenCase &c, std::ostream *os) { *os << c.name; }

struct Seen {
  RgbImage picture;
  std::vector<Centre> centres;       // of each copy
  std::vector<double> tops, bottoms; // of each copy's bars (not the longer guards), unturned
};

// `ean` as a camera sees it: the case's copies on paper, with its perspective, glare and turn.
Seen seen_codes(const std::string &ean, const SeenCase &c) {
  const auto code = vt::render_ean13(ean, {.module = 2, .quiet = 0, .height = 70});
  const uint32_t gap = 80, margin = 100;
  const uint32_t flat_w = 2 * margin + c.copies * code.width + (c.copies - 1) * gap;
  const uint32_t flat_h = 2 * margin + code.height;
  RgbImage flat = vt::blank_canvas(flat_w, flat_h);
  for (int i = 0; i < c.copies; ++i) {
    const uint32_t x = margin + i * (code.width + gap);
    vt::place(flat, code, x, margin);
    if (c.glare)
      for (uint32_t y = margin + code.height / 3; y < margin + code.height / 3 + 6; ++y)
        for (uint32_t dx = code.width * 3 / 10; dx < code.width * 7 / 10; ++dx)
          for (int k = 0; k < 3; ++k)
            flat.pixels[(static_cast<size_t>(y) * flat_w + x + dx) * 3 + k] = 255;
  }
  // The top edge of the paper shrunk about its middle.
  const auto w = static_cast<float>(flat_w), h = static_cast<float>(flat_h);
  const auto in = static_cast<float>(c.keystone) * w / 2;
  const std::array<cv::Point2f, 4> from{cv::Point2f{0, 0}, {w, 0}, {w, h}, {0, h}};
  const std::array<cv::Point2f, 4> to{cv::Point2f{in, 0}, {w - in, 0}, {w, h}, {0, h}};
  const cv::Mat warp = cv::getPerspectiveTransform(from.data(), to.data());
  RgbImage seen(flat_w, flat_h);
  cv::warpPerspective(
      cv::Mat(static_cast<int>(flat_h), static_cast<int>(flat_w), CV_8UC3, flat.pixels.data()),
      cv::Mat(static_cast<int>(flat_h), static_cast<int>(flat_w), CV_8UC3, seen.pixels.data()),
      warp, cv::Size(static_cast<int>(flat_w), static_cast<int>(flat_h)), cv::INTER_LINEAR,
      cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
  Seen out;
  for (int i = 0; i < c.copies; ++i) {
    const auto x = static_cast<float>(margin + i * (code.width + gap) + code.width / 2.0);
    std::vector<cv::Point2f> points{{x, static_cast<float>(margin + code.height / 2.0)},
                                    {x, static_cast<float>(margin)},
                                    {x, static_cast<float>(margin + 2 * 70)}};
    cv::perspectiveTransform(points, points, warp);
    out.tops.push_back(points[1].y);
    out.bottoms.push_back(points[2].y);
    double cx = points[0].x, cy = points[0].y;
    for (int t = 0; t < c.turns; ++t) // clockwise: (x, y) -> (height - 1 - y, x)
      std::tie(cx, cy) = std::pair{(t % 2 == 0 ? flat_h : flat_w) - 1.0 - cy, cx};
    out.centres.push_back({cx, cy});
  }
  out.picture = vt::rotated(seen, c.turns * 90);
  return out;
}

class SeenByACamera : public ::testing::TestWithParam<SeenCase> {};

// Each copy is read once: its bars are followed to their ends (in perspective the ends of each
// bar lie closer together at the far side, and a glare hides part of them), so that painting the
// code out leaves nothing of it to be read again in the same cut-out; and each copy is one row,
// at its own place.
TEST_P(SeenByACamera, EachCopyIsOneRowAtItsPlace) {
  const SeenCase &c = GetParam();
  const std::string ean = vt::national_ean13(712345);
  const Seen seen = seen_codes(ean, c);
  velunor::scan::GrayImage grey = velunor::scan::to_luma(seen.picture);
  EXPECT_EQ(velunor::scan::read_repeatedly(grey, std::nullopt).size(), seen.centres.size());
  const auto results = BarcodeDecoder{}.decode_with_positions(seen.picture);
  EXPECT_EQ(results.size(), seen.centres.size());
  for (const Centre &where : seen.centres)
    EXPECT_EQ(results_at(results, ean, where, 20), 1) << where.x << "," << where.y;
}

INSTANTIATE_TEST_SUITE_P(Cases, SeenByACamera,
                         ::testing::Values(SeenCase{"in_perspective", 0.15, 0, false, 1},
                                           SeenCase{"in_perspective_upside_down", 0.15, 2, false,
                                                    1},
                                           SeenCase{"in_perspective_turned", 0.15, 1, false, 1},
                                           SeenCase{"under_a_glare", 0.0, 0, true, 1},
                                           SeenCase{"two_copies_in_perspective", 0.15, 0, false, 2},
                                           SeenCase{"two_copies_under_a_glare", 0.0, 2, true, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BarsAroundScanLine, FollowBarsInPerspectiveToTheirEnds) {
  // Bars 140 pixels high whose far ends lie 20 % of the code's width closer together; the scan
  // line crosses their middle.
  const std::string ean = vt::national_ean13(712345);
  const Seen seen = seen_codes(ean, {"", 0.2, 0, false, 1});
  const float half = 0.8f * static_cast<float>(95 * 2) / 2;
  const auto x = static_cast<float>(seen.centres[0].x), y = static_cast<float>(seen.centres[0].y);
  const auto q = velunor::scan::bars_around_scan_line(velunor::scan::to_luma(seen.picture),
                                                      {x - half, y}, {x + half, y});
  const auto [top, bottom] = std::minmax({q[0].y, q[1].y, q[2].y, q[3].y});
  EXPECT_NEAR(top, seen.tops[0], 3);
  EXPECT_NEAR(bottom, seen.bottoms[0], 3);
}
