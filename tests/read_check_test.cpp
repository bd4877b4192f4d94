// Verified product-code reads: the rule that decides whether a 13-digit read is reported, with
// readers scripted per scale, and the bars found around a scan line on drawn codes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "scan/check/code_place.h"
#include "scan/check/read_check.h"
#include "scan/check/symbol_quad.h"
#include "scan/core/image_ops.h"
#include "support/barcode_images.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;
using velunor::scan::check_ean13;
using velunor::scan::confirm_ean13;
using velunor::scan::EanReader;
using velunor::scan::GrayImage;
using velunor::scan::Opinion;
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

// Thirteen digits whose check digit does not hold are no product code, whoever agrees with them.
TEST(CheckRule, ATextWithAWrongCheckDigitIsRefused) {
  const std::string wrong_check = "8470007822997";
  ScriptedReaders readers;
  readers.second_script = {{1, {{wrong_check}}}, {2, {{wrong_check}}}, {3, {{wrong_check}}}};
  EXPECT_FALSE(
      confirm_ean13(GrayImage(200, 100), wrong_check, EanReader::MultiFormat, kSymbol, readers));
}

// ---- two readers misreading alike, and a neighbouring code ----------------------------------

// The other reader as a fake that reads `text` wherever it is asked, at the middle of the
// picture it is given (the area around the place, or a copy of it).
class AlwaysReads final : public WitnessReaders {
public:
  explicit AlwaysReads(std::string text) : text_(std::move(text)) {}
  std::optional<SymbolRead> multi_format(const GrayImage &grey) const override {
    return at_middle(grey);
  }
  std::vector<SymbolRead> second(const GrayImage &grey) const override { return {at_middle(grey)}; }

private:
  SymbolRead at_middle(const GrayImage &grey) const {
    const float x = static_cast<float>(grey.width) / 2, y = static_cast<float>(grey.height) / 2;
    return {text_, {{x - 5, y}, {x + 5, y}}};
  }
  std::string text_;
};

// Readers that read nothing anywhere.
class ReadNothing final : public WitnessReaders {
public:
  std::optional<SymbolRead> multi_format(const GrayImage &) const override { return {}; }
  std::vector<SymbolRead> second(const GrayImage &) const override { return {}; }
};

// `text` drawn at 4 pixels a module and seen in perspective, turned by `degrees` about the
// vertical axis (the right end farther away), `middle` pixels a module at the code's middle,
// blurred by `blur` pixels, with mild sensor noise; and where its bars lie in the picture.
struct Seen {
  GrayImage grey;
  SymbolQuad bars;
};
Seen slanted(const std::string &text, double degrees, double middle, double blur) {
  vt::CodeStyle style;
  style.module = 4, style.quiet = 12, style.height = 60;
  const GrayImage flat = velunor::scan::to_luma(vt::render_ean13(text, style));
  const double w = flat.width, h = flat.height, turn = degrees * M_PI / 180;
  // A pinhole camera at distance 1.6 code lengths; the focal length sets the module at the
  // middle.
  const double distance = 1.6 * w, focal = middle / 4 * distance / std::cos(turn);
  const double cx = 1.2 * w * middle / 4 / std::cos(turn) / 2 + 40,
               cy = h * focal / distance / 2 + 30;
  const auto seen = [&](double x, double y) {
    const double X = x - w / 2, Y = y - h / 2, z = distance + X * std::sin(turn);
    return cv::Point2f(static_cast<float>(cx + focal * X * std::cos(turn) / z),
                       static_cast<float>(cy + focal * Y / z));
  };
  const std::vector<cv::Point2f> from = {
      {0, 0}, {float(w), 0}, {float(w), float(h)}, {0, float(h)}};
  std::vector<cv::Point2f> to;
  for (const cv::Point2f &p : from)
    to.push_back(seen(p.x, p.y));
  const cv::Mat source(static_cast<int>(flat.height), static_cast<int>(flat.width), CV_8UC1,
                       const_cast<uint8_t *>(flat.pixels.data()));
  cv::Mat out;
  const int width = static_cast<int>(std::ceil(2 * cx)),
            height = static_cast<int>(std::ceil(2 * cy));
  cv::warpPerspective(source, out, cv::getPerspectiveTransform(from, to), cv::Size(width, height),
                      cv::INTER_AREA, cv::BORDER_CONSTANT, cv::Scalar(255));
  cv::GaussianBlur(out, out, cv::Size(0, 0), blur);
  cv::RNG random(7);
  cv::Mat noisy;
  out.convertTo(noisy, CV_16S);
  cv::Mat n(out.size(), CV_16S);
  random.fill(n, cv::RNG::NORMAL, 0, 3);
  noisy += n;
  noisy.convertTo(out, CV_8U);
  Seen s;
  s.grey = GrayImage(static_cast<uint32_t>(out.cols), static_cast<uint32_t>(out.rows));
  std::memcpy(s.grey.pixels.data(), out.data, s.grey.pixels.size());
  // The bars from the first guard to the last, over their height.
  const double q0 = style.quiet * 4.0, q1 = w - style.quiet * 4.0;
  const double top = style.quiet * 4.0, bottom = h - style.quiet * 4.0;
  const auto p = [&](double x, double y) {
    const cv::Point2f c = seen(x, y);
    return PointF{c.x, c.y};
  };
  s.bars = {p(q0, top), p(q1, top), p(q1, bottom), p(q0, bottom)};
  return s;
}

// A misread that both readers make alike: the other reader agrees, and only the bars can tell.
// Where they clearly contradict the read, it is refused all the same; the true text they do not
// contradict.
struct SlantCase {
  const char *name;
  double degrees, middle, blur;
  std::string misread;
};
void PrintTo(const SlantCase &c, std::ostream *os) { *os << c.name; }

class ReadersMisreadingAlike : public ::testing::TestWithParam<SlantCase> {};

TEST_P(ReadersMisreadingAlike, AreOutvotedByTheBars) {
  const SlantCase &c = GetParam();
  const Seen seen = slanted(kRight, c.degrees, c.middle, c.blur);
  for (const EanReader reader : {EanReader::Second, EanReader::MultiFormat}) {
    const auto trace = check_ean13(seen.grey, c.misread, reader, seen.bars, AlwaysReads(c.misread));
    EXPECT_EQ(trace.other_reader, Opinion::Agrees);
    EXPECT_EQ(trace.verdict, Opinion::Contradicts)
        << "bars " << static_cast<int>(trace.bar_opinion) << ", digits "
        << (trace.bars && trace.bars->digit_margin ? *trace.bars->digit_margin : 0.0) << ", rival "
        << (trace.bars ? trace.bars->rival : "") << " margin "
        << (trace.bars ? trace.bars->margin : 0.0);
    const auto right = check_ean13(seen.grey, kRight, reader, seen.bars, AlwaysReads(kRight));
    EXPECT_EQ(right.verdict, Opinion::Agrees)
        << "bars " << static_cast<int>(right.bar_opinion) << ", digits "
        << (right.bars && right.bars->digit_margin ? *right.bars->digit_margin : 0.0) << ", rival "
        << (right.bars ? right.bars->rival : "") << " margin "
        << (right.bars ? right.bars->margin : 0.0) << " expl "
        << (right.bars ? right.bars->explained : 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Slants, ReadersMisreadingAlike,
    ::testing::Values(SlantCase{"near_miss_at_60_degrees", 60, 1.8, 0.6, "8470007822950"},
                      SlantCase{"near_miss_at_60_degrees_larger", 60, 2.2, 0.6, "8470007822950"},
                      SlantCase{"other_near_miss_at_60_degrees", 60, 2.2, 0.6, "8470007828990"},
                      SlantCase{"ink_spread_misread_at_60_degrees", 60, 2.5, 0.5, kWrong},
                      SlantCase{"near_miss_at_50_degrees", 50, 2.0, 0.5, "8470007822950"},
                      SlantCase{"other_near_miss_at_45_degrees", 45, 2.2, 0.7, "8470007828990"},
                      SlantCase{"near_miss_at_40_degrees", 40, 2.0, 0.6, "8470007822950"}),
    [](const auto &info) { return std::string(info.param.name); });

// Two codes stacked close, one above the other, the same but for their last digits: the place of
// the upper code's read reaches no further than its own bars, and at a place that spans both the
// bars do not vouch for the upper code's text, which explains only part of it.
TEST(NeighbourStacked, ThePlaceOfAReadEndsAtItsOwnCodeAndASpanningPlaceIsRefused) {
  const std::string upper = "8470007822998", lower = "8470007822950";
  auto page = vt::blank_canvas(320, 240);
  const vt::CodeStyle style{.module = 2, .quiet = 0, .height = 40};
  vt::place(page, vt::render_ean13(upper, style), 60, 30);
  vt::place(page, vt::render_ean13(lower, style), 60, 30 + 80 + 3); // 3 pixels of paper between
  cv::Mat grey(240, 320, CV_8UC1);
  GrayImage picture = velunor::scan::to_luma(page);
  const cv::Mat view(240, 320, CV_8UC1, picture.pixels.data());
  cv::GaussianBlur(view, grey, cv::Size(0, 0), 0.6);
  std::memcpy(picture.pixels.data(), grey.data, picture.pixels.size());
  // The second reader's points: the ends of its scan lines, most of them over the upper code,
  // one pair over the lower.
  const float left = 60, right = 60 + 190;
  const std::vector<PointF> points = {{left, 32}, {right, 33}, {left, 60},  {right, 61},
                                      {left, 90}, {right, 91}, {left, 150}, {right, 151}};
  const SymbolQuad place = velunor::scan::place_of_read(picture, EanReader::Second, points);
  float top = place[0].y, bottom = place[0].y;
  for (const PointF &p : place)
    top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  EXPECT_LE(bottom, 30 + 80 + 2) << "the place reaches from row " << top << " to row " << bottom
                                 << " across the paper at rows 110 to 113";
  const SymbolQuad spanning = {PointF{left, 31}, PointF{right, 31}, PointF{right, 192},
                               PointF{left, 192}};
  for (const std::string &text : {upper, lower})
    EXPECT_FALSE(confirm_ean13(picture, text, EanReader::Second, spanning, ReadNothing())) << text;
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
