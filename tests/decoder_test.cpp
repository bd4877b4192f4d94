// The plain road: the readers on real barcode pictures, and the exact order of reads.
#include <gtest/gtest.h>

#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "common/utf8.h"
#include "scan/core/image_ops.h"
#include "scan/read/attempt_protocol.h"
#include "scan/read/decoder.h"
#include "scan/read/zbar_reader.h"
#include "scan/read/zxing_reader.h"
#include "support/barcode_images.h"

namespace velunor::scan {
namespace {

using testing::blank_canvas;
using testing::inverted;
using testing::place;
using testing::render_ean13;
using testing::render_gs1_datamatrix;
using testing::rotated;

const std::string kEan = "8412345678905";

// ---------------------------------------------------------------------------------------------
// A reader that records every call and answers from a script.

enum class Kind { Single, Pyramid, Ean13 };

struct Call {
  Kind kind;
  GrayImage grey;
  ReaderHints hints;
  PyramidStart start = PyramidStart::FullSize;
};

class RecordingReaders final : public ReaderBackend {
public:
  // Answers call number n (from 0); nothing by default.
  std::function<std::optional<std::string>(size_t, const Call &)> answer;
  // Symbols for the second reader; none by default.
  std::function<std::vector<std::string>(size_t, const Call &)> symbols;
  const ReaderBackend *forward = nullptr; // when set, the real readers answer
  mutable std::vector<Call> calls;

  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &hints) const override {
    calls.push_back({Kind::Single, grey, hints});
    if (forward)
      return forward->read_single(grey, hints);
    return answer ? answer(calls.size() - 1, calls.back()) : std::nullopt;
  }
  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                          PyramidStart start) const override {
    calls.push_back({Kind::Pyramid, grey, hints, start});
    if (forward)
      return forward->read_pyramid(grey, hints, start);
    return answer ? answer(calls.size() - 1, calls.back()) : std::nullopt;
  }
  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    calls.push_back({Kind::Ean13, grey, {}});
    if (forward)
      return forward->read_ean13(grey);
    return symbols ? symbols(calls.size() - 1, calls.back()) : std::vector<std::string>{};
  }
};

// Expected grey pictures, made independently of the code under test.
GrayImage expected_luma(const RgbImage &image) {
  GrayImage out(image.width, image.height);
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    const uint8_t *p = image.pixels.data() + i * 3;
    out.pixels[i] =
        static_cast<uint8_t>(std::lround(0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]));
  }
  return out;
}
GrayImage expected_channel(const RgbImage &image, int c, bool thresholded) {
  GrayImage out(image.width, image.height);
  for (size_t i = 0; i < out.pixels.size(); ++i) {
    const uint8_t v = image.pixels[i * 3 + c];
    out.pixels[i] = thresholded ? (v > 64 ? 255 : 0) : v;
  }
  return out;
}

// The reads of one pass of the three strategies over one picture, in order.
void luma_reads(std::vector<std::pair<Kind, GrayImage>> &out, const RgbImage &p) {
  out.push_back({Kind::Single, expected_luma(p)});
  out.push_back({Kind::Pyramid, expected_luma(p)});
}
void ean13_reads(std::vector<std::pair<Kind, GrayImage>> &out, const RgbImage &p) {
  out.push_back({Kind::Ean13, expected_luma(p)});
}
void channel_reads(std::vector<std::pair<Kind, GrayImage>> &out, const RgbImage &p) {
  for (int c = 0; c < 3; ++c) {
    out.push_back({Kind::Single, expected_channel(p, c, false)});
    out.push_back({Kind::Pyramid, expected_channel(p, c, false)});
    out.push_back({Kind::Single, expected_channel(p, c, true)});
  }
}

// The whole road as the reads it must make, for a picture on which nothing is found.
std::vector<std::pair<Kind, GrayImage>> expected_reads(const RgbImage &image, bool rotations) {
  std::vector<int> turns = rotations ? std::vector<int>{0, 90, 180, 270} : std::vector<int>{0};
  std::vector<std::pair<Kind, GrayImage>> out;
  for (int t : turns)
    luma_reads(out, rotated(image, t));
  for (int t : turns)
    ean13_reads(out, rotated(image, t));
  for (int t : turns)
    channel_reads(out, rotated(image, t));
  if (std::min(image.width, image.height) >= 400)
    return out;
  const RgbImage enlarged = enlarge_with_border(image);
  for (int t : turns) {
    luma_reads(out, rotated(enlarged, t));
    ean13_reads(out, rotated(enlarged, t));
    channel_reads(out, rotated(enlarged, t));
  }
  return out;
}

const char *name(Kind k) {
  return k == Kind::Single ? "single" : k == Kind::Pyramid ? "pyramid" : "second reader";
}

void expect_reads(const RecordingReaders &readers,
                  const std::vector<std::pair<Kind, GrayImage>> &expected) {
  ASSERT_EQ(readers.calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Call &call = readers.calls[i];
    SCOPED_TRACE("read " + std::to_string(i) + " (" + name(expected[i].first) + ")");
    EXPECT_EQ(call.kind, expected[i].first);
    ASSERT_EQ(call.grey.width, expected[i].second.width);
    ASSERT_EQ(call.grey.height, expected[i].second.height);
    EXPECT_TRUE(call.grey.pixels == expected[i].second.pixels);
  }
}

// A small colourful picture with no rotational symmetry: every channel and turn differs.
RgbImage pattern(uint32_t w, uint32_t h) {
  RgbImage image(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t *p = image.pixel(x, y);
      p[0] = static_cast<uint8_t>((x * 37 + y * 11) % 256);
      p[1] = static_cast<uint8_t>((x * 5 + y * 71 + 60) % 256);
      p[2] = static_cast<uint8_t>((x * y * 13 + 64) % 256);
    }
  return image;
}

BarcodeDecoder decoder_with(bool rotations, std::optional<BarcodeFormat> hint = std::nullopt) {
  BarcodeDecoder decoder;
  decoder.try_rotations = rotations;
  decoder.format_hint = hint;
  return decoder;
}

TEST(PlainRoadOrder, SmallPictureWithRotations) {
  const RgbImage image = pattern(7, 5);
  RecordingReaders readers;
  const auto result = decode_image_with(readers, decoder_with(true), image);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ScanError::no_barcodes());
  // 4 × 2 + 4 × 1 + 4 × 9, then 4 turns of the enlarged copy × 12.
  EXPECT_EQ(readers.calls.size(), 96u);
  expect_reads(readers, expected_reads(image, true));
  for (const Call &call : readers.calls)
    if (call.kind != Kind::Ean13) {
      EXPECT_EQ(call.hints.possible_formats,
                (std::set<BarcodeFormat>{BarcodeFormat::Ean13, BarcodeFormat::DataMatrix}));
      EXPECT_TRUE(call.hints.try_harder);
      EXPECT_TRUE(call.hints.also_inverted);
    }
}

TEST(PlainRoadOrder, SmallPictureWithoutRotations) {
  const RgbImage image = pattern(9, 4);
  RecordingReaders readers;
  EXPECT_FALSE(decode_image_with(readers, decoder_with(false), image));
  EXPECT_EQ(readers.calls.size(), 24u); // 2 + 1 + 9 on the picture, the same on the enlarged one
  expect_reads(readers, expected_reads(image, false));
  // The last pass is on the unturned enlarged copy: 9 × 6 + 40 by 4 × 6 + 40.
  EXPECT_EQ(readers.calls.back().grey.width, 94u);
  EXPECT_EQ(readers.calls.back().grey.height, 64u);
}

TEST(PlainRoadOrder, LargePictureIsNeverEnlarged) {
  const RgbImage image = pattern(401, 400);
  {
    RecordingReaders readers;
    EXPECT_FALSE(decode_image_with(readers, decoder_with(true), image));
    EXPECT_EQ(readers.calls.size(), 48u);
    expect_reads(readers, expected_reads(image, true));
  }
  {
    RecordingReaders readers;
    EXPECT_FALSE(decode_image_with(readers, decoder_with(false), image));
    EXPECT_EQ(readers.calls.size(), 12u);
    expect_reads(readers, expected_reads(image, false));
  }
}

TEST(PlainRoadOrder, FormatHintNarrowsEveryReadOfTheMultiFormatReader) {
  RecordingReaders readers;
  EXPECT_FALSE(
      decode_image_with(readers, decoder_with(false, BarcodeFormat::Code128), pattern(3, 3)));
  size_t multi = 0;
  for (const Call &call : readers.calls)
    if (call.kind != Kind::Ean13) {
      ++multi;
      EXPECT_EQ(call.hints.possible_formats, std::set<BarcodeFormat>{BarcodeFormat::Code128});
      EXPECT_TRUE(call.hints.try_harder);
      EXPECT_TRUE(call.hints.also_inverted);
    }
  EXPECT_EQ(multi, 22u);
}

TEST(PlainRoadOrder, FirstTextEndsTheRoad) {
  const RgbImage image = pattern(6, 5);
  // The multi-format reader reads only the picture turned by 270 degrees (its pyramid read);
  // the second reader would read the unturned picture, but its phase never comes.
  const GrayImage turned_270 = expected_luma(rotated(image, 270));
  RecordingReaders readers;
  readers.answer = [&](size_t, const Call &call) -> std::optional<std::string> {
    if (call.kind == Kind::Pyramid && call.grey.pixels == turned_270.pixels)
      return "from-luma-270";
    return std::nullopt;
  };
  readers.symbols = [](size_t, const Call &) { return std::vector<std::string>{"second"}; };
  const auto result = decode_image_with(readers, decoder_with(true), image);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "from-luma-270");
  EXPECT_EQ(readers.calls.size(), 8u);
  for (const Call &call : readers.calls)
    EXPECT_NE(call.kind, Kind::Ean13);
}

TEST(PlainRoadOrder, EveryStepCanGiveTheText) {
  // Whichever read answers first, the road stops right there with its text.
  const RgbImage image = pattern(5, 4);
  for (size_t stop : {0u, 1u, 8u, 11u, 12u, 14u, 47u, 48u, 50u, 60u, 95u}) {
    RecordingReaders readers;
    readers.answer = [&](size_t n, const Call &) -> std::optional<std::string> {
      if (n == stop)
        return "text-" + std::to_string(n);
      return std::nullopt;
    };
    readers.symbols = [&](size_t n, const Call &) {
      return n == stop ? std::vector<std::string>{"text-" + std::to_string(n), "later"}
                       : std::vector<std::string>{};
    };
    const auto result = decode_image_with(readers, decoder_with(true), image);
    ASSERT_TRUE(result) << stop;
    EXPECT_EQ(*result, "text-" + std::to_string(stop));
    EXPECT_EQ(readers.calls.size(), stop + 1);
  }
}

TEST(PlainRoadOrder, SecondReaderTakesOnlyTheFirstSymbolAndOnlyWhenItIsUtf8) {
  const RgbImage image = pattern(4, 4);
  RecordingReaders readers;
  readers.symbols = [](size_t, const Call &) {
    return std::vector<std::string>{"\xff\xfe", "8412345678905"};
  };
  EXPECT_FALSE(decode_image_with(readers, decoder_with(false), image));
  EXPECT_EQ(readers.calls.size(), 24u);

  RecordingReaders good;
  good.symbols = [](size_t, const Call &) {
    return std::vector<std::string>{"caf\xc3\xa9", "other"};
  };
  EXPECT_EQ(decode_ean13(good, image), "caf\xc3\xa9");
}

TEST(PlainRoadOrder, ReaderExceptionsCountAsNothingRead) {
  const RgbImage image = pattern(6, 3);
  RecordingReaders throwing;
  throwing.answer = [](size_t, const Call &) -> std::optional<std::string> {
    throw std::runtime_error("reader broke");
  };
  throwing.symbols = [](size_t, const Call &) -> std::vector<std::string> {
    throw std::runtime_error("reader broke");
  };
  const auto result = decode_image_with(throwing, decoder_with(true), image);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ScanError::no_barcodes());
  EXPECT_EQ(throwing.calls.size(), 96u); // nothing ended the road early

  // A failing single read does not keep the pyramid read of the same picture from answering.
  RecordingReaders half;
  half.answer = [](size_t, const Call &call) -> std::optional<std::string> {
    if (call.kind == Kind::Single)
      throw std::runtime_error("single read broke");
    return "pyramid";
  };
  EXPECT_EQ(decode_image_with(half, decoder_with(true), image).value(), "pyramid");
  EXPECT_EQ(half.calls.size(), 2u);
}

// Each strategy by itself goes on after a read that throws, as the whole road does.
TEST(PlainRoadOrder, AStrategyGoesOnAfterAReadThatThrows) {
  const RgbImage image = pattern(6, 3);
  const BarcodeDecoder decoder = decoder_with(false);
  struct Case {
    const char *name;
    std::function<std::optional<std::string>(const ReaderBackend &)> strategy;
    size_t calls;
  };
  const Case cases[] = {
      {"luminance", [&](const ReaderBackend &r) { return decode_luma(r, decoder, image); }, 2},
      {"channels", [&](const ReaderBackend &r) { return decode_channels(r, decoder, image); }, 2},
  };
  for (const Case &c : cases) {
    RecordingReaders readers;
    readers.answer = [](size_t n, const Call &call) -> std::optional<std::string> {
      if (n == 0 && call.kind == Kind::Single)
        throw std::runtime_error("single read broke");
      return "pyramid";
    };
    EXPECT_EQ(c.strategy(readers).value_or("nothing"), "pyramid") << c.name;
    EXPECT_EQ(readers.calls.size(), c.calls) << c.name;
  }
  RecordingReaders second;
  second.symbols = [](size_t, const Call &) -> std::vector<std::string> {
    throw std::runtime_error("second reader broke");
  };
  EXPECT_FALSE(decode_ean13(second, image));
  EXPECT_EQ(second.calls.size(), 1u);
}

TEST(PlainRoadOrder, ZeroAreaPicturesGiveNoBarcodes) {
  for (auto [w, h] : {std::pair{0u, 0u}, {0u, 30u}, {30u, 0u}}) {
    RecordingReaders readers;
    const auto result = decode_image_with(readers, decoder_with(true), RgbImage(w, h));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ScanError::no_barcodes());
    const auto real = BarcodeDecoder().decode_image(RgbImage(w, h));
    ASSERT_FALSE(real);
    EXPECT_EQ(real.error(), ScanError::no_barcodes());
  }
}

// ---------------------------------------------------------------------------------------------
// The road on readers whose attempts run at the same time: readers that answer by what they are
// given, never by the calls' order, and tell nothing apart from the picture and the read.

struct Read {
  Kind kind;
  GrayImage grey;
  bool operator==(const Read &other) const {
    return kind == other.kind && grey.width == other.grey.width &&
           grey.height == other.grey.height && grey.pixels == other.grey.pixels;
  }
};

class ContentReaders final : public ReaderBackend {
public:
  // The text a read gives, by what it reads.
  std::function<std::optional<std::string>(const Read &)> answer;

  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &) const override {
    return record({Kind::Single, grey});
  }
  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &,
                                          PyramidStart) const override {
    return record({Kind::Pyramid, grey});
  }
  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    if (auto text = record({Kind::Ean13, grey}))
      return {*text};
    return {};
  }
  std::unique_ptr<AttemptReaders> attempt_readers(CheckGate *) const override {
    return std::make_unique<velunor::scan::ForwardingAttempt>(*this);
  }
  bool offers_attempt_readers() const override { return true; }
  std::vector<Read> reads() const {
    const std::lock_guard lock(mutex_);
    return reads_;
  }

private:
  std::optional<std::string> record(Read read) const {
    {
      const std::lock_guard lock(mutex_);
      reads_.push_back(read);
    }
    return answer ? answer(read) : std::nullopt;
  }

  mutable std::mutex mutex_;
  mutable std::vector<Read> reads_;
};

std::vector<Read> as_reads(const std::vector<std::pair<Kind, GrayImage>> &steps) {
  std::vector<Read> out;
  for (const auto &[kind, grey] : steps)
    out.push_back({kind, grey});
  return out;
}

// Whether `made` holds the same reads as `expected`, in any order.
bool same_reads(std::vector<Read> made, const std::vector<Read> &expected) {
  if (made.size() != expected.size())
    return false;
  for (const Read &read : expected) {
    const auto it = std::find(made.begin(), made.end(), read);
    if (it == made.end())
      return false;
    made.erase(it);
  }
  return true;
}

bool one_value(const GrayImage &grey) {
  return std::all_of(grey.pixels.begin(), grey.pixels.end(),
                     [&](uint8_t b) { return b == grey.pixels.front(); });
}

TEST(ConcurrentRoad, TheFirstReadInOrderThatReadsGivesTheText) {
  const RgbImage image = pattern(5, 4);
  const std::vector<Read> road = as_reads(expected_reads(image, true));
  ASSERT_EQ(road.size(), 96u);
  for (const Read &read : road) // every read is asked (no one-valued picture here)
    ASSERT_FALSE(one_value(read.grey));
  for (size_t stop : {0u, 1u, 2u, 8u, 9u, 11u, 12u, 14u, 30u, 47u, 48u, 50u, 60u, 95u}) {
    // The read at `stop` reads, and so do three later ones.
    ASSERT_EQ(std::find(road.begin(), road.end(), road[stop]), road.begin() + stop)
        << "no earlier read reads the same";
    std::vector<size_t> reading = {stop};
    for (size_t later : {stop + 1, stop + 7, road.size() - 1})
      if (later < road.size())
        reading.push_back(later);
    ContentReaders readers;
    readers.answer = [&](const Read &read) -> std::optional<std::string> {
      for (size_t n : reading)
        if (road[n] == read)
          return "text-" + std::to_string(n);
      return std::nullopt;
    };
    const auto result = decode_image_with(readers, decoder_with(true), image);
    ASSERT_TRUE(result) << stop;
    EXPECT_EQ(*result, "text-" + std::to_string(stop));
    // Every read before it was made.
    const std::vector<Read> made = readers.reads();
    for (size_t n = 0; n < stop; ++n)
      EXPECT_NE(std::find(made.begin(), made.end(), road[n]), made.end()) << stop << ": " << n;
  }
}

TEST(ConcurrentRoad, AMissMakesEveryReadOfTheRoad) {
  for (auto [w, h, rotations] : {std::tuple{7u, 5u, true}, {9u, 4u, false}, {401u, 400u, true}}) {
    const RgbImage image = pattern(w, h);
    ContentReaders readers;
    EXPECT_FALSE(decode_image_with(readers, decoder_with(rotations), image));
    EXPECT_TRUE(same_reads(readers.reads(), as_reads(expected_reads(image, rotations))))
        << w << "x" << h;
  }
}

TEST(ConcurrentRoad, PicturesOfOneValueAndRepeatedBytesAreNotRead) {
  // One colour: nothing to read on any picture of it.
  {
    ContentReaders readers;
    EXPECT_FALSE(decode_image_with(readers, decoder_with(true), RgbImage(420, 400, 90)));
    EXPECT_TRUE(readers.reads().empty());
  }
  // Grey (three equal channels): each channel is the grey picture, read single and pyramid
  // before, and each thresholded channel the thresholded red one.
  {
    RgbImage grey(420, 400);
    for (uint32_t y = 0; y < grey.height; ++y)
      for (uint32_t x = 0; x < grey.width; ++x)
        std::fill_n(grey.pixel(x, y), 3, static_cast<uint8_t>((x * 7 + y * 3) % 256));
    ContentReaders readers;
    EXPECT_FALSE(decode_image_with(readers, decoder_with(true), grey));
    std::vector<std::pair<Kind, GrayImage>> expected;
    for (int t : {0, 90, 180, 270}) {
      luma_reads(expected, rotated(grey, t));
      ean13_reads(expected, rotated(grey, t));
      expected.push_back({Kind::Single, expected_channel(rotated(grey, t), 0, true)});
    }
    EXPECT_TRUE(same_reads(readers.reads(), as_reads(expected)));
  }
  // A channel of one value (no blue) and its thresholded copy are not read; the rest is.
  {
    RgbImage no_blue = pattern(420, 400);
    for (size_t i = 2; i < no_blue.pixels.size(); i += 3)
      no_blue.pixels[i] = 0;
    ContentReaders readers;
    EXPECT_FALSE(decode_image_with(readers, decoder_with(false), no_blue));
    std::vector<std::pair<Kind, GrayImage>> expected;
    luma_reads(expected, no_blue);
    ean13_reads(expected, no_blue);
    for (int c : {0, 1}) {
      expected.push_back({Kind::Single, expected_channel(no_blue, c, false)});
      expected.push_back({Kind::Pyramid, expected_channel(no_blue, c, false)});
      expected.push_back({Kind::Single, expected_channel(no_blue, c, true)});
    }
    EXPECT_TRUE(same_reads(readers.reads(), as_reads(expected)));
  }
}

// ---------------------------------------------------------------------------------------------
// Enlargement.

TEST(Enlargement, FactorTable) {
  const std::pair<uint32_t, uint32_t> table[] = {{399, 2}, {300, 2}, {200, 2}, {199, 3}, {134, 3},
                                                 {133, 4}, {100, 4}, {99, 5},  {80, 5},  {79, 6},
                                                 {50, 6},  {1, 6},   {0, 6}};
  for (auto [side, factor] : table)
    EXPECT_EQ(enlargement_factor(side), factor) << "shorter side " << side;
}

TEST(Enlargement, ResizedCopySitsOnAWhiteCanvasWithATwentyPixelBorder) {
  const RgbImage image(50, 300, 0); // black
  const RgbImage big = enlarge_with_border(image);
  ASSERT_EQ(big.width, 340u);
  ASSERT_EQ(big.height, 1840u);
  for (uint32_t y = 0; y < big.height; ++y)
    for (uint32_t x = 0; x < big.width; ++x) {
      const bool inside = x >= 20 && x < 320 && y >= 20 && y < 1820;
      ASSERT_EQ(big.pixel(x, y)[0], inside ? 0 : 255) << x << "," << y;
    }
  // The factor follows the shorter side, whichever it is.
  const RgbImage wide = enlarge_with_border(RgbImage(398, 150, 9));
  EXPECT_EQ(wide.width, 398u * 3 + 40);
  EXPECT_EQ(wide.height, 150u * 3 + 40);
}

TEST(Enlargement, ReadsOfTheEnlargedCopyHaveItsSize) {
  RecordingReaders readers;
  EXPECT_FALSE(decode_image_with(readers, decoder_with(true), RgbImage(50, 300, 128)));
  ASSERT_EQ(readers.calls.size(), 96u);
  const std::pair<uint32_t, uint32_t> sizes[] = {
      {340, 1840}, {1840, 340}, {340, 1840}, {1840, 340}};
  for (size_t turn = 0; turn < 4; ++turn)
    for (size_t i = 0; i < 12; ++i) {
      const Call &call = readers.calls[48 + turn * 12 + i];
      EXPECT_EQ(call.grey.width, sizes[turn].first);
      EXPECT_EQ(call.grey.height, sizes[turn].second);
    }
}

TEST(Enlargement, TheCopyIsEnlargedOnlyAsFarAsItStaysWithinItsPixels) {
  struct Case {
    uint32_t w, h, factor; // 0: no enlarged copy
  };
  const Case table[] = {
      {60, 40, 6},      // 400 × 280: the factor of the shorter side
      {399, 532, 2},    // 838 × 1,104
      {399, 1150, 2},   // 838 × 2,340: 1.96 megapixels
      {399, 1200, 0},   // 838 × 2,440 is too many, and twice is the least enlargement
      {79, 650, 5},     // six times: 514 × 3,940, too many; five times 435 × 3,290
      {16, 3000, 5},    // six times 136 × 18,040; five times 120 × 15,040
      {3000, 16, 5},    // the same turned
      {16, 50000, 0},   // six times was 136 × 300,040
      {16, 200000, 0},  //
      {1000000, 16, 0}, // six times was 6,000,040 × 136
      {399, 300000, 0}, // twice was 838 × 600,040
      {400, 100000, 0}, // the shorter side is not below 400
      {1, 1, 6},        // 46 × 46
      {1, 300000, 0},   //
  };
  for (const auto [w, h, factor] : table) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    EXPECT_EQ(copy_enlargement(w, h), factor);
    const uint64_t pixels =
        factor == 0 ? 0 : (uint64_t{w} * factor + 40) * (uint64_t{h} * factor + 40);
    EXPECT_EQ(enlarged_copy_pixels(w, h), pixels);
    EXPECT_LE(pixels, kEnlargedMaxPixels);
    if (factor != 0) {
      const RgbImage copy = enlarge_with_border(RgbImage(w, h, 0));
      EXPECT_EQ(copy.width, w * factor + 40);
      EXPECT_EQ(copy.height, h * factor + 40);
    }
  }
}

TEST(Channels, ExtractAndThreshold) {
  RgbImage image(2, 1);
  image.pixels = {10, 64, 65, 200, 0, 255};
  EXPECT_EQ(extract_channel(image, 0).pixels, (std::vector<uint8_t>{10, 200}));
  EXPECT_EQ(extract_channel(image, 1).pixels, (std::vector<uint8_t>{64, 0}));
  EXPECT_EQ(extract_channel(image, 2).pixels, (std::vector<uint8_t>{65, 255}));
  EXPECT_EQ(threshold_channel(extract_channel(image, 1)).pixels, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(threshold_channel(extract_channel(image, 2)).pixels, (std::vector<uint8_t>{255, 255}));
  EXPECT_TRUE(extract_channel(RgbImage(), 0).empty());
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("8412345678905"));
  EXPECT_TRUE(is_valid_utf8("01\x1d"
                            "10AB"));
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb7"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));             // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));         // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));     // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80")); // above U+10FFFF
}

// ---------------------------------------------------------------------------------------------
// Real readers on real pictures.

RgbImage ean13_on_page(int degrees, bool light_on_dark) {
  RgbImage page = blank_canvas(520, 460);
  place(page, render_ean13(kEan, {.module = 3, .quiet = 10, .height = 60}), 40, 150);
  page = rotated(page, degrees);
  return light_on_dark ? inverted(page) : page;
}

struct Orientation {
  int degrees;
  bool light_on_dark;
};
const Orientation kOrientations[] = {{0, false},   {90, false}, {180, false},
                                     {270, false}, {0, true},   {90, true}};

TEST(RealReaders, MultiFormatReaderReadsEan13InEveryOrientation) {
  const BarcodeDecoder decoder;
  for (auto [degrees, dark] : kOrientations) {
    const RgbImage page = ean13_on_page(degrees, dark);
    EXPECT_EQ(decode_luma(platform_readers(), decoder, page), kEan)
        << degrees << (dark ? " inverted" : "");
    const auto read = zxing_read(to_luma(page), build_hints(std::nullopt));
    ASSERT_TRUE(read) << degrees;
    EXPECT_EQ(read->text, kEan);
    EXPECT_EQ(read->format, BarcodeFormat::Ean13);
  }
}

TEST(RealReaders, SecondReaderReadsEan13InEveryOrientation) {
  for (auto [degrees, dark] : kOrientations) {
    const RgbImage page = ean13_on_page(degrees, dark);
    EXPECT_EQ(decode_ean13(platform_readers(), page), kEan) << degrees << (dark ? " inverted" : "");
  }
}

TEST(RealReaders, DecodeImageReadsEan13InEveryOrientation) {
  const BarcodeDecoder decoder;
  for (auto [degrees, dark] : kOrientations)
    EXPECT_EQ(decoder.decode_image(ean13_on_page(degrees, dark)).value_or("nothing"), kEan)
        << degrees << (dark ? " inverted" : "");
}

TEST(RealReaders, AlsoInvertedHintIsWhatReadsLightOnDark) {
  const GrayImage dark = to_luma(ean13_on_page(0, true));
  ReaderHints plain = build_hints(std::nullopt);
  plain.also_inverted = false;
  EXPECT_FALSE(zxing_read(dark, plain));
  EXPECT_EQ(zxing_read(dark, build_hints(std::nullopt)).value().text, kEan);
  EXPECT_EQ(zxing_read_pyramid(dark, plain).value().text, kEan); // the inverted layer
}

// The plain road's single read lets a failure of its check or of its gate through to the attempt,
// which counts it as nothing read; callers outside the road get nothing instead of an exception.
TEST(RealReaders, FailuresOfTheCheckReachTheRoadAndNotOtherCallers) {
  const GrayImage page = to_luma(ean13_on_page(0, false));
  const GrayImage dark = to_luma(ean13_on_page(0, true));
  const ReaderHints hints = build_hints(std::nullopt);
  const AcceptRead throwing_check = [](const GrayImage &, const ZxingRead &) -> bool {
    throw std::runtime_error("check broke");
  };
  const std::function<void()> throwing_gate = [] { throw std::runtime_error("gate broke"); };
  EXPECT_THROW(zxing_read_throwing(page, hints, throwing_check), std::runtime_error);
  EXPECT_THROW(zxing_read_throwing(dark, hints, {}, throwing_gate), std::runtime_error);
  EXPECT_THROW(zxing_read_pyramid(page, hints, throwing_check), std::runtime_error);
  EXPECT_FALSE(zxing_read(page, hints, throwing_check));
  EXPECT_FALSE(zxing_read(dark, hints, {}, throwing_gate));
  // Without failures both single reads read the same.
  EXPECT_EQ(zxing_read_throwing(dark, hints).value().text, kEan);
  EXPECT_EQ(zxing_read(dark, hints).value().text, kEan);
}

// The plain road reads each picture inverted itself, after the single read has found nothing on
// the picture as it is (that first pass is what lets the other reads start): a reader that read
// inverted pictures by itself would read them twice and tell the first pass late. Light-on-dark
// codes, black and white and in grey, with and without trying harder.
TEST(RealReaders, TheSingleReadReadsThePictureAsItIsNeverInvertedByItself) {
  const std::string bracketed = "[01]08412345678905[17]271130";
  RgbImage matrix = blank_canvas(400, 360);
  place(matrix, render_gs1_datamatrix(bracketed, {.module = 5, .quiet = 4}), 110, 80);
  const RgbImage linear = ean13_on_page(0, false);
  const auto in_grey = [](const RgbImage &page) {
    return resize(page, page.width * 3 / 4, page.height * 3 / 4, ResizeFilter::Lanczos3);
  };
  struct Case {
    const char *name;
    RgbImage dark_on_light;
    std::string text;
  };
  const Case cases[] = {
      {"EAN-13, black and white", linear, kEan},
      {"EAN-13, grey", in_grey(linear), kEan},
      {"Data Matrix, black and white", matrix, testing::gs1_scanned_form(bracketed)},
      {"Data Matrix, grey", in_grey(matrix), testing::gs1_scanned_form(bracketed)},
  };
  for (const Case &c : cases)
    for (const bool try_harder : {true, false}) {
      const std::string where = std::string(c.name) + (try_harder ? ", harder" : "");
      ReaderHints hints = build_hints(std::nullopt);
      hints.try_harder = try_harder;
      hints.also_inverted = false;
      const GrayImage grey = to_luma(c.dark_on_light);
      ASSERT_EQ(zxing_read(grey, hints).value().text, c.text) << where;
      const GrayImage light_on_dark = invert(grey);
      EXPECT_FALSE(zxing_read(light_on_dark, hints)) << where;
      // The road's inverted pass reads it, on the inverted copy, once told of the first pass.
      hints.also_inverted = true;
      int told = 0;
      std::vector<int> told_before_read;
      const auto read = zxing_read(
          light_on_dark, hints,
          [&](const GrayImage &picture, const ZxingRead &) {
            EXPECT_TRUE(picture.pixels == grey.pixels) << where;
            told_before_read.push_back(told);
            return true;
          },
          [&] { ++told; });
      ASSERT_TRUE(read) << where;
      EXPECT_EQ(read->text, c.text) << where;
      EXPECT_EQ(told_before_read, std::vector<int>{1}) << where;
    }
}

TEST(RealReaders, Gs1DataMatrixKeepsItsGroupSeparators) {
  const std::string bracketed = "[01]08412345678905[17]271130[10]L0T-7[21]SN12345";
  const std::string expected = testing::gs1_scanned_form(bracketed);
  ASSERT_NE(expected.find('\x1d'), std::string::npos);
  RgbImage page = blank_canvas(500, 450);
  place(page, render_gs1_datamatrix(bracketed, {.module = 6, .quiet = 4}), 170, 120);
  EXPECT_EQ(BarcodeDecoder().decode_image(page).value_or("nothing"), expected);

  const auto read = zxing_read(to_luma(page), build_hints(std::nullopt));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->format, BarcodeFormat::DataMatrix);
  // The corners lie on the symbol, inside the place where it was put.
  for (const ReaderPoint &p : read->points) {
    EXPECT_GE(p.x, 170);
    EXPECT_LE(p.x, 170 + 200);
    EXPECT_GE(p.y, 120);
    EXPECT_LE(p.y, 120 + 200);
  }
}

// What the multi-format reader gives for the whole picture at once, under its own local
// threshold.
std::optional<ZxingRead> whole_read(const GrayImage &grey, const std::set<BarcodeFormat> &formats,
                                    bool try_harder) {
  ZXing::BarcodeFormats zx;
  for (BarcodeFormat f : formats)
    zx |= f == BarcodeFormat::Ean13        ? ZXing::BarcodeFormat::EAN13
          : f == BarcodeFormat::DataMatrix ? ZXing::BarcodeFormat::DataMatrix
                                           : ZXing::BarcodeFormat::Code128;
  const ZXing::ImageView view(grey.pixels.data(), static_cast<int>(grey.width),
                              static_cast<int>(grey.height), ZXing::ImageFormat::Lum);
  const ZXing::Result result = ZXing::ReadBarcode(
      view, ZXing::DecodeHints().setFormats(zx).setTryHarder(try_harder).setTryDownscale(false));
  if (!result.isValid())
    return std::nullopt;
  ZxingRead read;
  read.text = result.text();
  for (size_t i = 0; i < 4; ++i)
    read.points[i] = {result.position()[i].x, result.position()[i].y};
  return read;
}

TEST(RealReaders, ABlackAndWhitePictureReadsAsTheReaderReadsItWhole) {
  // A Data Matrix and an EAN-13 side by side, each alone, and neither, as the thresholded
  // channels the plain road reads: the matrix code counts first when the reader tries harder,
  // the linear one otherwise; turned, inverted, and with every format set.
  const std::string bracketed = "[01]08412345678905[17]271130";
  const RgbImage matrix = render_gs1_datamatrix(bracketed, {.module = 5, .quiet = 4});
  const RgbImage linear = render_ean13(kEan, {.module = 3, .quiet = 10, .height = 60});
  RgbImage both = blank_canvas(700, 300);
  place(both, matrix, 40, 60);
  place(both, linear, 300, 80);
  RgbImage matrix_alone = blank_canvas(400, 300);
  place(matrix_alone, matrix, 120, 60);
  RgbImage linear_alone = blank_canvas(500, 300);
  place(linear_alone, linear, 60, 80);
  RgbImage speckled = blank_canvas(300, 200);
  for (size_t i = 0; i < speckled.pixels.size(); i += 3)
    if ((i * 2654435761u) % 7 < 3)
      speckled.pixels[i] = speckled.pixels[i + 1] = speckled.pixels[i + 2] = 0;
  const std::set<BarcodeFormat> format_sets[] = {
      {BarcodeFormat::Ean13, BarcodeFormat::DataMatrix},
      {BarcodeFormat::DataMatrix},
      {BarcodeFormat::Ean13},
      {BarcodeFormat::Ean13, BarcodeFormat::DataMatrix, BarcodeFormat::Code128}};
  size_t read_texts = 0;
  for (const RgbImage *page : {&both, &matrix_alone, &linear_alone, &speckled})
    for (const int degrees : {0, 90})
      for (const bool light_on_dark : {false, true}) {
        const RgbImage turned = rotated(*page, degrees);
        const GrayImage grey = turned_plane(light_on_dark ? inverted(turned) : turned,
                                            {PlaneOf::Kind::ThresholdedChannel, 1}, 0);
        for (const auto &formats : format_sets)
          for (const bool try_harder : {true, false}) {
            ReaderHints hints;
            hints.possible_formats = formats;
            hints.try_harder = try_harder;
            hints.also_inverted = false;
            const auto read = zxing_read(grey, hints);
            const auto whole = whole_read(grey, formats, try_harder);
            const std::string where =
                std::to_string(degrees) + (light_on_dark ? " inverted " : " ") +
                std::to_string(formats.size()) + (try_harder ? " formats, harder" : " formats");
            ASSERT_EQ(read.has_value(), whole.has_value()) << where;
            if (!read)
              continue;
            ++read_texts;
            EXPECT_EQ(read->text, whole->text) << where;
            for (size_t i = 0; i < 4; ++i) {
              EXPECT_EQ(read->points[i].x, whole->points[i].x) << where;
              EXPECT_EQ(read->points[i].y, whole->points[i].y) << where;
            }
          }
      }
  EXPECT_GT(read_texts, 0u);
  // With both codes on the picture, trying harder gives the matrix code, else the linear one.
  const GrayImage grey = turned_plane(both, {PlaneOf::Kind::ThresholdedChannel, 0}, 0);
  ReaderHints hints = build_hints(std::nullopt);
  hints.also_inverted = false;
  EXPECT_EQ(zxing_read(grey, hints).value().format, BarcodeFormat::DataMatrix);
  hints.try_harder = false;
  EXPECT_EQ(zxing_read(grey, hints).value().format, BarcodeFormat::Ean13);
}

TEST(RealReaders, TinyCodeIsReadOnlyAfterEnlargement) {
  RgbImage page = blank_canvas(60, 40);
  place(page, render_gs1_datamatrix("[01]08412345678905", {.module = 1, .quiet = 2}), 20, 10);
  RecordingReaders readers;
  readers.forward = &platform_readers();
  const auto result = decode_image_with(readers, BarcodeDecoder(), page);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "0108412345678905");
  // Every read of the picture itself failed; the successful read was on the enlarged copy
  // (60 × 6 + 40 by 40 × 6 + 40).
  ASSERT_GT(readers.calls.size(), 48u);
  EXPECT_EQ(readers.calls.back().grey.width, 400u);
  EXPECT_EQ(readers.calls.back().grey.height, 280u);
}

TEST(RealReaders, TinyCodeIsReadOnACopyEnlargedLessThanItsShorterSideAsks) {
  // 79 pixels ask for six times, whose copy would have 2.03 megapixels: five times it is.
  // In the middle of the picture, where the matrix-code search starts.
  RgbImage page = blank_canvas(79, 650);
  place(page, render_gs1_datamatrix("[01]08412345678905", {.module = 1, .quiet = 2}), 32, 318);
  ASSERT_EQ(copy_enlargement(page.width, page.height), 5u);
  RecordingReaders readers;
  readers.forward = &platform_readers();
  const auto result = decode_image_with(readers, BarcodeDecoder(), page);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "0108412345678905");
  ASSERT_GT(readers.calls.size(), 48u);
  const GrayImage &last = readers.calls.back().grey;
  EXPECT_EQ(std::set({last.width, last.height}), std::set({79u * 5 + 40, 650u * 5 + 40}));
}

// A Data Matrix in the middle of a picture and an EAN-13 near its left end, both with their quiet
// zones; the picture turned by `degrees`.
GrayImage matrix_and_linear_code(uint32_t width, uint32_t height, int degrees) {
  RgbImage page = blank_canvas(width, height);
  const RgbImage matrix = render_gs1_datamatrix("[01]08412345678905");
  const RgbImage linear = render_ean13(kEan, {.module = 2, .quiet = 10, .height = 50});
  place(page, matrix, (width - matrix.width) / 2, (height - matrix.height) / 2);
  place(page, linear, 10, (height - linear.height) / 2);
  return to_luma(rotated(page, degrees));
}

TEST(RealReaders, OnAThinPictureOnlyLinearCodesAreLookedFor) {
  struct Case {
    uint32_t w, h;
    bool matrix_codes; // whether the matrix-code search runs
  };
  // Up to 4,000 pixels long or up to four times as long as wide: the search runs; longer and
  // thinner pictures are read for linear codes alone, in either orientation.
  const Case table[] = {{4000, 200, true},
                        {4001, 200, false},
                        {4400, 1100, true},
                        {4400, 1099, false},
                        {20000, 200, false}};
  for (const auto [w, h, matrix_codes] : table)
    for (int degrees : {0, 90}) {
      SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + " turned " +
                   std::to_string(degrees));
      const GrayImage grey = matrix_and_linear_code(w, h, degrees);
      // Trying harder, the matrix code is looked for first.
      const auto read = zxing_read(grey, build_hints(std::nullopt));
      ASSERT_TRUE(read);
      EXPECT_EQ(read->format, matrix_codes ? BarcodeFormat::DataMatrix : BarcodeFormat::Ean13);
      // Matrix codes alone asked for: nothing else is read in their place.
      const auto matrix_only = zxing_read(grey, build_hints(BarcodeFormat::DataMatrix));
      EXPECT_EQ(bool(matrix_only), matrix_codes);
      if (matrix_only) {
        EXPECT_EQ(matrix_only->format, BarcodeFormat::DataMatrix);
      }
    }
}

// The real readers, but one read after the other in the road's order.
class InOrder final : public ReaderBackend {
public:
  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &hints) const override {
    return readers_->read_single(grey, hints);
  }
  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                          PyramidStart start) const override {
    return readers_->read_pyramid(grey, hints, start);
  }
  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    return readers_->read_ean13(grey);
  }

private:
  const std::unique_ptr<ReaderBackend> readers_ = readers_for_one_scan();
};

TEST(RealReaders, ReadsAtTheSameTimeGiveTheTextOfTheReadsInOrder) {
  const std::string other = "4006381333931";
  const std::string matrix = testing::gs1_scanned_form("[01]08412345678905[17]271130");
  std::vector<std::pair<std::string, RgbImage>> pictures;
  for (auto [degrees, dark] : kOrientations)
    pictures.push_back({"EAN-13 " + std::to_string(degrees) + (dark ? " inverted" : ""),
                        ean13_on_page(degrees, dark)});
  {
    // Two codes: which one is read depends on the order of the strategies and turns.
    RgbImage page = blank_canvas(700, 520);
    place(page, render_ean13(other, {.module = 2, .quiet = 10, .height = 50}), 30, 40);
    place(page, rotated(render_gs1_datamatrix("[01]08412345678905[17]271130", {.module = 4}), 90),
          420, 250);
    pictures.push_back({"EAN-13 and Data Matrix", page});
    pictures.push_back({"EAN-13 and Data Matrix, turned", rotated(page, 270)});
  }
  {
    // Blurred and low in contrast: read by few strategies, if any.
    RgbImage page = blank_canvas(600, 420, 200);
    place(page, render_ean13(kEan, {.module = 1, .quiet = 6, .height = 30}), 250, 200);
    for (auto &b : page.pixels)
      b = static_cast<uint8_t>(120 + b / 2);
    pictures.push_back({"faint EAN-13", page});
  }
  {
    // Red bars on a grey of the same luminance: no code on the grey picture, one in each channel.
    RgbImage page = blank_canvas(620, 460);
    place(page, render_ean13(other, {.module = 3, .quiet = 10, .height = 60}), 60, 180);
    for (size_t i = 0; i < page.pixels.size(); i += 3) {
      const bool bar = page.pixels[i] < 128;
      page.pixels[i] = bar ? 255 : 54;
      page.pixels[i + 1] = page.pixels[i + 2] = bar ? 0 : 54;
    }
    pictures.push_back({"EAN-13 in the channels only", page});
  }
  {
    RgbImage tiny = blank_canvas(60, 40);
    place(tiny, render_gs1_datamatrix("[01]08412345678905", {.module = 1, .quiet = 2}), 20, 10);
    pictures.push_back({"tiny Data Matrix", tiny});
  }
  pictures.push_back({"blank", blank_canvas(640, 480)});
  const BarcodeDecoder decoder;
  for (const auto &[name, picture] : pictures) {
    const InOrder in_order;
    const auto expected = decode_image_with(in_order, decoder, picture);
    const auto result = decoder.decode_image(picture);
    ASSERT_EQ(bool(result), bool(expected)) << name;
    if (expected) {
      EXPECT_EQ(*result, *expected) << name;
    }
  }
}

TEST(RealReaders, BlankPictureGivesNoBarcodes) {
  const BarcodeDecoder decoder;
  for (auto [w, h] : {std::pair{640u, 480u}, {120u, 90u}}) {
    const auto result = decoder.decode_image(blank_canvas(w, h));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ScanError::no_barcodes());
    EXPECT_EQ(result.error().to_string(), "No barcodes found in image");
  }
}

TEST(RealReaders, MalformedBuffersGiveNothing) {
  GrayImage wrong(10, 10);
  wrong.pixels.resize(99);
  EXPECT_FALSE(zxing_read(wrong, build_hints(std::nullopt)));
  EXPECT_FALSE(zxing_read_pyramid(wrong, build_hints(std::nullopt)));
  EXPECT_FALSE(zxing_read(GrayImage(), build_hints(std::nullopt)));
  EXPECT_TRUE(zbar_scan_ean13(wrong).empty());
  EXPECT_TRUE(zbar_scan_ean13(GrayImage(0, 5)).empty());
  // The second reader gets exactly width × height bytes or nothing is read.
  const GrayImage good = to_luma(ean13_on_page(0, false));
  ASSERT_EQ(zbar_scan_ean13(good).size(), 1u);
  EXPECT_TRUE(
      zbar_scan_ean13(std::span(good.pixels).first(good.pixels.size() - 1), good.width, good.height)
          .empty());
}

TEST(RealReaders, SecondReaderGivesItsSymbolsInOrderWithLocations) {
  RgbImage page = blank_canvas(900, 300);
  place(page, render_ean13(kEan, {.module = 2, .quiet = 10, .height = 50}), 20, 60);
  place(page, render_ean13("4006381333931", {.module = 2, .quiet = 10, .height = 50}), 470, 60);
  const auto symbols = zbar_scan_ean13(to_luma(page));
  ASSERT_EQ(symbols.size(), 2u);
  std::set<std::string> texts{symbols[0].data, symbols[1].data};
  EXPECT_EQ(texts, (std::set<std::string>{kEan, "4006381333931"}));
  for (const auto &symbol : symbols)
    EXPECT_FALSE(symbol.points.empty());
}

// ---------------------------------------------------------------------------------------------
// Thin pictures: the enlarged copy and the reads of a picture far longer than wide.

// Reads nothing and keeps the size of the largest picture it is handed.
class LargestPicture final : public ReaderBackend {
public:
  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &) const override {
    return see(grey);
  }
  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &,
                                          PyramidStart) const override {
    return see(grey);
  }
  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    see(grey);
    return {};
  }
  uint64_t pixels() const { return pixels_; }

private:
  std::optional<std::string> see(const GrayImage &grey) const {
    pixels_ = std::max(pixels_, uint64_t{grey.width} * grey.height);
    return std::nullopt;
  }
  mutable uint64_t pixels_ = 0;
};

enum class Fill { Black, White, Stripes, Checks, Noise };

// A picture of `fill`: stripes two pixels wide run along the longer side, checks are 3 pixels
// square, noise is seeded. Each holds no code, and each but noise packs into a few kilobytes.
RgbImage thin_picture(uint32_t w, uint32_t h, Fill fill) {
  RgbImage image(w, h, fill == Fill::Black ? 0 : 255);
  uint32_t seed = 12345;
  if (fill == Fill::Black || fill == Fill::White)
    return image;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t v = 0;
      switch (fill) {
      case Fill::Stripes:
        v = ((w < h ? x : y) / 2) % 2 ? 0 : 255;
        break;
      case Fill::Checks:
        v = (x / 3 + y / 3) % 2 ? 0 : 255;
        break;
      default:
        seed = seed * 1103515245u + 12345u;
        v = static_cast<uint8_t>(seed >> 16);
        break;
      }
      std::fill_n(image.pixel(x, y), 3, v);
    }
  return image;
}

TEST(ThinPictures, AreReadInSecondsWithNoCopyBeyondItsBound) {
  struct Case {
    uint32_t w, h;
    Fill fill;
  };
  // The first three as the command line met them; the last is enlarged five times.
  const Case table[] = {
      {16, 50000, Fill::Black},   {16, 200000, Fill::Black},   {1000000, 16, Fill::Black},
      {50000, 16, Fill::White},   {16, 200000, Fill::Stripes}, {200000, 16, Fill::Stripes},
      {100, 20000, Fill::Checks}, {20000, 100, Fill::Stripes}, {399, 10000, Fill::Stripes},
      {3, 300000, Fill::Noise},   {16, 3000, Fill::Stripes},
  };
  // Generous: each takes well under a second in a plain build.
  constexpr auto kBound = std::chrono::seconds(60);
  for (const auto [w, h, fill] : table) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + " fill " +
                 std::to_string(static_cast<int>(fill)));
    const RgbImage picture = thin_picture(w, h, fill);
    // No read of the road is handed a picture larger than the picture or the enlarged copy's bound
    // (turned or not, the copy is the same).
    LargestPicture sizes;
    ASSERT_FALSE(decode_image_with(sizes, decoder_with(false), picture));
    ASSERT_LE(sizes.pixels(), std::max(uint64_t{w} * h, kEnlargedMaxPixels));
    // The whole road on the real readers.
    const auto start = std::chrono::steady_clock::now();
    const auto result = BarcodeDecoder().decode_image(picture);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ScanError::no_barcodes());
    EXPECT_LT(took, kBound);
  }
}

} // namespace
} // namespace velunor::scan
namespace velunor::scan {
namespace {

TEST(Pyramid, LayersAreReducedThreeToOneEachReadPlainThenInverted) {
  struct Layer {
    uint32_t w, h;
    uint8_t first;
  };
  std::vector<Layer> seen;
  GrayImage grey(1600, 1203, 10);
  const auto nothing = pyramid_walk(grey, [&](const GrayImage &layer) -> std::optional<ZxingRead> {
    seen.push_back({layer.width, layer.height, layer.pixels.front()});
    return std::nullopt;
  });
  EXPECT_FALSE(nothing);
  // 1600 × 1203, then 533 × 401 (longer side still over 500), then 177 × 133; each twice.
  const std::vector<std::tuple<uint32_t, uint32_t, uint8_t>> expected = {
      {1600, 1203, 10}, {1600, 1203, 245}, {533, 401, 10},
      {533, 401, 245},  {177, 133, 10},    {177, 133, 245}};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(std::make_tuple(seen[i].w, seen[i].h, seen[i].first), expected[i]) << i;
}

TEST(Pyramid, StopsAtFiveHundredAndAtTinyShorterSides) {
  // 4600 × 27 goes on to 1533 × 9, 511 × 3 and 170 × 1.
  for (auto [w, h, layers] : {std::tuple{500u, 500u, 1u},
                              {501u, 2u, 1u},
                              {501u, 3u, 2u},
                              {1502u, 9u, 2u},
                              {4600u, 27u, 4u}}) {
    size_t reads = 0;
    pyramid_walk(GrayImage(w, h), [&](const GrayImage &) -> std::optional<ZxingRead> {
      ++reads;
      return std::nullopt;
    });
    EXPECT_EQ(reads, 2 * layers) << w << "x" << h;
  }
}

// Every pyramid read of the road follows a single read of the same picture with the same hints,
// which has read the full-size layer (plain and inverted) already.
TEST(PlainRoadOrder, PyramidReadsStartAtTheFirstReduction) {
  RecordingReaders readers;
  ASSERT_FALSE(decode_image_with(readers, BarcodeDecoder{}, blank_canvas(120, 80)));
  size_t pyramids = 0;
  for (size_t i = 0; i < readers.calls.size(); ++i) {
    if (readers.calls[i].kind != Kind::Pyramid)
      continue;
    ++pyramids;
    EXPECT_EQ(readers.calls[i].start, PyramidStart::FirstReduction) << "read " << i;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(readers.calls[i - 1].kind, Kind::Single);
    EXPECT_EQ(readers.calls[i - 1].grey.pixels, readers.calls[i].grey.pixels);
  }
  EXPECT_EQ(pyramids, 2u * (4 + 4 * 3));
}

TEST(Pyramid, FirstReductionSkipsTheFullSizeLayer) {
  for (auto [w, h, first_width, reads] :
       {std::tuple{1600u, 1203u, 533u, 4u}, {500u, 500u, 0u, 0u}, {1502u, 9u, 500u, 2u}}) {
    std::vector<uint32_t> widths;
    pyramid_walk(
        GrayImage(w, h),
        [&](const GrayImage &layer) -> std::optional<ZxingRead> {
          widths.push_back(layer.width);
          return std::nullopt;
        },
        {}, PyramidStart::FirstReduction);
    EXPECT_EQ(widths.size(), reads) << w << "x" << h;
    if (!widths.empty()) {
      EXPECT_EQ(widths.front(), first_width) << w << "x" << h;
    }
  }
}

TEST(Pyramid, ARefusedReadCountsAsNothingAndTheWalkGoesOn) {
  std::vector<uint32_t> widths;
  const auto read = pyramid_walk(
      GrayImage(1600, 900),
      [&](const GrayImage &layer) -> std::optional<ZxingRead> {
        widths.push_back(layer.width);
        return ZxingRead{.text = std::to_string(layer.width), .format = std::nullopt, .points = {}};
      },
      [](const GrayImage &picture, const ZxingRead &r) {
        EXPECT_EQ(picture.width, 1600u) << "checked on the full-size picture";
        return r.text == "533";
      });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "533");
  EXPECT_EQ(widths, (std::vector<uint32_t>{1600, 1600, 533}));
}

TEST(Pyramid, PointsOfAReducedLayerAreScaledBack) {
  int calls = 0;
  const auto read = pyramid_walk(GrayImage(1600, 900), [&](const GrayImage &layer) {
    ++calls;
    std::optional<ZxingRead> out;
    if (layer.width == 533 && layer.pixels.front() == 255) { // the inverted second layer
      out = ZxingRead{.text = "x", .format = std::nullopt, .points = {}};
      out->points = {ReaderPoint{10, 20}, {30, 20}, {30, 40}, {10, 40}};
    }
    return out;
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(read->points[0], (ReaderPoint{30, 60}));
  EXPECT_EQ(read->points[2], (ReaderPoint{90, 120}));
}

} // namespace
} // namespace velunor::scan
