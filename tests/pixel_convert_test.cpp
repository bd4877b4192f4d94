#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "common/logging.h"
#include "scan/camera/pixel_convert.h"
#include "scan/picture/picture_codec.h"
#include "support/captured_log.h"

using namespace velunor::scan;
namespace vt = velunor::testing;

namespace {

// A picture whose every pixel differs from its neighbours.
RgbImage pattern(uint32_t width, uint32_t height) {
  RgbImage image(width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t *p = image.pixel(x, y);
      p[0] = static_cast<uint8_t>(10 + 40 * x);
      p[1] = static_cast<uint8_t>(200 - 30 * y);
      p[2] = static_cast<uint8_t>(7 * x + 11 * y);
    }
  return image;
}

// BT.601 limited range in floating point, the reference for the fixed-point conversion.
std::array<int, 3> reference_rgb(int y, int u, int v) {
  const double c = 1.164383 * (y - 16);
  const auto clamp = [](double value) { return int(std::lround(std::clamp(value, 0.0, 255.0))); };
  return {clamp(c + 1.596027 * (v - 128)), clamp(c - 0.391762 * (u - 128) - 0.812968 * (v - 128)),
          clamp(c + 2.017232 * (u - 128))};
}

void expect_near_rgb(const RgbImage &image, uint32_t x, uint32_t y, std::array<int, 3> want) {
  const uint8_t *p = image.pixel(x, y);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(p[c], want[c], 1) << "pixel " << x << "," << y << " channel " << c;
}

std::vector<uint8_t> jpeg_of(const RgbImage &image, int subsampling) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  unsigned char *out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(handle.get(), image.pixels.data(), int(image.width), 0,
                             int(image.height), TJPF_RGB, &out, &size, subsampling, 100, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(handle.get());
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

// Noise, so that every block of a JPEG made from it carries detail.
RgbImage noise(uint32_t width, uint32_t height) {
  RgbImage image(width, height);
  uint32_t state = 2463534242u;
  for (uint8_t &value : image.pixels) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    value = static_cast<uint8_t>(state >> 24);
  }
  return image;
}

// Where the segment of `marker` starts in a JPEG made by TurboJPEG (its 0xFF byte).
std::size_t segment_of(const std::vector<uint8_t> &jpeg, uint8_t marker) {
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != marker)
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  EXPECT_TRUE(at + 4 <= jpeg.size() && jpeg[at + 1] == marker) << "no marker " << int(marker);
  return at;
}

// The frame's header made to announce `width` × `height`; the data stays that of the small picture.
std::vector<uint8_t> announcing(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height) {
  const std::size_t sof = segment_of(jpeg, 0xC0);
  jpeg[sof + 5] = static_cast<uint8_t>(height >> 8);
  jpeg[sof + 6] = static_cast<uint8_t>(height);
  jpeg[sof + 7] = static_cast<uint8_t>(width >> 8);
  jpeg[sof + 8] = static_cast<uint8_t>(width);
  return jpeg;
}

// What TurboJPEG itself makes of the data: RGB rows, a warning still giving the picture.
RgbImage reference_decode(const std::vector<uint8_t> &jpeg) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  auto *data = const_cast<unsigned char *>(jpeg.data());
  int width = 0, height = 0, subsampling = 0, colour_space = 0;
  EXPECT_EQ(tjDecompressHeader3(handle.get(), data, jpeg.size(), &width, &height, &subsampling,
                                &colour_space),
            0);
  RgbImage image(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  if (tjDecompress2(handle.get(), data, jpeg.size(), image.pixels.data(), width, 0, height,
                    TJPF_RGB, 0) != 0) {
    EXPECT_EQ(tjGetErrorCode(handle.get()), TJERR_WARNING) << tjGetErrorStr2(handle.get());
  }
  return image;
}

// The libjpeg-turbo messages logged at debug level by the decoder.
std::vector<std::string> library_messages(const vt::CapturedLog &log) {
  std::vector<std::string> found;
  for (const auto &message : log.messages(velunor::log::kDecoder))
    if (message.starts_with("libjpeg-turbo: "))
      found.push_back(message);
  return found;
}

} // namespace

TEST(PixelConvert, RgbAndBgrRowsWithPaddingBeyondTheirWidth) {
  const RgbImage picture = pattern(5, 3);
  for (const bool bgr : {false, true}) {
    SCOPED_TRACE(bgr ? "BGR24" : "RGB24");
    const uint32_t stride = 5 * 3 + 9;
    std::vector<uint8_t> buffer(stride * 3, 0xEE); // padding bytes must not leak into the picture
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = 0; x < 5; ++x)
        for (int c = 0; c < 3; ++c)
          buffer[y * stride + x * 3 + c] = picture.pixel(x, y)[bgr ? 2 - c : c];
    const auto image =
        convert_to_rgb({bgr ? PixelFormat::Bgr24 : PixelFormat::Rgb24, 5, 3, stride, buffer});
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 5u);
    EXPECT_EQ(image->height, 3u);
    EXPECT_EQ(image->pixels, picture.pixels);
  }
}

TEST(PixelConvert, PackedRgbWithoutStride) {
  const RgbImage picture = pattern(4, 2);
  const auto image = convert_to_rgb({PixelFormat::Rgb24, 4, 2, 0, picture.pixels});
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->pixels, picture.pixels);
}

TEST(PixelConvert, YuyvKnownColours) {
  // Black, white, red, green, blue and a mid grey as limited-range YUV (one pixel pair each).
  struct Case {
    uint8_t y, u, v;
    std::array<int, 3> rgb;
  } cases[] = {{16, 128, 128, {0, 0, 0}},   {235, 128, 128, {255, 255, 255}},
               {81, 90, 240, {255, 0, 0}},  {145, 54, 34, {0, 255, 0}},
               {41, 240, 110, {0, 0, 255}}, {126, 128, 128, {128, 128, 128}}};
  std::vector<uint8_t> buffer;
  for (const Case &c : cases)
    buffer.insert(buffer.end(), {c.y, c.u, c.y, c.v});
  const uint32_t width = 2 * std::size(cases);
  const auto image = convert_to_rgb({PixelFormat::Yuyv, width, 1, 0, buffer});
  ASSERT_TRUE(image) << image.error();
  for (size_t i = 0; i < std::size(cases); ++i)
    for (uint32_t x : {uint32_t(2 * i), uint32_t(2 * i + 1)}) {
      const uint8_t *p = image->pixel(x, 0);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(p[ch], cases[i].rgb[ch], 2) << "case " << i << " channel " << ch;
    }
}

TEST(PixelConvert, YuyvOddWidthPaddedRowsShareChromaPerPair) {
  // 5 pixels a row take three pairs (12 bytes); rows are 16 bytes apart.
  const uint32_t width = 5, height = 3, stride = 16;
  std::vector<uint8_t> buffer(stride * height, 0x00);
  auto luma = [](uint32_t x, uint32_t y) { return uint8_t(30 + 35 * x + 9 * y); };
  auto u_of = [](uint32_t pair, uint32_t y) { return uint8_t(60 + 50 * pair + 5 * y); };
  auto v_of = [](uint32_t pair, uint32_t y) { return uint8_t(200 - 45 * pair - 7 * y); };
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t pair = 0; pair < 3; ++pair) {
      uint8_t *q = buffer.data() + y * stride + pair * 4;
      q[0] = luma(2 * pair, y);
      q[1] = u_of(pair, y);
      q[2] = luma(2 * pair + 1, y);
      q[3] = v_of(pair, y);
    }
  const auto image = convert_to_rgb({PixelFormat::Yuyv, width, height, stride, buffer});
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, width);
  ASSERT_EQ(image->height, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      expect_near_rgb(*image, x, y, reference_rgb(luma(x, y), u_of(x / 2, y), v_of(x / 2, y)));
}

TEST(PixelConvert, Nv12OddSizePaddedRowsShareChromaPerBlock) {
  // 5×3 pixels: a Y plane of 3 rows and a U V plane of 2 rows of 3 pairs, all rows 8 bytes apart.
  const uint32_t width = 5, height = 3, stride = 8;
  std::vector<uint8_t> buffer(stride * height + stride * 2, 0xFF);
  auto luma = [](uint32_t x, uint32_t y) { return uint8_t(20 + 40 * x + 25 * y); };
  auto u_of = [](uint32_t bx, uint32_t by) { return uint8_t(70 + 60 * bx + 30 * by); };
  auto v_of = [](uint32_t bx, uint32_t by) { return uint8_t(190 - 50 * bx - 40 * by); };
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      buffer[y * stride + x] = luma(x, y);
  for (uint32_t by = 0; by < 2; ++by)
    for (uint32_t bx = 0; bx < 3; ++bx) {
      buffer[stride * height + by * stride + 2 * bx] = u_of(bx, by);
      buffer[stride * height + by * stride + 2 * bx + 1] = v_of(bx, by);
    }
  // The last chroma row needs only its used bytes: drop the trailing padding.
  buffer.resize(stride * height + stride + 6);
  const auto image = convert_to_rgb({PixelFormat::Nv12, width, height, stride, buffer});
  ASSERT_TRUE(image) << image.error();
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      expect_near_rgb(*image, x, y,
                      reference_rgb(luma(x, y), u_of(x / 2, y / 2), v_of(x / 2, y / 2)));
}

TEST(PixelConvert, MjpegMadeWithTurboJpeg) {
  // Flat 8×8 blocks survive JPEG nearly unchanged.
  RgbImage picture(32, 16);
  const std::array<std::array<uint8_t, 3>, 4> colours{
      {{200, 30, 40}, {20, 180, 60}, {30, 50, 220}, {240, 240, 240}}};
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      std::copy_n(colours[(x / 8 + y / 8) % 4].data(), 3, picture.pixel(x, y));
  const auto jpeg = jpeg_of(picture, TJSAMP_444);
  const auto image = convert_to_rgb({PixelFormat::Mjpeg, 32, 16, 0, jpeg});
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 32u);
  ASSERT_EQ(image->height, 16u);
  for (uint32_t y = 4; y < 16; y += 8)
    for (uint32_t x = 4; x < 32; x += 8)
      for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(image->pixel(x, y)[c], picture.pixel(x, y)[c], 3) << x << "," << y;
}

TEST(PixelConvert, MjpegWithChromaSubsamplingAndTrailingBytes) {
  // Webcams send 4:2:2 and often pad the frame buffer after the end of the JPEG data.
  const RgbImage picture(24, 8, 90);
  auto jpeg = jpeg_of(picture, TJSAMP_422);
  jpeg.resize(jpeg.size() + 100, 0);
  const auto image = convert_to_rgb({PixelFormat::Mjpeg, 24, 8, 0, jpeg});
  ASSERT_TRUE(image) << image.error();
  EXPECT_NEAR(image->pixel(11, 3)[1], 90, 2);
}

TEST(PixelConvert, BrokenFramesAreRefusedWithAReason) {
  const RgbImage small(4, 4, 50);
  const auto jpeg = jpeg_of(small, TJSAMP_444);
  const std::vector<uint8_t> eleven(11, 0x80);
  const std::vector<uint8_t> garbage{0x12, 0x34, 0x56, 0x78, 0x9a};
  struct Case {
    const char *what;
    FrameView frame;
    const char *fragment;
  } cases[] = {
      {"RGB short buffer", {PixelFormat::Rgb24, 2, 2, 0, eleven}, "RGB24 frame of 2x2 holds 11"},
      {"BGR stride shorter than a row",
       {PixelFormat::Bgr24, 2, 1, 5, eleven},
       "shorter than a row"},
      {"YUYV short buffer", {PixelFormat::Yuyv, 4, 2, 8, eleven}, "16 needed"},
      {"NV12 missing chroma", {PixelFormat::Nv12, 2, 4, 0, eleven}, "12 needed"},
      {"no pixels", {PixelFormat::Yuyv, 0, 4, 0, eleven}, "no pixels"},
      {"empty MJPEG", {PixelFormat::Mjpeg, 4, 4, 0, {}}, "MJPEG frame is empty"},
      {"not a JPEG", {PixelFormat::Mjpeg, 4, 4, 0, garbage}, "MJPEG frame cannot be decoded: "},
      {"JPEG larger than the stream", {PixelFormat::Mjpeg, 2, 2, 0, jpeg}, "does not fit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto image = convert_to_rgb(c.frame);
    ASSERT_FALSE(image);
    EXPECT_NE(image.error().find(c.fragment), std::string::npos) << image.error();
  }
}

TEST(PixelConvert, MjpegFramesDecodeAsTurboJpegDecodesThem) {
  // Webcam frames: 4:2:2 or 4:2:0, sizes that are not whole blocks, padding after the data, and
  // data that ends early (grey where it is missing, as before).
  const RgbImage picture = noise(37, 21);
  auto padded = jpeg_of(picture, TJSAMP_422);
  padded.resize(padded.size() + 64, 0);
  auto cut = jpeg_of(picture, TJSAMP_420);
  cut.resize(cut.size() * 2 / 3);
  const struct Case {
    const char *what;
    std::vector<uint8_t> jpeg;
  } cases[] = {{"4:4:4", jpeg_of(picture, TJSAMP_444)},
               {"4:2:2 with padding", padded},
               {"4:2:0 cut short", cut}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto image = convert_to_rgb({PixelFormat::Mjpeg, 40, 24, 0, c.jpeg});
    ASSERT_TRUE(image) << image.error();
    const RgbImage want = reference_decode(c.jpeg);
    EXPECT_EQ(image->width, 37u);
    EXPECT_EQ(image->height, 21u);
    EXPECT_TRUE(image->pixels == want.pixels);
  }
}

TEST(PixelConvert, MjpegHeaderOverThePixelBoundIsRefusedBeforeDecoding) {
  // 12000 × 10001 is just over the bound, within a stream that claims to be larger still and
  // within no stream at all; the data behind the header is a 16 × 16 picture's.
  const uint16_t height = static_cast<uint16_t>(kDefaultMaxPicturePixels / 12000 + 1);
  const auto jpeg = announcing(jpeg_of(noise(16, 16), TJSAMP_420), 12000, height);
  const std::string refusal = fmt::format("MJPEG frame cannot be decoded: The picture is "
                                          "12000×{} pixels, more than the {} pixels allowed",
                                          height, kDefaultMaxPicturePixels);
  for (const auto &[width_of_stream, height_of_stream] :
       {std::pair<uint32_t, uint32_t>{20000, 20000}, {0, 0}}) {
    SCOPED_TRACE(width_of_stream);
    vt::CapturedLog log("velunor_scan=debug");
    const auto image =
        convert_to_rgb({PixelFormat::Mjpeg, width_of_stream, height_of_stream, 0, jpeg});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), refusal);
    // Decoding this data would have made libjpeg-turbo complain of its early end.
    EXPECT_TRUE(library_messages(log).empty());
  }
  // A header within the bound is read and its data decoded, the early end logged.
  vt::CapturedLog log("velunor_scan=debug");
  const auto small = announcing(jpeg_of(noise(16, 16), TJSAMP_420), 200, 100);
  const auto image = convert_to_rgb({PixelFormat::Mjpeg, 200, 100, 0, small});
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 200u);
  EXPECT_FALSE(library_messages(log).empty());
}

TEST(PixelConvert, DamagedMjpegFrameIsRefusedAndTheLibraryMessageGoesToTheDebugLog) {
  const auto good = jpeg_of(noise(16, 16), TJSAMP_420);
  // A frame that lost its quantisation tables: the header reads, the pixels cannot be decoded.
  auto no_tables = good;
  const std::size_t dqt = segment_of(no_tables, 0xDB);
  no_tables.erase(no_tables.begin() + dqt,
                  no_tables.begin() + dqt + 2 + (no_tables[dqt + 2] << 8 | no_tables[dqt + 3]));
  const std::vector<uint8_t> garbage{0x12, 0x34, 0x56, 0x78, 0x9a};
  const struct Case {
    const char *what;
    std::vector<uint8_t> jpeg;
    const char *message;
  } cases[] = {{"no quantisation table", no_tables, "Quantization table 0x00 was not defined"},
               {"not a JPEG", garbage, "Not a JPEG file"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vt::CapturedLog log("velunor_scan=debug");
    const auto image = convert_to_rgb({PixelFormat::Mjpeg, 16, 16, 0, c.jpeg});
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "MJPEG frame cannot be decoded: the JPEG data is damaged");
    const auto messages = library_messages(log);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(c.message), std::string::npos) << messages[0];
    EXPECT_TRUE(log.has(velunor::log::kDecoder, "DEBUG", c.message));
  }
  // The next frame of the stream decodes.
  EXPECT_TRUE(convert_to_rgb({PixelFormat::Mjpeg, 16, 16, 0, good}));
}
