// Pixel operations: grey conversion, quarter turns, the resampler, crop and paste, sampling
// between pixels.
#include <gtest/gtest.h>

#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "scan/core/image_ops.h"
#include "scan/core/sampling.h"

namespace velunor::scan {
namespace {

// Each pixel carries its own coordinates, red = x and green = y, with blue mixing both, so a test
// can tell where a moved pixel came from. The values stay distinct only while they fit a byte: the
// largest picture made here, 10 x 8, reaches 9 * 16 + 7 = 151 in blue.
RgbImage numbered(uint32_t w, uint32_t h) {
  RgbImage image(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t *p = image.pixel(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x * 16 + y);
    }
  return image;
}

// The width is taken from the vector before it is moved away, so the buffer put in place of the
// constructor's own still holds width * 1 bytes.
GrayImage grey_row(std::vector<uint8_t> values) {
  GrayImage image(static_cast<uint32_t>(values.size()), 1);
  image.pixels = std::move(values);
  return image;
}

// The weights are 0.2126, 0.7152 and 0.0722: 255 times each gives 54.2, 182.4 and 18.4. White also
// checks that rounding comes after the sum, since 54 + 182 + 18 would be only 254.
TEST(ImageOps, LumaUsesRec709Weights) {
  RgbImage image(5, 1);
  const uint8_t colours[5][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}};
  for (uint32_t x = 0; x < 5; ++x)
    std::copy(colours[x], colours[x] + 3, image.pixel(x, 0));
  const GrayImage grey = to_luma(image);
  ASSERT_EQ(grey.width, 5u);
  ASSERT_EQ(grey.height, 1u);
  // Rec. 601 would give 76, 150, 29.
  EXPECT_EQ(grey.pixels, (std::vector<uint8_t>{54, 182, 18, 255, 0}));
}

// A clockwise quarter turn sends source (x, y) to (h - 1 - y, x), so the top left pixel (0, 0) of
// this 4 x 3 picture lands at (2, 0), the top right corner. Three quarter turns send it to (0, 3),
// the bottom left.
TEST(ImageOps, QuarterTurnsMovePixelsClockwise) {
  const RgbImage image = numbered(4, 3); // w = 4, h = 3
  const RgbImage r90 = rotate90(image);
  const RgbImage r180 = rotate180(image);
  const RgbImage r270 = rotate270(image);
  // Quarter turns swap the sides. The sizes are asserted before the loop because the loop computes
  // pixel addresses from them.
  ASSERT_EQ(r90.width, 3u);
  ASSERT_EQ(r90.height, 4u);
  ASSERT_EQ(r270.width, 3u);
  ASSERT_EQ(r270.height, 4u);
  ASSERT_EQ(r180.width, 4u);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      const uint8_t *p = image.pixel(x, y);
      EXPECT_TRUE(std::equal(p, p + 3, r90.pixel(3 - 1 - y, x)));
      EXPECT_TRUE(std::equal(p, p + 3, r180.pixel(4 - 1 - x, 3 - 1 - y)));
      EXPECT_TRUE(std::equal(p, p + 3, r270.pixel(y, 4 - 1 - x)));
    }
  // Turning by 270 and then by 90 degrees makes a full circle, so the bytes must come back
  // exactly, not just the size.
  EXPECT_EQ(rotate90(rotate270(image)).pixels, image.pixels);
}

// A flat picture stays flat only if the weights of each output pixel sum to one, also at the
// borders where the kernel is cut. The sizes cover no change, an exact 3x enlargement, shrinking,
// a single pixel, and one side growing while the other shrinks.
TEST(ImageOps, ResizeKeepsAConstantPictureConstantAtExactSizes) {
  const RgbImage flat(37, 23, 131);
  const struct {
    uint32_t w, h;
  } sizes[] = {{37, 23}, {111, 69}, {10, 7}, {1, 1}, {200, 3}, {5, 150}};
  for (auto filter : {ResizeFilter::Nearest, ResizeFilter::Triangle, ResizeFilter::Lanczos3})
    for (auto [w, h] : sizes) {
      const RgbImage out = resize(flat, w, h, filter);
      ASSERT_EQ(out.width, w);
      ASSERT_EQ(out.height, h);
      ASSERT_EQ(out.pixels.size(), size_t{w} * h * 3);
      for (uint8_t b : out.pixels)
        ASSERT_EQ(b, 131) << "filter " << int(filter) << " to " << w << "x" << h;
    }
}

TEST(ImageOps, EnlargingByThreeKeepsTheSourceSamplesAtTheirCentres) {
  // With an odd integer factor every third output centre falls on a source centre, where the
  // Lanczos-3 and triangle kernels are 1 at the centre and 0 at every other source sample.
  const GrayImage src = grey_row({10, 200, 30, 90, 250, 0, 120});
  for (auto filter : {ResizeFilter::Triangle, ResizeFilter::Lanczos3, ResizeFilter::Nearest}) {
    const GrayImage out = resize(src, 21, 1, filter);
    ASSERT_EQ(out.width, 21u);
    // Output i * 3 + 1 has its centre at (i * 3 + 1.5) / 3 = i + 0.5 in source units. For i = 2
    // that is output 7, at 2.5, which must give back sample 2, the value 30.
    for (uint32_t i = 0; i < 7; ++i)
      EXPECT_EQ(out.pixels[i * 3 + 1], src.pixels[i]) << "filter " << int(filter);
  }
}

// Lanczos has negative lobes, so weighted sums beside a hard step fall below 0 or rise above 255
// before they are stored as bytes.
TEST(ImageOps, LanczosOvershootIsClampedToBytes) {
  const GrayImage step = grey_row({0, 0, 0, 255, 255, 255});
  const GrayImage out = resize(step, 60, 1, ResizeFilter::Lanczos3);
  ASSERT_EQ(out.width, 60u);
  EXPECT_EQ(out.pixels.front(), 0);
  EXPECT_EQ(out.pixels.back(), 255);
  // Ringing near the step is clamped, not wrapped: the dark side stays near black.
  for (uint32_t i = 0; i < 25; ++i)
    EXPECT_LT(out.pixels[i], 40) << i;
}

TEST(ImageOps, ShrinkingWidensTheKernelSoThinLinesSurvive) {
  // A one-pixel line at column 3 of 9 lies exactly between the output centres 1.5 and 4.5 of a
  // 3:1 shrink; an unwidened triangle would drop it. Widened, its energy is kept.
  std::vector<uint8_t> row(9, 0);
  row[3] = 255;
  const GrayImage line = grey_row(row);
  for (auto filter : {ResizeFilter::Triangle, ResizeFilter::Lanczos3}) {
    const GrayImage out = resize(line, 3, 1, filter);
    ASSERT_EQ(out.width, 3u);
    EXPECT_GT(out.pixels[0], 0);
    EXPECT_GT(out.pixels[1], 0);
  }
  // Triangle widened by 3: weight (2/3) / 3 in the middle output, normalised.
  const GrayImage tri = resize(line, 3, 1, ResizeFilter::Triangle);
  EXPECT_EQ(tri.pixels[0], 32); // 1/3 of 8/3: the left edge cuts the kernel
  EXPECT_EQ(tri.pixels[1], 57);
  EXPECT_EQ(tri.pixels[2], 0);
  // The outputs add up to 32 + 57 + 0 = 89. Normalising the cut kernel at the left edge lifts the
  // sum a little above 85, hence the tolerance.
  const int sum = std::accumulate(tri.pixels.begin(), tri.pixels.end(), 0);
  EXPECT_NEAR(sum, 85, 6); // about 255 / 3: the line's energy is kept
}

// Each operation is given a picture, or a requested size, with no area. An empty result is the
// agreed answer, not an error.
TEST(ImageOps, ZeroAreaInputsGiveEmptyPicturesWithoutCrashing) {
  const RgbImage none;
  const RgbImage thin(0, 7);
  const RgbImage some(5, 5, 9);
  EXPECT_TRUE(resize(none, 10, 10, ResizeFilter::Lanczos3).empty());
  EXPECT_TRUE(resize(thin, 10, 10, ResizeFilter::Triangle).empty());
  EXPECT_TRUE(resize(some, 0, 10, ResizeFilter::Triangle).empty());
  EXPECT_TRUE(resize(GrayImage(), 3, 3, ResizeFilter::Nearest).empty());
  EXPECT_TRUE(to_luma(none).empty());
  EXPECT_TRUE(rotate90(thin).empty());
  // The sides are swapped even when there are no pixels: 0 x 7 becomes 7 x 0.
  EXPECT_EQ(rotate90(thin).width, 7u);
  EXPECT_TRUE(rotate180(none).empty());
  EXPECT_TRUE(rotate270(none).empty());
  EXPECT_TRUE(crop(none, 0, 0, 5, 5).empty());
  EXPECT_TRUE(crop(some, 0, 0, 0, 5).empty());
  // Two columns do not fill a single 3 x 3 block, so nothing is left to average.
  EXPECT_TRUE(reduce_three_to_one(GrayImage(2, 9)).empty());
  EXPECT_TRUE(invert(GrayImage()).empty());
  RgbImage dst = some;
  // Pasting nothing must leave the destination's bytes alone, and pasting into an empty picture
  // must not make it grow.
  paste(dst, none, 0, 0);
  EXPECT_EQ(dst.pixels, some.pixels);
  RgbImage empty_dst;
  paste(empty_dst, some, 0, 0);
  EXPECT_TRUE(empty_dst.empty());
}

TEST(ImageOps, CropIsClippedToThePicture) {
  const RgbImage image = numbered(10, 8);
  const RgbImage inside = crop(image, 2, 3, 4, 2);
  ASSERT_EQ(inside.width, 4u);
  ASSERT_EQ(inside.height, 2u);
  EXPECT_EQ(inside.pixel(0, 0)[0], 2);
  // Pixel (3, 1) of the crop is source pixel (2 + 3, 3 + 1) = (5, 4), so its green byte is 4.
  EXPECT_EQ(inside.pixel(3, 1)[1], 4);
  // Only 10 - 7 = 3 columns and 8 - 6 = 2 rows remain from this corner, and the last of them is
  // source pixel (9, 7).
  const RgbImage clipped = crop(image, 7, 6, 100, 100);
  EXPECT_EQ(clipped.width, 3u);
  EXPECT_EQ(clipped.height, 2u);
  EXPECT_EQ(clipped.pixel(2, 1)[0], 9);
  // A corner at x = width or y = height is the first position outside, so the crop is empty.
  EXPECT_TRUE(crop(image, 10, 0, 5, 5).empty());
  EXPECT_TRUE(crop(image, 0, 8, 5, 5).empty());
}

TEST(ImageOps, GreyCropIsClippedToThePicture) {
  GrayImage image(5, 4);
  // Each byte equals y * 5 + x, so the crop from (1, 2) starts at 2 * 5 + 1 = 11 and its second
  // row at 16.
  std::iota(image.pixels.begin(), image.pixels.end(), uint8_t{0});
  const GrayImage inside = crop(image, 1, 2, 3, 2);
  EXPECT_EQ(inside.width, 3u);
  EXPECT_EQ(inside.pixels, (std::vector<uint8_t>{11, 12, 13, 16, 17, 18}));
  const GrayImage clipped = crop(image, 3, 3, 100, 100);
  EXPECT_EQ(clipped.width, 2u);
  EXPECT_EQ(clipped.pixels, (std::vector<uint8_t>{18, 19}));
  EXPECT_TRUE(crop(image, 5, 0, 1, 1).empty());
  EXPECT_TRUE(crop(GrayImage(), 0, 0, 1, 1).empty());
}

// Whole coordinates address the pixels themselves, and the last valid one is width - 1 or height -
// 1, inclusive. At (0.25, 1) the result is 200 * 0.75 + 40 * 0.25 = 160.
TEST(ImageOps, BilinearSampleBetweenPixelsAndNothingOutside) {
  GrayImage image(2, 2);
  image.pixels = {0, 100, 200, 40};
  struct Case {
    double x, y;
    bool inside;
    double value;
  };
  for (const Case &c :
       {Case{0, 0, true, 0}, Case{1, 1, true, 40}, Case{0.5, 0, true, 50}, Case{0.5, 0.5, true, 85},
        Case{0.25, 1, true, 160}, Case{-0.01, 0, false, 0}, Case{0, 1.01, false, 0}}) {
    // The start value -1 differs from each expected value, so a call that returned true without
    // writing its result would be noticed.
    double d = -1;
    float f = -1;
    EXPECT_EQ(sample_bilinear(image, c.x, c.y, d), c.inside) << c.x << ", " << c.y;
    EXPECT_EQ(sample_bilinear(image, static_cast<float>(c.x), static_cast<float>(c.y), f),
              c.inside);
    if (c.inside) {
      EXPECT_DOUBLE_EQ(d, c.value) << c.x << ", " << c.y;
      EXPECT_FLOAT_EQ(f, static_cast<float>(c.value));
    }
  }
  double untouched = -1;
  EXPECT_FALSE(sample_bilinear(GrayImage(), 0.0, 0.0, untouched));
  // A failed sample leaves the caller's variable as it was.
  EXPECT_EQ(untouched, -1);
}

TEST(ImageOps, PasteDropsWhatFallsOutside) {
  RgbImage dst(4, 4, 255);
  const RgbImage src = numbered(3, 3);
  paste(dst, src, -1, 2);
  // Source (1, 0) lands on (0, 2); source row 2 falls below the picture.
  EXPECT_EQ(dst.pixel(0, 2)[0], 1);
  // Destination (1, 3) comes from source (1 + 1, 3 - 2) = (2, 1), so red is 2 and green is 1.
  // Destination column 2 would need source column 3, which does not exist, and keeps its 255.
  EXPECT_EQ(dst.pixel(1, 3)[0], 2);
  EXPECT_EQ(dst.pixel(1, 3)[1], 1);
  EXPECT_EQ(dst.pixel(2, 2)[0], 255);
  EXPECT_EQ(dst.pixel(0, 1)[0], 255);
  RgbImage far(4, 4, 255);
  paste(far, src, 10, -10);
  // At x = -3 the three source columns land on -3 to -1, so the picture just misses the left edge.
  paste(far, src, -3, 0);
  EXPECT_EQ(far.pixels, RgbImage(4, 4, 255).pixels);
}

TEST(ImageOps, ReduceThreeToOneAveragesBlocks) {
  // 7 x 4 holds two whole blocks across and one down. The leftover column and row are dropped, not
  // averaged into a smaller block.
  GrayImage image(7, 4, 0);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 3; x < 6; ++x)
      image.pixels[y * 7 + x] = 90;
  image.pixels[0] = 255; // a lone pixel in the first block: 255 / 9 rounds to 28
  const GrayImage small = reduce_three_to_one(image);
  ASSERT_EQ(small.width, 2u);
  ASSERT_EQ(small.height, 1u);
  EXPECT_EQ(small.pixels, (std::vector<uint8_t>{28, 90}));
  // Inverting is 255 minus the value: 255 - 28 = 227 and 255 - 90 = 165.
  EXPECT_EQ(invert(small).pixels, (std::vector<uint8_t>{227, 165}));
}

// A one-byte picture of a turned picture, made in one pass, against the same made from the
// turned colour picture by the functions the plain road used before.
struct TurnedPlaneCase {
  std::string name;
  PlaneOf plane;
  // Clockwise quarter turns, 0 to 3.
  uint32_t quarters;
};

void PrintTo(const TurnedPlaneCase &c, std::ostream *os) { *os << c.name; }

class TurnedPlane : public testing::TestWithParam<TurnedPlaneCase> {};

// The slow reference: it takes one plane from a picture that has already been turned. Luma does
// not look at the channel number.
GrayImage plane_of(const RgbImage &image, PlaneOf plane) {
  switch (plane.kind) {
  case PlaneOf::Kind::Luma:
    return to_luma(image);
  case PlaneOf::Kind::Channel:
    return extract_channel(image, plane.channel);
  case PlaneOf::Kind::ThresholdedChannel:
    return threshold_channel(extract_channel(image, plane.channel));
  }
  return {};
}

TEST_P(TurnedPlane, IsThePlaneOfTheTurnedPicture) {
  const auto [name, plane, quarters] = GetParam();
  // Odd sides, wider than a tile of the one-pass walk, and values on both sides of the
  // threshold of 64 in every channel.
  RgbImage image(131, 67);
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      uint8_t *p = image.pixel(x, y);
      // The sums wrap modulo 256 on purpose, which spreads the values over the byte range.
      p[0] = static_cast<uint8_t>(x * 7 + y * 3);
      p[1] = static_cast<uint8_t>(x * y + 40);
      p[2] = static_cast<uint8_t>(255 - x * 2 - y);
    }
  const RgbImage turned = quarters == 0   ? image
                          : quarters == 1 ? rotate90(image)
                          : quarters == 2 ? rotate180(image)
                                          : rotate270(image);
  const GrayImage expected = plane_of(turned, plane);
  const GrayImage made = turned_plane(image, plane, quarters);
  ASSERT_EQ(made.width, expected.width);
  ASSERT_EQ(made.height, expected.height);
  // Compared as a bool, so a mismatch does not print both buffers of 131 * 67 = 8777 bytes.
  EXPECT_TRUE(made.pixels == expected.pixels);
  // Filled in bands of 5 rows (the last one shorter, and within a tile of the walk), the last
  // band first, as a pool may fill them: the same bytes.
  const GrayImage in_bands =
      turned_plane(image, plane, quarters, [](uint32_t rows, const RowFill &fill) {
        // Bands are half open, [end - 5, end). With 67 rows the calls are (62, 67) down to (2, 7)
        // and then (0, 2). The check before each subtraction keeps the unsigned value from
        // wrapping below zero.
        for (uint32_t end = rows; end > 0; end = end > 5 ? end - 5 : 0)
          fill(end > 5 ? end - 5 : 0, end);
      });
  EXPECT_TRUE(in_bands.pixels == expected.pixels);
}

// Six planes times four turns make 24 cases. The joined name becomes the test's name, so it must
// be unique and use only letters and digits.
std::vector<TurnedPlaneCase> turned_plane_cases() {
  const std::pair<const char *, PlaneOf> planes[] = {
      {"Luma", {PlaneOf::Kind::Luma, 0}},
      {"Red", {PlaneOf::Kind::Channel, 0}},
      {"Green", {PlaneOf::Kind::Channel, 1}},
      {"Blue", {PlaneOf::Kind::Channel, 2}},
      {"RedThresholded", {PlaneOf::Kind::ThresholdedChannel, 0}},
      {"BlueThresholded", {PlaneOf::Kind::ThresholdedChannel, 2}}};
  const char *turns[] = {"Unturned", "Turned90", "Turned180", "Turned270"};
  std::vector<TurnedPlaneCase> cases;
  for (const auto &[plane_name, plane] : planes)
    for (uint32_t q = 0; q < 4; ++q)
      cases.push_back({std::string(plane_name) + turns[q], plane, q});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryByteAndTurn, TurnedPlane, testing::ValuesIn(turned_plane_cases()),
                         [](const auto &info) { return info.param.name; });

// Bad arguments give an empty picture: a buffer one byte short of 4 * 4 * 3, no width, a channel
// beyond 2, and a turn count of 4, which is not reduced to 0.
TEST(ImageOps, TurnedPlaneOfAMalformedPictureIsEmpty) {
  RgbImage short_of_bytes(4, 4);
  short_of_bytes.pixels.pop_back();
  EXPECT_TRUE(turned_plane(short_of_bytes, {}, 1).empty());
  EXPECT_TRUE(turned_plane(RgbImage(0, 5), {}, 1).empty());
  EXPECT_TRUE(turned_plane(RgbImage(3, 3), {PlaneOf::Kind::Channel, 3}, 0).empty());
  EXPECT_TRUE(turned_plane(RgbImage(3, 3), {}, 4).empty());
}

} // namespace
} // namespace velunor::scan
