// The sheet identifier search: strip widths, left before right, the "QZ" rule, log lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/box_geometry.h"
#include "support/barcode_images.h"
#include "support/captured_log.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;
namespace vlog = velunor::log;
using velunor::scan::BarcodeDecoder;
using velunor::scan::BarcodeFormat;
using velunor::scan::ReaderHints;
using velunor::scan::RgbImage;

namespace {

ReaderHints identifier_hints() {
  ReaderHints hints;
  hints.possible_formats = {BarcodeFormat::Code128};
  hints.try_harder = true;
  return hints;
}

// The code is drawn without a quiet zone, so the white canvas has to supply it: the 30 pixels on
// the left are 15 modules of 2 pixels, more than the 10 that Code 128 asks for.
RgbImage code128_strip(const std::string &text) {
  RgbImage strip = vt::blank_canvas(600, 300);
  vt::place(strip, vt::render_code128(text, {.module = 2, .quiet = 0, .height = 30}), 30, 100);
  return strip;
}

// Keeps the decoder's messages alone, so that a line logged under another name cannot upset the
// exact comparisons below.
std::vector<std::string> header_lines(const vt::CapturedLog &log) {
  return log.messages(vlog::kDecoder);
}

} // namespace

TEST(IdentifierStrip, WidthIsAQuarterHeldBetween50AndTheWidth) {
  using velunor::scan::identifier_strip_width;
  // The division drops the remainder: 203 / 4 gives 50. Below 200 the lower bound takes over, so
  // 150 gives 50 and not 37, and the picture's own width has the last word: 40 stays 40 and 0
  // stays 0.
  const std::vector<std::pair<uint32_t, uint32_t>> cases = {
      {1920, 480}, {3264, 816}, {1000, 250}, {203, 50}, {150, 50},
      {50, 50},    {40, 40},    {1, 1},      {0, 0},    {201, 50}};
  for (const auto &[width, strip] : cases)
    EXPECT_EQ(identifier_strip_width(width), strip) << width;
}

TEST(SheetId, OnlyTextsBeginningWithQZAreIdentifiers) {
  struct Case {
    std::string printed;
    std::optional<std::string> expected;
  };
  // The match is case-sensitive and starts at the first character; the prefix alone is already an
  // identifier.
  const std::vector<Case> cases = {
      {"QZ20250117", "QZ20250117"},
      {"QZ", "QZ"},
      {"QZ 7 trailing ", "QZ 7 trailing "}, // taken whole, not trimmed
      {"Q", std::nullopt},
      {"qz20250117", std::nullopt},
      {" QZ20250117", std::nullopt},
      {"AB20250117", std::nullopt},
  };
  for (const Case &c : cases)
    EXPECT_EQ(velunor::scan::decode_sheet_id(code128_strip(c.printed), identifier_hints()),
              c.expected)
        << c.printed;
}

TEST(SheetId, IdentifierHintsLookForCode128Only) {
  // An EAN-13 in the strip is no identifier, even one whose text could never start with QZ.
  RgbImage strip = vt::blank_canvas(400, 300);
  vt::place(strip, vt::render_ean13(vt::national_ean13(1), {.module = 2, .quiet = 0}), 30, 50);
  EXPECT_EQ(velunor::scan::decode_sheet_id(strip, identifier_hints()), std::nullopt);
}

TEST(DecodeHeader, UprightSheetReportsLeftStrip) {
  // The capture has to begin before decode_header runs. Comparing the whole list also shows that a
  // hit logs a single decoder line.
  vt::CapturedLog log;
  const auto sheet = vt::make_sheet(vt::default_sheet(1920, 1080));
  const auto [ids, rotated] = BarcodeDecoder{}.decode_header(sheet.image);
  EXPECT_EQ(ids, (std::vector<std::string>{"QZ20250117"}));
  EXPECT_FALSE(rotated);
  EXPECT_EQ(header_lines(log),
            (std::vector<std::string>{"📋 Sheet ID found in LEFT strip: QZ20250117"}));
}

TEST(DecodeHeader, UpsideDownSheetReportsRightStrip) {
  vt::CapturedLog log;
  // Turning the sheet brings its identifier to the right edge, and a hit in the right strip is
  // reported as a turned sheet.
  const auto sheet = vt::make_sheet(vt::default_sheet(1920, 1080, true));
  const auto [ids, rotated] = BarcodeDecoder{}.decode_header(sheet.image);
  EXPECT_EQ(ids, (std::vector<std::string>{"QZ20250117"}));
  EXPECT_TRUE(rotated);
  EXPECT_EQ(header_lines(log),
            (std::vector<std::string>{"📋 Sheet ID found in RIGHT strip: QZ20250117"}));
}

TEST(DecodeHeader, LeftCodeWithoutPrefixLetsTheRightOneWin) {
  RgbImage picture = vt::blank_canvas(1600, 600);
  // At 1600 pixels each strip is 400 wide: the code at 20 lies in the left one, the code at 1300
  // in the right one, which starts at 1200. A readable code without the prefix must neither end
  // the search nor appear among the identifiers.
  vt::place(picture, vt::render_code128("XY111", {.module = 2, .quiet = 0, .height = 30}), 20, 50);
  vt::place(picture, vt::render_code128("QZ222", {.module = 2, .quiet = 0, .height = 30}), 1300,
            400);
  const auto [ids, rotated] = BarcodeDecoder{}.decode_header(picture);
  EXPECT_EQ(ids, (std::vector<std::string>{"QZ222"}));
  EXPECT_TRUE(rotated);
}

// The right strip holds a valid identifier too, yet it neither joins the list nor sets the flag.
TEST(DecodeHeader, IdentifiersAtBothEdgesLeftWins) {
  RgbImage picture = vt::blank_canvas(1600, 600);
  vt::place(picture, vt::render_code128("QZ111", {.module = 2, .quiet = 0, .height = 30}), 20, 50);
  vt::place(picture, vt::render_code128("QZ222", {.module = 2, .quiet = 0, .height = 30}), 1300,
            400);
  const auto [ids, rotated] = BarcodeDecoder{}.decode_header(picture);
  EXPECT_EQ(ids, (std::vector<std::string>{"QZ111"}));
  EXPECT_FALSE(rotated);
}

TEST(DecodeHeader, IdentifierOutsideBothStripsIsNotFound) {
  // In the middle half of the picture: neither strip sees it.
  vt::CapturedLog log;
  RgbImage picture = vt::blank_canvas(1600, 600);
  // The code starts at 650, between the left strip's end at 400 and the right strip's start at
  // 1200.
  vt::place(picture, vt::render_code128("QZ333", {.module = 2, .quiet = 0, .height = 30}), 650,
            250);
  const auto [ids, rotated] = BarcodeDecoder{}.decode_header(picture);
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(rotated);
  EXPECT_EQ(header_lines(log),
            (std::vector<std::string>{
                "ℹ️  No valid QZ sheet identifier found in left or right strips"}));
}

TEST(DecodeHeader, NarrowPictureIsOneStripReportedLeft) {
  // 40 pixels wide: both strips are the whole picture. The code stands upright in it.
  const auto code =
      vt::rotated(vt::render_code128("QZ", {.module = 2, .quiet = 0, .height = 14}), 90);
  // Also guards the unsigned subtraction below, which would wrap around for a code wider than the
  // picture.
  ASSERT_LE(code.width, 36u);
  // The turned code is read along the picture's height, so its quiet zones are the 30 white pixels
  // above and below it.
  RgbImage picture = vt::blank_canvas(40, code.height + 60);
  vt::place(picture, code, (40 - code.width) / 2, 30);
  const auto [ids, rotated] = BarcodeDecoder{}.decode_header(picture);
  EXPECT_EQ(ids, (std::vector<std::string>{"QZ"}));
  EXPECT_FALSE(rotated);
}

// The flag is false when nothing is found as well, so by itself it does not prove an upright
// sheet.
TEST(DecodeHeader, EmptyPictureFindsNothing) {
  const auto [ids, rotated] = BarcodeDecoder{}.decode_header(RgbImage{});
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(rotated);
}
