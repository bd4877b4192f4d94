// The bars' opinion of a product-code read: on camera-like packs the true text wins clearly, every
// valid text a digit or two away loses, the ink-spread misread is contradicted; where blur leaves
// the codes alike the bars cannot tell, and say nothing; a code cut by the picture's edge is not
// read on its bands.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "scan/check/bar_fit.h"
#include "scan/check/bar_judgement.h"
#include "scan/core/image_ops.h"
#include "support/barcode_images.h"
#include "support/camera_like.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;
using velunor::scan::fit_ean13_bars;
using velunor::scan::GrayImage;
using velunor::scan::judge_bars;
using velunor::scan::Opinion;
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

// Shown by its name in test listings.
void PrintTo(const PackCase &c, std::ostream *os) { *os << c.name; }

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
  EXPECT_EQ(judge_bars(*fit), Opinion::Agrees)
      << "explained " << fit->explained << ", margin " << fit->margin << ", rival " << fit->rival;
  for (int i = 0; i < 12; ++i) {
    const std::string miss = near_miss(c.text, random);
    const auto other = fit_ean13_bars(grey, place, miss);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(judge_bars(*other), Opinion::Agrees)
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
  EXPECT_EQ(judge_bars(*fit), Opinion::Contradicts) << "margin " << fit->margin;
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
  EXPECT_EQ(judge_bars(*fit), Opinion::Agrees) << "margin " << fit->margin;
}

TEST(BarFit, NothingIsSaidOfBlankPaperOrATinyCode) {
  const GrayImage blank(400, 200, 230);
  const SymbolQuad place = {PointF{50, 80}, PointF{350, 80}, PointF{350, 120}, PointF{50, 120}};
  const auto fit = fit_ean13_bars(blank, place, "8470007822998");
  EXPECT_TRUE(!fit || judge_bars(*fit) == Opinion::Abstains);
  const SymbolQuad tiny = {PointF{50, 80}, PointF{70, 80}, PointF{70, 120}, PointF{50, 120}};
  EXPECT_FALSE(fit_ean13_bars(blank, tiny, "8470007822998").has_value());
  EXPECT_FALSE(fit_ean13_bars(blank, place, "8470007822997").has_value()); // check digit wrong
  EXPECT_FALSE(fit_ean13_bars(blank, place, "847000782299").has_value());
}

// Near misses that the bars once confirmed: codes drawn at one or one and a half pixels a module
// and blurred by 1.2 to 2 pixels, where neither reader reads anything and every valid text near
// the true one explains the profile almost as well. The bars must not agree with them.
struct BlurCase {
  const char *name;
  unsigned seed;
  double module, blur;
  std::string text, near_miss;
};

void PrintTo(const BlurCase &c, std::ostream *os) { *os << c.name; }

class BlurredPacks : public ::testing::TestWithParam<BlurCase> {};

TEST_P(BlurredPacks, NoNearMissIsConfirmed) {
  const BlurCase &c = GetParam();
  std::mt19937 random(c.seed);
  const std::string text = vt::national_ean13(600000 + random() % 400000);
  ASSERT_EQ(text, c.text);
  vt::CameraLook look = vt::random_pack_look(random);
  look.module = c.module, look.blur = c.blur;
  look.quarter_turns = 0, look.tilt = 1.0, look.keystone = 0.02;
  const vt::CameraPicture pack = vt::make_camera_pack(text, vt::CodeKind::Ean13, look, random);
  const GrayImage grey = velunor::scan::to_luma(pack.image);
  const SymbolQuad place = quad_of(pack.codes.at(0).box);
  const auto fit = fit_ean13_bars(grey, place, c.near_miss);
  ASSERT_TRUE(fit.has_value());
  EXPECT_NE(judge_bars(*fit), Opinion::Agrees)
      << "explained " << fit->explained << ", digits " << fit->digit_margin.value_or(std::nan(""))
      << ", pairs " << fit->pair_margin.value_or(std::nan("")) << ", rival " << fit->rival
      << " margin " << fit->margin;
  // Nor with other valid texts near it.
  for (int i = 0; i < 6; ++i) {
    const std::string miss = near_miss(text, random);
    const auto other = fit_ean13_bars(grey, place, miss);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(judge_bars(*other), Opinion::Agrees) << miss;
  }
}

INSTANTIATE_TEST_SUITE_P(Looks, BlurredPacks,
                         ::testing::Values(BlurCase{"one_pixel_blur_1_2", 5390, 1.0, 1.2,
                                                    "8470008772742", "8470018772749"},
                                           BlurCase{"one_pixel_blur_1_5", 5352, 1.0, 1.5,
                                                    "8470006348567", "8470026348561"},
                                           BlurCase{"one_pixel_blur_2_0", 5378, 1.0, 2.0,
                                                    "8470007124436", "8470027124430"},
                                           BlurCase{"one_and_a_half_pixels_blur_1_5", 5203, 1.5,
                                                    1.5, "8470007860037", "8470007860068"},
                                           BlurCase{"one_and_a_half_pixels_blur_1_65", 5375, 1.5,
                                                    1.65, "8470006342022", "8470006342923"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A code whose end guard lies a module from the picture's edge shows no quiet zone there: its
// bands do not decode, whatever lies beyond the edge. With the quiet zone on the picture they do.
TEST(BarFit, ACodeCutByThePicturesEdgeIsNotReadOnItsBands) {
  const std::string text = "8470007093756";
  const auto code =
      velunor::scan::to_luma(vt::render_ean13(text, {.module = 3, .quiet = 30, .height = 40}));
  // The code and its left quiet zone, cut a module after the end guard's last bar.
  const uint32_t cut = (30 + 95 + 1) * 3;
  const GrayImage edge = velunor::scan::crop(code, 0, 0, cut, code.height);
  const float top = 90 + 20, bottom = 90 + 100, start = 90, end = static_cast<float>(cut - 3);
  const SymbolQuad place = {PointF{start, top}, PointF{end, top}, PointF{end, bottom},
                            PointF{start, bottom}};
  const auto cut_fit = fit_ean13_bars(edge, place, text);
  ASSERT_TRUE(cut_fit.has_value());
  EXPECT_EQ(cut_fit->bands_read, 0);
  const auto whole_fit = fit_ean13_bars(code, place, text);
  ASSERT_TRUE(whole_fit.has_value());
  EXPECT_GT(whole_fit->bands_read, 0);
}

// The judgement from the bars' figures: what the fit says of each digit and of the rivals, and
// what the bands decode by their edges.
struct OpinionCase {
  const char *name;
  double explained;
  std::optional<double> digits, pairs; // digit and pair margins, where measured
  std::string rival;
  double margin;
  int bands_read, bands_other;
  Opinion expected;
};

void PrintTo(const OpinionCase &c, std::ostream *os) { *os << c.name; }

class BarOpinions : public ::testing::TestWithParam<OpinionCase> {};

TEST_P(BarOpinions, FromTheFiguresOfTheFit) {
  const OpinionCase &c = GetParam();
  velunor::scan::BarFit fit;
  fit.read = "8480010001136";
  fit.fitted = true;
  fit.explained = c.explained, fit.digit_margin = c.digits, fit.pair_margin = c.pairs;
  fit.rival = c.rival, fit.margin = c.margin;
  fit.bands_read = c.bands_read, fit.bands_other = c.bands_other;
  EXPECT_EQ(judge_bars(fit), c.expected);
}

const std::string kRival = "8480010001143"; // two digits away from the read

INSTANTIATE_TEST_SUITE_P(
    Cases, BarOpinions,
    ::testing::Values(OpinionCase{"every_digit_clearly_best", 0.99, 5000, 8000, kRival, 3.0, 0, 0,
                                  Opinion::Agrees},
                      OpinionCase{"blur_leaves_a_digit_in_doubt", 0.99, 30, 8000, kRival, 3.0, 0, 0,
                                  Opinion::Abstains},
                      OpinionCase{"blur_leaves_two_neighbours_in_doubt", 0.99, 5000, 30, kRival,
                                  3.0, 0, 0, Opinion::Abstains},
                      OpinionCase{"another_code_explains_a_place_better", 0.95, -40, -60, kRival,
                                  0.02, 0, 0, Opinion::Abstains},
                      OpinionCase{"a_rival_slightly_better", 0.99, 5000, 8000, kRival, -0.05, 0, 0,
                                  Opinion::Abstains},
                      OpinionCase{"a_rival_clearly_better", 0.9, -800, -900, kRival, -0.5, 0, 0,
                                  Opinion::Contradicts},
                      OpinionCase{"a_better_rival_far_from_the_read", 0.9, -800, -900,
                                  "1234567890128", -0.5, 0, 0, Opinion::Abstains},
                      OpinionCase{"too_little_explained_to_say", 0.4, std::nullopt, std::nullopt,
                                  "", 0, 0, 0, Opinion::Abstains},
                      OpinionCase{"blur_lets_a_rival_win_but_no_place_is_clearly_lost", 0.93, -50,
                                  -80, kRival, -0.5, 0, 0, Opinion::Abstains},
                      OpinionCase{"bent_code_read_on_its_bands", 0.55, std::nullopt, std::nullopt,
                                  "", 0, 2, 0, Opinion::Agrees},
                      OpinionCase{"bent_code_read_on_one_band", 0.55, std::nullopt, std::nullopt,
                                  "", 0, 1, 0, Opinion::Agrees},
                      OpinionCase{"bands_read_another_text", 0.55, std::nullopt, std::nullopt, "",
                                  0, 0, 2, Opinion::Contradicts},
                      OpinionCase{"a_band_reading_another_text_keeps_the_fit_from_agreeing", 0.99,
                                  5000, 8000, kRival, 3.0, 3, 1, Opinion::Abstains},
                      OpinionCase{"the_fit_contradicts_whatever_the_bands_read", 0.9, -800, -900,
                                  kRival, -0.5, 3, 0, Opinion::Contradicts},
                      // A place that reaches into a neighbouring code: a band over the neighbour
                      // decodes its text, while the code the fit follows explains the bars far
                      // better.
                      OpinionCase{"a_band_reads_the_text_but_a_rival_explains_the_bars_far_better",
                                  0.91, 1890, 1814, kRival, -0.59, 1, 0, Opinion::Abstains},
                      OpinionCase{"a_bent_code_read_on_a_band_with_a_rival_slightly_better", 0.7,
                                  std::nullopt, std::nullopt, kRival, -0.05, 1, 0, Opinion::Agrees},
                      OpinionCase{"a_bent_code_read_on_a_band_with_a_far_rival_better", 0.65, 0, 0,
                                  "7016062769437", -0.27, 1, 0, Opinion::Agrees},
                      OpinionCase{"a_round_pack_read_on_two_bands_with_a_close_rival_better", 0.72,
                                  -38, -42, kRival, -0.48, 2, 0, Opinion::Agrees}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
