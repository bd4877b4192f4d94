// The readers of one scan keep each reader's verdict on its own reads: a read refused for one
// reader is no verdict on the other reader's read of the same text at the same place, since each
// has the other reader as its witness. A verdict holds for the pixels it was reached on: another
// picture of the same size (a colour channel) is checked on its own.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "scan/core/image_ops.h"
#include "scan/read/attempt_protocol.h"
#include "scan/read/reader_backend.h"
#include "support/barcode_images.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;
using velunor::scan::EanReader;
using velunor::scan::GrayImage;
using velunor::scan::PointF;

namespace {

TEST(ScanReaders, EachReaderKeepsItsOwnVerdict) {
  const std::string text = vt::national_ean13(782299);
  // A code not much higher than the places are told apart by (a 32nd of the picture's longer
  // side), so both readers' reads lie at one place.
  velunor::scan::RgbImage page = vt::blank_canvas(2048, 400);
  const velunor::scan::RgbImage code =
      vt::render_ean13(text, {.module = 3, .quiet = 10, .height = 20});
  vt::place(page, code, 448 - code.width / 2, 192 - code.height / 2);
  const GrayImage grey = velunor::scan::to_luma(page);

  std::vector<EanReader> judged;
  // The multi-format reader's reads are refused, the second reader's confirmed.
  const auto readers = velunor::scan::readers_for_one_scan(
      [&](const GrayImage &, const std::string &, EanReader reader, std::span<const PointF>) {
        judged.push_back(reader);
        return reader == EanReader::Second;
      });
  const auto hints = velunor::scan::build_hints(std::nullopt);
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(readers->read_single(grey, hints)) << round;
    EXPECT_EQ(readers->read_ean13(grey), std::vector<std::string>{text}) << round;
  }
  // Each read judged once, the second round given the kept verdicts.
  EXPECT_EQ(judged, (std::vector<EanReader>{EanReader::MultiFormat, EanReader::Second}));
}

TEST(ScanReaders, EachPictureKeepsItsOwnVerdict) {
  const std::string text = vt::national_ean13(782299);
  velunor::scan::RgbImage page = vt::blank_canvas(1200, 400);
  vt::place(page, vt::render_ean13(text, {.module = 3, .quiet = 10, .height = 60}), 300, 100);
  // The same code in two channels of one colour picture: the second a little lighter, as a
  // channel that shows the bars otherwise.
  const GrayImage first = velunor::scan::to_luma(page);
  GrayImage second = first;
  for (uint8_t &v : second.pixels)
    v = static_cast<uint8_t>(v / 2 + 100);

  std::vector<bool> judged_first;
  // Refused on the first channel, confirmed on the second.
  const auto readers = velunor::scan::readers_for_one_scan(
      [&](const GrayImage &picture, const std::string &, EanReader, std::span<const PointF>) {
        judged_first.push_back(picture.pixels == first.pixels);
        return picture.pixels != first.pixels;
      });
  const auto hints = velunor::scan::build_hints(std::nullopt);
  EXPECT_FALSE(readers->read_single(first, hints));
  EXPECT_EQ(readers->read_single(second, hints), text);
  EXPECT_FALSE(readers->read_single(first, hints));
  EXPECT_EQ(readers->read_single(second, hints), text);
  // Each picture's read judged once.
  EXPECT_EQ(judged_first, (std::vector<bool>{true, false}));
}

// A gate that lets every check through and counts the attempt's word that its first pass found
// nothing.
class CountingGate final : public velunor::scan::CheckGate {
public:
  bool enter() override { return true; }
  void leave(bool) override {}
  void first_pass_empty() override { ++first_passes_empty; }
  int first_passes_empty = 0;
};

TEST(ScanReaders, AnAttemptTellsItsGateWhenItsSingleReadGoesOnToTheInvertedPicture) {
  const std::string text = vt::national_ean13(782299);
  velunor::scan::RgbImage page = vt::blank_canvas(1200, 400);
  vt::place(page, vt::render_ean13(text, {.module = 3, .quiet = 10, .height = 60}), 300, 100);
  const GrayImage dark_on_light = velunor::scan::to_luma(page);
  const GrayImage light_on_dark = velunor::scan::invert(dark_on_light);
  const GrayImage blank = velunor::scan::to_luma(vt::blank_canvas(1200, 400));
  struct Case {
    const char *name;
    const GrayImage &picture;
    bool confirmed;
    std::optional<std::string> read;
    int told;
  };
  const Case cases[] = {
      {"read on the first pass", dark_on_light, true, text, 0},
      {"read only inverted", light_on_dark, true, text, 1},
      {"nothing to read", blank, true, std::nullopt, 1},
      {"first read refused", dark_on_light, false, std::nullopt, 1},
  };
  for (const Case &c : cases) {
    const auto readers =
        velunor::scan::readers_for_one_scan([&](const GrayImage &, const std::string &, EanReader,
                                                std::span<const PointF>) { return c.confirmed; });
    CountingGate gate;
    const auto attempt = readers->attempt_readers(&gate);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->read_single(c.picture, velunor::scan::build_hints(std::nullopt)), c.read)
        << c.name;
    EXPECT_EQ(gate.first_passes_empty, c.told) << c.name;
    // The pyramid and the second reader say nothing of the kind.
    (void)attempt->read_pyramid(c.picture, velunor::scan::build_hints(std::nullopt),
                                velunor::scan::PyramidStart::FirstReduction);
    (void)attempt->read_ean13(c.picture);
    EXPECT_EQ(gate.first_passes_empty, c.told) << c.name;
  }
}

} // namespace
