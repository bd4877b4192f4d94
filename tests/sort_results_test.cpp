// Reading order of a sheet: slant search, columns and rows, upside-down sheets, log lines.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "common/logging.h"
#include "scan/read/barcode_decoder.h"
#include "support/captured_log.h"

namespace vt = velunor::testing;
namespace vlog = velunor::log;
using velunor::scan::BarcodeResult;
using velunor::scan::PixelBox;
using velunor::scan::sort_results;

namespace {

// A result whose box has its centre at (cx, cy) (a 40 × 40 box).
BarcodeResult at(std::string text, uint32_t cx, uint32_t cy) {
  return {std::move(text), std::nullopt, PixelBox{cx - 20, cy - 20, 40, 40}};
}

std::vector<std::string> texts(const std::vector<BarcodeResult> &results) {
  std::vector<std::string> out;
  for (const auto &r : results)
    out.push_back(r.text);
  return out;
}

std::vector<std::string> decoder_lines(const vt::CapturedLog &log) {
  return log.messages(vlog::kDecoder);
}

std::string slant_line(const vt::CapturedLog &log) {
  for (const auto &m : decoder_lines(log))
    if (m.rfind("📐", 0) == 0)
      return m;
  return {};
}

} // namespace

TEST(SortResults, EmptyListLogsNothing) {
  vt::CapturedLog log;
  EXPECT_TRUE(sort_results({}, 1920, false).empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST(SortResults, SingleBoxKeepsMostNegativeAngleAndLogsEveryLine) {
  vt::CapturedLog log;
  const BarcodeResult box{"8470001234561", std::nullopt, PixelBox{100, 100, 40, 40}};
  const auto out = sort_results({box}, 1400, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], box);
  const std::vector<std::string> expected = {
      "📊 sort_results: 1 boxes, is_rotated_180=false, img_w=1400",
      "  box[0] text=\"8470001234561\" x=100 y=100 w=40 h=40 cx=120 cy=120",
      "📐 Best slant correction (tan): -0.268",
      "📋 sort_results final order:",
      "  [01] \"8470001234561\" x=100 y=100 cx=120 cy=120",
  };
  EXPECT_EQ(decoder_lines(log), expected);
}

struct OrderCase {
  const char *name;
  std::vector<BarcodeResult> input;
  uint32_t img_w;
  bool rotated;
  std::vector<std::string> expected;
  const char *slant; // the slant line's value
};

class SortOrder : public ::testing::TestWithParam<OrderCase> {};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

TEST_P(SortOrder, GivesReadingOrder) {
  const OrderCase &c = GetParam();
  vt::CapturedLog log;
  const auto out = sort_results(c.input, c.img_w, c.rotated);
  EXPECT_EQ(texts(out), c.expected);
  EXPECT_EQ(slant_line(log), std::string("📐 Best slant correction (tan): ") + c.slant);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SortOrder,
    ::testing::Values(
        // One upright column is read from the bottom of the picture upward.
        OrderCase{
            "column_upright",
            {at("120", 120, 120), at("320", 120, 320), at("520", 120, 520), at("720", 120, 720)},
            1400,
            false,
            {"720", "520", "320", "120"},
            "0.000"},
        OrderCase{
            "column_upside_down",
            {at("320", 120, 320), at("720", 120, 720), at("120", 120, 120), at("520", 120, 520)},
            1400,
            true,
            {"120", "320", "520", "720"},
            "0.000"},
        // −1° is the first angle that puts each column into one bin.
        OrderCase{"two_by_two",
                  {at("a", 120, 120), at("b", 320, 120), at("c", 120, 320), at("d", 320, 320)},
                  1400,
                  false,
                  {"c", "a", "d", "b"},
                  "-0.017"},
        OrderCase{"two_by_two_upside_down",
                  {at("a", 120, 120), at("b", 320, 120), at("c", 120, 320), at("d", 320, 320)},
                  1400,
                  true,
                  {"b", "d", "a", "c"},
                  "-0.017"},
        // Equal keys keep their input order (both sorts are stable).
        OrderCase{"equal_keys_stable",
                  {at("first", 500, 500), at("second", 500, 500), at("third", 500, 500)},
                  1400,
                  false,
                  {"first", "second", "third"},
                  "-0.268"},
        // Results without position sit at (0, 0): they come first and are never lost.
        OrderCase{"without_position",
                  {at("boxed", 500, 500), BarcodeResult{"zbar", std::nullopt, std::nullopt},
                   BarcodeResult{"zero", std::nullopt, PixelBox{0, 0, 0, 0}}},
                  1400,
                  false,
                  {"zbar", "zero", "boxed"},
                  "-0.268"},
        // Narrower than 14 pixels the column threshold is 0: every box is a column of its
        // own, in column-key order, and the loop ends.
        OrderCase{"narrow_picture",
                  {BarcodeResult{"c", std::nullopt, PixelBox{8, 0, 2, 2}},
                   BarcodeResult{"a", std::nullopt, PixelBox{0, 0, 2, 2}},
                   BarcodeResult{"b", std::nullopt, PixelBox{4, 0, 2, 2}},
                   BarcodeResult{"a2", std::nullopt, PixelBox{0, 0, 2, 2}}},
                  10,
                  false,
                  {"a", "a2", "b", "c"},
                  "-0.268"},
        OrderCase{"narrow_picture_upside_down",
                  {BarcodeResult{"c", std::nullopt, PixelBox{8, 0, 2, 2}},
                   BarcodeResult{"a", std::nullopt, PixelBox{0, 0, 2, 2}},
                   BarcodeResult{"b", std::nullopt, PixelBox{4, 0, 2, 2}}},
                  13,
                  true,
                  {"c", "b", "a"},
                  "-0.268"},
        // The slant search has img_w / 10 + 100 bins: keys beyond them are not counted (no
        // box counted leaves the slant at 0), however wide the picture.
        OrderCase{"keys_beyond_the_bins_are_not_counted",
                  {at("low", 1000, 100), at("high", 1000, 300)},
                  100,
                  false,
                  {"high", "low"},
                  "0.000"},
        OrderCase{"widest_picture_counts_them",
                  {at("low", 1000, 100), at("high", 1000, 300)},
                  4294967295u,
                  false,
                  {"high", "low"},
                  "-0.017"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SortResults, KeyExactlyThresholdAwayStartsNextColumn) {
  // img_w 1400: thr = (1400 / 2) / 7 = 100. Boxes on row 0 have the keys cx exactly.
  vt::CapturedLog log;
  const std::vector<BarcodeResult> in = {
      {"k200", std::nullopt, PixelBox{190, 0, 20, 0}},
      {"k100", std::nullopt, PixelBox{90, 0, 20, 0}},
      {"k199", std::nullopt, PixelBox{189, 0, 20, 0}},
  };
  EXPECT_EQ(texts(sort_results(in, 1400, false)),
            (std::vector<std::string>{"k100", "k199", "k200"}));
  // Upside down the columns run from the largest key: 200 and 199 share one, 100 is next.
  EXPECT_EQ(texts(sort_results(in, 1400, true)),
            (std::vector<std::string>{"k200", "k199", "k100"}));
}

TEST(SortResults, LeaningSheetIsReadColumnByColumn) {
  // A 7 × 4 grid whose columns lean by 15°: without the correction the lowest row of a column
  // lies 201 pixels (more than the threshold of 137) from its top row.
  const double lean = std::tan(15.0 * std::numbers::pi / 180.0);
  std::vector<BarcodeResult> in;
  std::vector<std::string> expected;
  for (int col = 0; col < 7; ++col)
    for (int row = 3; row >= 0; --row)
      expected.push_back(std::to_string(col) + "/" + std::to_string(row));
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 7; ++col) {
      const uint32_t cy = 150 + 250 * row;
      const auto cx = static_cast<uint32_t>(std::lround(105 + 250 * col + cy * lean));
      in.push_back(at(std::to_string(col) + "/" + std::to_string(row), cx, cy));
    }
  vt::CapturedLog log;
  const auto out = sort_results(in, 1920, false);
  EXPECT_EQ(texts(out), expected);
  EXPECT_EQ(slant_line(log), "📐 Best slant correction (tan): 0.268");
}

TEST(SortResults, PositionlessBoxesGetNoLinesButCount) {
  vt::CapturedLog log;
  sort_results({BarcodeResult{"none", std::nullopt, std::nullopt}, at("b", 300, 300)}, 1400, false);
  const auto lines = decoder_lines(log);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "  box[1] text=\"b\" x=280 y=280 w=40 h=40 cx=300 cy=300");
  // The positionless result is first in the output (key 0) and takes number 01 without a line.
  EXPECT_EQ(lines[4], "  [02] \"b\" x=280 y=280 cx=300 cy=300");
}

TEST(SortResults, ControlCharactersInTextsAreEscapedInLogLines) {
  vt::CapturedLog log;
  sort_results({at("evil\x1b[2Jtext", 300, 300)}, 1400, false);
  for (const auto &line : log.lines())
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}
