// Decoding one line across an EAN-13 by the distances between similar edges: the text comes back
// either way along the line, with the bars grown or thinned by ink, with the digits that only the
// bars' width tells apart; a line that is not a whole valid code gives nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "scan/core/image_ops.h"
#include "scan/check/edge_decode.h"
#include "support/barcode_images.h"

namespace vt = velunor::testing;
using velunor::scan::decode_ean13_edges;

namespace {

constexpr double kSamples = 4.0; // samples a module

// A row through the bars of the code drawn `kSamples` pixels a module, ten modules of quiet zone.
std::vector<double> line_of(const std::string &text) {
  const auto grey = velunor::scan::to_luma(vt::render_ean13(
      text, {.module = static_cast<uint32_t>(kSamples), .quiet = 10, .height = 30}));
  const size_t row = grey.height / 3;
  std::vector<double> line(grey.width);
  for (size_t x = 0; x < grey.width; ++x)
    line[x] = grey.pixels[row * grey.width + x];
  return line;
}

// Every bar grown by `samples` on each side (ink spread), or thinned when negative.
std::vector<double> spread(const std::vector<double> &line, int samples) {
  std::vector<double> out(line.size());
  const int reach = std::abs(samples);
  for (size_t i = 0; i < line.size(); ++i) {
    const size_t a = i >= static_cast<size_t>(reach) ? i - reach : 0;
    const size_t b = std::min(line.size(), i + reach + 1);
    const auto [lo, hi] = std::minmax_element(line.begin() + a, line.begin() + b);
    out[i] = samples > 0 ? *lo : *hi;
  }
  return out;
}

// A three-sample blur, with the light and dark levels of a photo rather than of paper and ink.
std::vector<double> camera_like(const std::vector<double> &line) {
  std::vector<double> out(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const double before = line[i > 0 ? i - 1 : i], after = line[i + 1 < line.size() ? i + 1 : i];
    out[i] = 40 + 0.6 * (before + 2 * line[i] + after) / 4;
  }
  return out;
}

struct LineCase {
  const char *name;
  std::string text;
  int spread; // samples (a quarter module each) grown on each side of every bar
  bool backwards;
};

// Shown by its name in test listings.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class EdgeDecode : public ::testing::TestWithParam<LineCase> {};

TEST_P(EdgeDecode, GivesTheText) {
  const LineCase &c = GetParam();
  std::vector<double> line =
      camera_like(c.spread ? spread(line_of(c.text), c.spread) : line_of(c.text));
  if (c.backwards)
    std::reverse(line.begin(), line.end());
  EXPECT_EQ(decode_ean13_edges(line, kSamples), std::vector<std::string>{c.text});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EdgeDecode,
    ::testing::Values(LineCase{"plain", "8470007822998", 0, false},
                      LineCase{"backwards", "8470007822998", 0, true},
                      // Ink spread of half a module on each bar, and bars thinned as much.
                      LineCase{"grown_bars", "8470007822998", 1, false},
                      LineCase{"thinned_bars", "8470007822998", -1, true},
                      // 1/7 and 2/8 in both halves and both parities of the left half.
                      LineCase{"ones_sevens_twos_eights", "9172817281727", 0, false},
                      LineCase{"ones_sevens_grown", "4827182718273", 1, true},
                      LineCase{"first_digit_zero", "0012345678905", 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EdgeDecode, WhatIsNotAWholeValidCodeGivesNothing) {
  const std::vector<double> code = camera_like(line_of("8470007822998"));
  EXPECT_TRUE(decode_ean13_edges(std::vector<double>(400, 200.0), kSamples).empty()) << "paper";
  EXPECT_TRUE(decode_ean13_edges({}, kSamples).empty());
  // Cut inside the right half: the end guard is missing.
  EXPECT_TRUE(
      decode_ean13_edges(std::vector<double>(code.begin(), code.begin() + 300), kSamples).empty());
  // The code runs into the end of the line: no quiet zone before its start.
  EXPECT_TRUE(
      decode_ean13_edges(std::vector<double>(code.begin() + 40, code.end()), kSamples).empty());
  // Nor where the line goes on off the picture (NaN): nothing there is taken for paper.
  std::vector<double> off_the_edge(60, std::numeric_limits<double>::quiet_NaN());
  off_the_edge.insert(off_the_edge.end(), code.begin() + 40, code.end());
  EXPECT_TRUE(decode_ean13_edges(off_the_edge, kSamples).empty());
  // The whole quiet zone on the picture is enough.
  std::vector<double> quiet_shown(60, std::numeric_limits<double>::quiet_NaN());
  quiet_shown.insert(quiet_shown.end(), code.begin(), code.end());
  EXPECT_EQ(decode_ean13_edges(quiet_shown, kSamples), std::vector<std::string>{"8470007822998"});
  // The first two modules of the third digit inked over: that digit changes or fails, and the
  // check digit with it; no other valid text comes out.
  std::vector<double> damaged = code;
  const auto third_digit = static_cast<long>((10 + 3 + 2 * 7) * kSamples);
  std::fill(damaged.begin() + third_digit, damaged.begin() + third_digit + 8,
            *std::min_element(code.begin(), code.end()));
  EXPECT_TRUE(decode_ean13_edges(damaged, kSamples).empty());
}

} // namespace
