// The bars' opinion of a product-code read: on camera-like packs the true text wins clearly, every
// valid text a digit or two away loses, the ink-spread misread is contradicted, and a place given
// only by a column of points is widened to the whole code.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "scan/core/image_ops.h"
#include "scan/read/bar_fit.h"
#include "scan/read/code_extent.h"
#include "support/barcode_images.h"
#include "support/camera_like.h"

namespace vt = velunor::testing;
using velunor::scan::BarOpinion;
using velunor::scan::fit_ean13_bars;
using velunor::scan::GrayImage;
using velunor::scan::judge_bars;
using velunor::scan::PointF;
using velunor::scan::SymbolQuad;

namespace {

// A valid text one or two digits away from `text` (the check digit made right again).
std::string near_miss(const std::string &text, std::mt19937 &random) {
  std::uniform_int_distribution<int> place(0, 11), digit(0, 9), second(0, 1);
  for (;;) {
    std::string out = text;
    out[static_cast<size_t>(place(random))] = static_cast<char>('0' + digit(random));
    if (second(random))
      out[static_cast<size_t>(place(random))] = static_cast<char>('0' + digit(random));
    out[12] = vt::ean13_check_digit(out.substr(0, 12));
    if (out != text)
      return out;
  }
}

// The code's place from its box: along the middle, left to right, over the middle half of the
// box's height.
SymbolQuad quad_of(const velunor::scan::PixelBox &box) {
  const auto x0 = static_cast<float>(box.x), x1 = static_cast<float>(box.x + box.width);
  const float y0 = static_cast<float>(box.y) + 0.25f * static_cast<float>(box.height);
  const float y1 = static_cast<float>(box.y) + 0.75f * static_cast<float>(box.height);
  return {PointF{x0, y0}, PointF{x1, y0}, PointF{x1, y1}, PointF{x0, y1}};
}

struct PackCase {
  const char *name;
  std::string text;
  double module, ink_spread, blur, keystone;
};

class BarFitPacks : public ::testing::TestWithParam<PackCase> {};

TEST_P(BarFitPacks, TheTrueTextWinsAndNoNearMissDoes) {
  const PackCase &c = GetParam();
  std::mt19937 random(11);
  vt::CameraLook look = vt::random_pack_look(random);
  look.module = c.module, look.ink_spread = c.ink_spread, look.blur = c.blur;
  look.keystone = c.keystone, look.quarter_turns = 0, look.tilt = 1.0;
  const vt::CameraPicture pack = vt::make_camera_pack(c.text, vt::CodeKind::Ean13, look, random);
  const GrayImage grey = velunor::scan::to_luma(pack.image);
  const SymbolQuad place = quad_of(pack.codes.at(0).box);

  const auto fit = fit_ean13_bars(grey, place, c.text);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(judge_bars(*fit), BarOpinion::Agrees)
      << "explained " << fit->explained << ", margin " << fit->margin << ", rival " << fit->rival;
  for (int i = 0; i < 12; ++i) {
    const std::string miss = near_miss(c.text, random);
    const auto other = fit_ean13_bars(grey, place, miss);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(judge_bars(*other), BarOpinion::Agrees)
        << miss << ": explained " << other->explained << ", margin " << other->margin;
    // Either the bars say nothing of it at all, or the true code or another text beats it.
    EXPECT_TRUE(other->rival.empty() || other->margin < 0.0)
        << miss << ": margin " << other->margin;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Looks, BarFitPacks,
    ::testing::Values(PackCase{"sharp", "8470007822998", 2.0, 0.05, 0.5, 0.0},
                      PackCase{"ink_spread", "8470007822998", 1.6, 0.3, 0.7, 0.02},
                      PackCase{"perspective", "8470009417598", 1.8, 0.15, 0.6, 0.12},
                      PackCase{"small_modules", "8470008065684", 1.2, 0.15, 0.6, 0.03},
                      PackCase{"book", "9780441014989", 1.5, 0.2, 0.8, 0.05}),
    [](const auto &info) { return std::string(info.param.name); });

// The multi-format reader's misread under ink spread: the left half read with all six digits in
// the L set, which changes the first digit and two more while the check digit still holds.
TEST(BarFit, TheInkSpreadMisreadIsContradictedByTheTrueCode) {
  std::mt19937 random(5);
  vt::CameraLook look = vt::random_pack_look(random);
  look.module = 1.6, look.ink_spread = 0.3, look.quarter_turns = 0, look.tilt = 1.0;
  const vt::CameraPicture pack =
      vt::make_camera_pack("8470007822998", vt::CodeKind::Ean13, look, random);
  const GrayImage grey = velunor::scan::to_luma(pack.image);
  const auto fit = fit_ean13_bars(grey, quad_of(pack.codes.at(0).box), "0410667822998");
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->rival, "8470007822998");
  EXPECT_EQ(judge_bars(*fit), BarOpinion::Contradicts) << "margin " << fit->margin;
}

TEST(BarFit, ACodeSeenUpsideDownIsFittedTheOtherWayRound) {
  vt::CodeStyle style;
  style.module = 2;
  const auto code = vt::rotated(vt::render_ean13("8470007093756", style), 180);
  const GrayImage grey = velunor::scan::to_luma(code);
  const float w = static_cast<float>(grey.width), h = static_cast<float>(grey.height);
  const SymbolQuad place = {PointF{20, h * 0.3f}, PointF{w - 20, h * 0.3f},
                            PointF{w - 20, h * 0.7f}, PointF{20, h * 0.7f}};
  const auto fit = fit_ean13_bars(grey, place, "8470007093756");
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(judge_bars(*fit), BarOpinion::Agrees) << "margin " << fit->margin;
}

TEST(BarFit, NothingIsSaidOfBlankPaperOrATinyCode) {
  const GrayImage blank(400, 200, 230);
  const SymbolQuad place = {PointF{50, 80}, PointF{350, 80}, PointF{350, 120}, PointF{50, 120}};
  const auto fit = fit_ean13_bars(blank, place, "8470007822998");
  EXPECT_TRUE(!fit || judge_bars(*fit) == BarOpinion::Nothing);
  const SymbolQuad tiny = {PointF{50, 80}, PointF{70, 80}, PointF{70, 120}, PointF{50, 120}};
  EXPECT_FALSE(fit_ean13_bars(blank, tiny, "8470007822998").has_value());
  EXPECT_FALSE(fit_ean13_bars(blank, place, "8470007822997").has_value()); // check digit wrong
  EXPECT_FALSE(fit_ean13_bars(blank, place, "847000782299").has_value());
}

// The edges' say beside the fit's: lines decoding wholly to the read confirm it when no line
// decodes another text, even where the fit explains too little; lines decoding another text (a
// neighbouring code on a sheet) refuse nothing; the fit's contradiction stands whatever the
// lines say.
struct OpinionCase {
  const char *name;
  double explained, margin;
  std::string rival;
  int edge_lines_read, edge_lines_other;
  BarOpinion expected;
};

class BarOpinions : public ::testing::TestWithParam<OpinionCase> {};

TEST_P(BarOpinions, FitAndEdgesTogether) {
  const OpinionCase &c = GetParam();
  velunor::scan::BarFit fit;
  fit.read = "8480010001136";
  fit.explained = c.explained, fit.margin = c.margin, fit.rival = c.rival;
  fit.edge_lines_read = c.edge_lines_read, fit.edge_lines_other = c.edge_lines_other;
  EXPECT_EQ(judge_bars(fit), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BarOpinions,
    ::testing::Values(
        OpinionCase{"fit_agrees", 0.97, 0.8, "8480010001143", 0, 0, BarOpinion::Agrees},
        OpinionCase{"bent_code_read_on_a_line", 0.55, 0.0, "", 1, 0, BarOpinion::Agrees},
        OpinionCase{"lines_disagree", 0.55, 0.0, "", 2, 1, BarOpinion::Nothing},
        OpinionCase{"lines_read_another_text", 0.55, 0.0, "", 0, 2, BarOpinion::Nothing},
        OpinionCase{"fit_contradicts_lines_agree", 0.9, -0.5, "8480010001143", 3, 0,
                    BarOpinion::Contradicts},
        OpinionCase{"fit_agrees_lines_read_another", 0.97, 0.8, "8480010001143", 0, 1,
                    BarOpinion::Agrees},
        OpinionCase{"nothing_fitted_nothing_read", 0.3, 0.0, "", 0, 0, BarOpinion::Nothing}),
    [](const auto &info) { return std::string(info.param.name); });

// The second reader can place a code by a few points in one column of it; the whole code is
// found around them and then fitted.
TEST(CodeExtent, PointsInOneColumnAreWidenedToTheWholeCode) {
  vt::CodeStyle style;
  style.module = 2;
  style.quiet = 12;
  auto canvas = vt::blank_canvas(500, 260);
  const auto code = vt::render_ean13("8470009417598", style);
  vt::place(canvas, code, 40, 30);
  const GrayImage grey = velunor::scan::to_luma(canvas);
  const float code_x0 = 40.0f + 12 * 2, code_x1 = code_x0 + 95 * 2;
  const float mid_x = (code_x0 + code_x1) / 2 + 7, mid_y = 30.0f + code.height / 2.0f;
  const SymbolQuad column = {PointF{mid_x, mid_y - 20}, PointF{mid_x + 1, mid_y - 20},
                             PointF{mid_x + 1, mid_y + 20}, PointF{mid_x, mid_y + 20}};
  ASSERT_TRUE(velunor::scan::hint_is_partial(column, 40.0f));
  const SymbolQuad whole = velunor::scan::whole_code(grey, column, 40.0f);
  const float left = std::min(whole[0].x, whole[1].x), right = std::max(whole[0].x, whole[1].x);
  EXPECT_NEAR(left, code_x0, 4.0f);
  EXPECT_NEAR(right, code_x1, 4.0f);
  const auto fit = fit_ean13_bars(grey, whole, "8470009417598");
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(judge_bars(*fit), BarOpinion::Agrees) << "margin " << fit->margin;
  // A whole code's place is kept as it is.
  const SymbolQuad given = {PointF{code_x0, mid_y - 10}, PointF{code_x1, mid_y - 10},
                            PointF{code_x1, mid_y + 10}, PointF{code_x0, mid_y + 10}};
  EXPECT_FALSE(velunor::scan::hint_is_partial(given, 40.0f));
}

} // namespace
