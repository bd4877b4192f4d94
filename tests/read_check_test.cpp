// Verified product-code reads: the rule that decides whether a 13-digit read is reported, with
// readers scripted per scale, and the bars found around a scan line on drawn codes.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "scan/core/image_ops.h"
#include "scan/read/read_check.h"
#include "scan/read/symbol_area.h"
#include "support/barcode_images.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;
using velunor::scan::confirm_ean13;
using velunor::scan::EanReader;
using velunor::scan::GrayImage;
using velunor::scan::PointF;
using velunor::scan::SymbolQuad;
using velunor::scan::SymbolRead;
using velunor::scan::WitnessReaders;

namespace {

const std::string kRight = "8470007822998";
const std::string kWrong = "0410667822998"; // the same code misread, check digit still right
const std::string kOther = "8470009417598"; // a neighbouring code

// The symbol under check: a 100 × 40 pixel code at (50, 30) of a 200 × 100 picture; the checked
// area is that box with 12 pixels of margin, 124 × 64 pixels at (38, 18).
const SymbolQuad kSymbol = {PointF{50, 30}, PointF{150, 30}, PointF{150, 70}, PointF{50, 70}};
constexpr uint32_t kAreaWidth = 125;

// What a scripted reader says at each scale of the area: the text and where (in area pixels at
// scale 1) it lies; the scale is told from the width of the picture it is given.
struct Say {
  std::string text;
  PointF at{62, 32}; // the middle of the symbol
};
using Script = std::map<int, std::vector<Say>>; // scale (1, 2, 3) -> reads

class ScriptedReaders final : public WitnessReaders {
public:
  Script multi_script, second_script;
  mutable std::vector<std::pair<char, int>> calls; // reader ('m' or 's') and scale

  std::optional<SymbolRead> multi_format(const GrayImage &grey) const override {
    auto reads = answer('m', multi_script, grey);
    if (reads.empty())
      return std::nullopt;
    return reads.front();
  }
  std::vector<SymbolRead> second(const GrayImage &grey) const override {
    return answer('s', second_script, grey);
  }

private:
  std::vector<SymbolRead> answer(char who, const Script &script, const GrayImage &grey) const {
    // The straightened code is 40 rows high; it counts as scale 0.
    const int scale =
        grey.height == 40 ? 0 : static_cast<int>(std::lround(grey.width / double(kAreaWidth)));
    calls.push_back({who, scale});
    std::vector<SymbolRead> out;
    if (auto it = script.find(scale); it != script.end())
      for (const Say &say : it->second) {
        const float s = static_cast<float>(grey.width) / kAreaWidth;
        out.push_back(
            {say.text,
             {{say.at.x * s - 20 * s, say.at.y * s}, {say.at.x * s + 20 * s, say.at.y * s}}});
      }
    return out;
  }
};

struct RuleCase {
  const char *name;
  EanReader reader; // who made the read under check (of kRight)
  Script multi, second;
  bool confirmed;
};

// Shown by its name in test listings.
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

class CheckRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(CheckRule, ConfirmsOnlyWhatTheOtherReaderAgreesWith) {
  const RuleCase &c = GetParam();
  ScriptedReaders readers;
  readers.multi_script = c.multi;
  readers.second_script = c.second;
  const GrayImage picture(200, 100);
  EXPECT_EQ(confirm_ean13(picture, kRight, c.reader, kSymbol, readers), c.confirmed);
}

// Scales: 1 the area as it is, 0 the straightened code, 2 and 3 the area's enlarged copies.
INSTANTIATE_TEST_SUITE_P(
    Reads, CheckRule,
    ::testing::Values(
        RuleCase{
            "other_reader_agrees_as_it_is", EanReader::MultiFormat, {}, {{1, {{kRight}}}}, true},
        RuleCase{"other_reader_contradicts_as_it_is",
                 EanReader::MultiFormat,
                 {},
                 {{1, {{kWrong}}}},
                 false},
        RuleCase{"second_reader_contradicted_by_the_first",
                 EanReader::Second,
                 {{1, {{kWrong}}}},
                 {},
                 false},
        RuleCase{"nobody_confirms", EanReader::MultiFormat, {}, {}, false},
        RuleCase{
            "other_reader_agrees_enlarged", EanReader::MultiFormat, {}, {{3, {{kRight}}}}, true},
        RuleCase{"multi_format_reader_agreeing_with_itself_is_no_confirmation",
                 EanReader::MultiFormat,
                 {{2, {{kRight}}}, {3, {{kRight}}}},
                 {},
                 false},
        RuleCase{"second_reader_agreeing_with_itself_once_is_no_confirmation",
                 EanReader::Second,
                 {},
                 {{2, {{kRight}}}},
                 false},
        RuleCase{"second_reader_agreeing_with_itself_twice_is_no_confirmation",
                 EanReader::Second,
                 {},
                 {{2, {{kRight}}}, {3, {{kRight}}}},
                 false},
        RuleCase{"second_reader_agrees_on_the_straightened_code",
                 EanReader::MultiFormat,
                 {},
                 {{0, {{kRight, {200, 20}}}}},
                 true},
        RuleCase{"second_reader_contradicts_on_the_straightened_code",
                 EanReader::MultiFormat,
                 {},
                 {{0, {{kWrong, {200, 20}}}}, {2, {{kRight}}}},
                 false},
        RuleCase{"agreement_then_contradiction_enlarged",
                 EanReader::MultiFormat,
                 {{2, {{kRight}}}},
                 {{3, {{kWrong}}}},
                 false},
        RuleCase{"contradiction_by_the_same_reader_enlarged",
                 EanReader::MultiFormat,
                 {{2, {{kRight}}}, {3, {{kWrong}}}},
                 {},
                 false},
        RuleCase{"neighbour_beside_the_symbol_counts_neither_way",
                 EanReader::MultiFormat,
                 {},
                 {{1, {{kOther, {5, 5}}}}},
                 false},
        RuleCase{"neighbour_beside_agreeing_read_is_ignored",
                 EanReader::Second,
                 {{1, {{kRight}}}},
                 {},
                 true},
        RuleCase{"neighbour_among_the_second_readers_symbols",
                 EanReader::MultiFormat,
                 {},
                 {{2, {{kOther, {5, 63}}, {kRight}}}},
                 true}),
    [](const auto &info) { return std::string(info.param.name); });

// With the bars of the code in the picture, the bars are an opinion of their own: a read that
// they confirm stands when the other reader says nothing, and one they contradict falls even if
// the reader that made it repeats it at every scale.
struct BarsCase {
  const char *name;
  std::string read; // the text under check, read by the multi-format reader
  Script second;    // what the other reader says
  bool confirmed;
};
void PrintTo(const BarsCase &c, std::ostream *os) { *os << c.name; }

class CheckRuleWithBars : public ::testing::TestWithParam<BarsCase> {};

TEST_P(CheckRuleWithBars, TheBarsAreASecondOpinion) {
  const BarsCase &c = GetParam();
  // The true code, kRight, drawn at 2 pixels a module where kSymbol lies (scaled to fit).
  vt::CodeStyle style;
  style.module = 2, style.quiet = 0, style.height = 25;
  const GrayImage code = velunor::scan::to_luma(vt::render_ean13(kRight, style));
  GrayImage picture(320, 100, 255);
  for (uint32_t y = 0; y < code.height; ++y)
    for (uint32_t x = 0; x < code.width; ++x)
      picture.pixels[static_cast<size_t>(y + 25) * picture.width + x + 60] =
          code.pixels[static_cast<size_t>(y) * code.width + x];
  const auto w = static_cast<float>(code.width);
  const SymbolQuad symbol = {PointF{60, 35}, PointF{60 + w, 35}, PointF{60 + w, 65},
                             PointF{60, 65}};
  ScriptedReaders readers;
  readers.multi_script = {{1, {{c.read}}}, {2, {{c.read}}}, {3, {{c.read}}}};
  readers.second_script = c.second;
  EXPECT_EQ(confirm_ean13(picture, c.read, EanReader::MultiFormat, symbol, readers), c.confirmed);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, CheckRuleWithBars,
    ::testing::Values(BarsCase{"bars_confirm_what_only_one_reader_reads", kRight, {}, true},
                      BarsCase{"bars_contradict_the_misread", kWrong, {}, false},
                      BarsCase{
                          "a_near_miss_of_the_code_is_not_confirmed", "8470007822950", {}, false},
                      BarsCase{"the_other_reader_contradicting_still_refuses",
                               kRight,
                               {{1, {{kWrong}}}, {2, {{kWrong}}}},
                               false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CheckRule, AgreementAsItIsEndsTheCheckWithoutEnlargedCopies) {
  ScriptedReaders readers;
  readers.second_script = {{1, {{kRight}}}};
  ASSERT_TRUE(confirm_ean13(GrayImage(200, 100), kRight, EanReader::MultiFormat, kSymbol, readers));
  EXPECT_EQ(readers.calls, (std::vector<std::pair<char, int>>{{'s', 1}}));
}

TEST(CheckRule, OnlyProductCodesAreChecked) {
  ScriptedReaders readers;
  readers.second_script = {{1, {{"QZ123"}}}};
  EXPECT_FALSE(
      confirm_ean13(GrayImage(200, 100), "QZ123", EanReader::MultiFormat, kSymbol, readers));
  EXPECT_FALSE(confirm_ean13(GrayImage(), kRight, EanReader::MultiFormat, kSymbol, readers));
}

// ---- the bars around a scan line ------------------------------------------------------------

GrayImage grey_of(const velunor::scan::RgbImage &image) { return velunor::scan::to_luma(image); }

bool covers(const SymbolQuad &q, float x, float y, float margin) {
  return velunor::scan::inside(q, PointF{x, y}, margin);
}

TEST(BarsAroundScanLine, FollowStraightBarsToTheirEndsAndNoFurther) {
  // A code 40 modules high at 2 pixels per module; the digits' row is left out of the drawing.
  auto page = vt::blank_canvas(400, 300);
  const auto code =
      vt::render_ean13(vt::national_ean13(782299), {.module = 2, .quiet = 0, .height = 40});
  vt::place(page, code, 100, 100);
  const SymbolQuad q = velunor::scan::bars_around_scan_line(grey_of(page), {103, 150}, {285, 150});
  // From row 100 to row 180 (the guard bars are as tall as the rest here).
  EXPECT_NEAR(std::min(q[0].y, q[3].y), 100, 3);
  EXPECT_NEAR(std::max(q[0].y, q[3].y), 180, 3);
}

TEST(BarsAroundScanLine, StopAtACodeStackedCloseBelow) {
  auto page = vt::blank_canvas(400, 300);
  const auto top =
      vt::render_ean13(vt::national_ean13(782299), {.module = 2, .quiet = 0, .height = 20});
  const auto below =
      vt::render_ean13(vt::national_ean13(941759), {.module = 2, .quiet = 0, .height = 20});
  vt::place(page, top, 100, 100);
  vt::place(page, below, 100, 148); // 8 pixels of paper between the two
  const SymbolQuad q = velunor::scan::bars_around_scan_line(grey_of(page), {103, 120}, {285, 120});
  EXPECT_LT(std::max(q[0].y, q[3].y), 146);
  EXPECT_GT(std::max(q[0].y, q[3].y), 136);
}

TEST(BarsAroundScanLine, FollowSlantedBars) {
  // The scan line runs along the rows of the picture while the code is turned by 8 degrees:
  // the band found must still reach the ends of the bars, not stop after a few rows.
  auto page = vt::blank_canvas(500, 400);
  const auto code =
      vt::render_ean13(vt::national_ean13(782299), {.module = 2, .quiet = 0, .height = 60});
  vt::place(page, code, 150, 120);
  GrayImage grey = grey_of(page);
  // Turn the picture by 8 degrees about the code's centre.
  const GrayImage turned = [&] {
    GrayImage out(grey.width, grey.height);
    const double a = 8 * 3.14159265 / 180, c = std::cos(a), s = std::sin(a);
    const double cx = 150 + code.width / 2.0, cy = 120 + code.height / 2.0;
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) {
        const double sx = c * (x - cx) + s * (y - cy) + cx, sy = -s * (x - cx) + c * (y - cy) + cy;
        const auto ix = static_cast<int>(std::lround(sx)), iy = static_cast<int>(std::lround(sy));
        out.pixels[y * out.width + x] =
            ix >= 0 && iy >= 0 && ix < int(grey.width) && iy < int(grey.height)
                ? grey.pixels[iy * grey.width + ix]
                : 255;
      }
    return out;
  }();
  const double cx = 150 + code.width / 2.0, cy = 120 + code.height / 2.0;
  const SymbolQuad q = velunor::scan::bars_around_scan_line(
      turned, {static_cast<float>(cx - 80), static_cast<float>(cy)},
      {static_cast<float>(cx + 80), static_cast<float>(cy)});
  const float reach = std::abs(q[3].y - q[0].y);
  EXPECT_GT(reach, 0.8f * code.height) << "the bars are " << code.height << " pixels high";
  EXPECT_TRUE(covers(q, static_cast<float>(cx), static_cast<float>(cy - 50), 3));
}

} // namespace
