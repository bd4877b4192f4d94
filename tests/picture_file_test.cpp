// Picture files without OpenCV: each codec's own cases (GIF frames, the kinds of BMP), the
// round trip of every written format, the pixel bound before decoding, and hostile files
// through the real program (a FIFO, a picture that announces 30000 × 30000 pixels, truncated
// files), each within a time bound.

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <turbojpeg.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>

#include "scan/picture/jpeg_codec.h"
#include "scan/picture/picture_codec.h"
#include "scan/picture/picture_file.h"
#include "support/paths.h"
#include "support/run_program.h"

using namespace velunor;
using namespace velunor::scan;
namespace vt = velunor::testing;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &path, const Bytes &bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// The pixels as 0xRRGGBB values, row by row.
std::vector<uint32_t> colours(const RgbImage &image) {
  std::vector<uint32_t> out;
  for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 3)
    out.push_back(uint32_t(image.pixels[i]) << 16 | uint32_t(image.pixels[i + 1]) << 8 |
                  image.pixels[i + 2]);
  return out;
}

// A picture whose every pixel differs from its neighbours and whose channels all differ.
RgbImage gradient(uint32_t width = 40, uint32_t height = 24) {
  RgbImage image(width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t *p = image.pixel(x, y);
      p[0] = static_cast<uint8_t>(x * 6), p[1] = static_cast<uint8_t>(y * 10);
      p[2] = static_cast<uint8_t>(250 - x * 3 - y);
    }
  return image;
}

// ---- GIF files made with giflib ----

struct GifFrame {
  int left, top, width, height;
  bool interlaced;
  std::vector<GifPixelType> indices; // row by row, top first
};

Bytes gif_file(const fs::path &folder, int width, int height, int background,
               std::vector<GifColorType> palette, const std::vector<GifFrame> &frames) {
  const fs::path path = folder / "made.gif";
  int error = 0;
  GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
  EXPECT_NE(gif, nullptr);
  ColorMapObject *map = GifMakeMapObject(static_cast<int>(palette.size()), palette.data());
  EGifPutScreenDesc(gif, width, height, 8, background, map);
  for (const GifFrame &f : frames) {
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, nullptr);
    std::vector<int> order;
    if (f.interlaced) {
      for (int y = 0; y < f.height; y += 8)
        order.push_back(y);
      for (int y = 4; y < f.height; y += 8)
        order.push_back(y);
      for (int y = 2; y < f.height; y += 4)
        order.push_back(y);
      for (int y = 1; y < f.height; y += 2)
        order.push_back(y);
    } else {
      for (int y = 0; y < f.height; ++y)
        order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> row(f.indices.begin() + y * f.width,
                                    f.indices.begin() + (y + 1) * f.width);
      EGifPutLine(gif, row.data(), f.width);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return read_bytes(path);
}

const std::vector<GifColorType> kGifPalette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

} // namespace

TEST(GifPicture, FirstFrameOfAnAnimationIsRead) {
  vt::TempDir dir;
  const Bytes gif =
      gif_file(dir.path(), 2, 2, 0, kGifPalette,
               {{0, 0, 2, 2, false, {1, 2, 3, 1}}, {0, 0, 2, 2, false, {3, 3, 3, 3}}});
  const auto image = decode_picture(gif, PictureFormat::Gif);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(colours(*image), (std::vector<uint32_t>{0xFF0000, 0x00FF00, 0x0000FF, 0xFF0000}));
}

TEST(GifPicture, InterlacedRowsLandInTheirPlaces) {
  vt::TempDir dir;
  std::vector<GifPixelType> rows; // row y holds colour y % 4
  for (int y = 0; y < 11; ++y)
    rows.push_back(static_cast<GifPixelType>(y % 4));
  const Bytes gif = gif_file(dir.path(), 1, 11, 0, kGifPalette, {{0, 0, 1, 11, true, rows}});
  const auto image = decode_picture(gif, PictureFormat::Gif);
  ASSERT_TRUE(image.has_value()) << image.error();
  const std::vector<uint32_t> by_index = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  std::vector<uint32_t> expected;
  for (int y = 0; y < 11; ++y)
    expected.push_back(by_index[y % 4]);
  EXPECT_EQ(colours(*image), expected);
}

TEST(GifPicture, SmallerFrameSitsOnTheScreenFilledWithTheBackground) {
  vt::TempDir dir;
  const Bytes gif = gif_file(dir.path(), 3, 2, 3, kGifPalette, {{1, 1, 2, 1, false, {1, 2}}});
  const auto image = decode_picture(gif, PictureFormat::Gif);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(colours(*image),
            (std::vector<uint32_t>{0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF, 0xFF0000, 0x00FF00}));
}

TEST(GifPicture, IsReadFromAFileByItsExtension) {
  vt::TempDir dir;
  write_bytes(dir.path() / "pack.GIF",
              gif_file(dir.path(), 2, 1, 0, kGifPalette, {{0, 0, 2, 1, false, {2, 3}}}));
  const auto image = read_picture_file(dir.path() / "pack.GIF");
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(colours(*image), (std::vector<uint32_t>{0x00FF00, 0x0000FF}));
}

TEST(GifPicture, PackInAGifFileIsScannedByTheProgram) {
  vt::TempDir dir, home;
  const auto pack = decode_picture(read_bytes(vt::source_dir() / "samples" / "pack_ean13.png"),
                                   PictureFormat::Png);
  ASSERT_TRUE(pack.has_value());
  std::vector<GifColorType> greys(256);
  for (int i = 0; i < 256; ++i)
    greys[i] = {uint8_t(i), uint8_t(i), uint8_t(i)};
  GifFrame frame{0, 0, int(pack->width), int(pack->height), false, {}};
  for (std::size_t i = 0; i < pack->pixels.size(); i += 3)
    frame.indices.push_back(
        GifPixelType((pack->pixels[i] + pack->pixels[i + 1] + pack->pixels[i + 2]) / 3));
  const fs::path gif = dir.path() / "pack.gif";
  write_bytes(gif, gif_file(dir.path(), int(pack->width), int(pack->height), 0, greys, {frame}));
  const auto run =
      vt::run_program({vt::cli_path().string(), gif.string()}, {{"HOME", home.path().string()}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("  1. 8470007123453"), std::string::npos) << run.out;
}

// ---- Bitmaps of every kind, made byte by byte ----

namespace {

void put16(Bytes &b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put32(Bytes &b, uint32_t v) { put16(b, v & 0xFFFF), put16(b, v >> 16); }

// A bitmap with the small (40-byte) header; masks follow it, then the palette (0xRRGGBB).
Bytes bmp_file(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
               const std::vector<uint32_t> &masks, const std::vector<uint32_t> &palette,
               const Bytes &data) {
  const uint32_t offset = 14 + 40 + 4 * uint32_t(masks.size() + palette.size());
  Bytes b = {'B', 'M'};
  put32(b, offset + uint32_t(data.size()));
  put32(b, 0);
  put32(b, offset);
  put32(b, 40);
  put32(b, uint32_t(width));
  put32(b, uint32_t(height));
  put16(b, 1);
  put16(b, bits);
  put32(b, compression);
  put32(b, uint32_t(data.size()));
  put32(b, 2835), put32(b, 2835), put32(b, uint32_t(palette.size())), put32(b, 0);
  for (uint32_t m : masks)
    put32(b, m);
  for (uint32_t c : palette)
    put32(b, c); // stored B, G, R, 0: the same bytes as 0x00RRGGBB little-endian
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

struct BmpCase {
  const char *name;
  Bytes file;
  uint32_t width, height;
  std::vector<uint32_t> expected; // top row first
};

void PrintTo(const BmpCase &c, std::ostream *os) { *os << c.name; }

constexpr uint32_t K = 0x000000, W = 0xFFFFFF, R = 0xFF0000, G = 0x00FF00, B = 0x0000FF;

} // namespace

class BmpKinds : public ::testing::TestWithParam<BmpCase> {};

TEST_P(BmpKinds, DecodeToTheStoredColours) {
  const BmpCase &c = GetParam();
  const auto image = decode_picture(c.file, PictureFormat::Bmp);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, c.width);
  EXPECT_EQ(image->height, c.height);
  EXPECT_EQ(colours(*image), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, BmpKinds,
    ::testing::Values(
        // Rows are stored bottom row first unless the height is negative.
        BmpCase{"OneBitPalette",
                bmp_file(3, 2, 1, 0, {}, {K, R}, {0xA0, 0, 0, 0, 0x40, 0, 0, 0}),
                3,
                2,
                {K, R, K, R, K, R}},
        BmpCase{"FourBitRunLength",
                bmp_file(4, 2, 4, 2, {}, {K, G, B},
                         {4, 0x12, 0, 0,            // run of 1, 2, 1, 2; end of line
                          0, 4, 0x21, 0x00, 0, 1}), // literal 2, 1, 0, 0; end of picture
                4,
                2,
                {B, G, K, K, G, B, G, B}},
        BmpCase{"EightBitRunLengthWithJump",
                bmp_file(3, 2, 8, 1, {}, {K, W},
                         {2, 1, 0, 2, 1, 0, 0, 0,   // two white, jump one right, end of line
                          0, 3, 1, 0, 1, 0, 0, 1}), // literal white, black, white (padded)
                3,
                2,
                {W, K, W, W, W, K}},
        BmpCase{"RunsBeyondTheRowsEnd",
                bmp_file(3, 2, 4, 2, {}, {K, G, B},
                         {5, 0x12, 255, 0x22, 0, 0, // 1, 2, 1 shown, the rest past the row
                          1, 0x20, 0, 0, 0, 1}),    // 2, then black; end of picture
                3,
                2,
                {B, K, K, G, B, G}},
        BmpCase{"SixteenBitMasks565",
                bmp_file(2, 1, 16, 3, {0xF800, 0x07E0, 0x001F}, {}, {0x00, 0xF8, 0xE0, 0x07}),
                2,
                1,
                {R, G}},
        BmpCase{"SixteenBitDefault555",
                bmp_file(2, 1, 16, 0, {}, {}, {0x00, 0x7C, 0x1F, 0x00}),
                2,
                1,
                {R, B}},
        BmpCase{"ThirtyTwoBitWithoutMasks",
                bmp_file(2, 1, 32, 0, {}, {}, {0x10, 0x20, 0x30, 0x00, 0xFF, 0, 0, 0}),
                2,
                1,
                {0x302010, B}},
        BmpCase{"TopDownTwentyFourBit",
                bmp_file(1, -2, 24, 0, {}, {}, {0, 0, 0xFF, 0, 0xFF, 0, 0, 0}),
                1,
                2,
                {R, B}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(BmpPicture, PaletteIndexBeyondThePaletteIsBlackNotARead) {
  // 8 bits, two colours, pixel index 200.
  const auto image =
      decode_picture(bmp_file(1, 1, 8, 0, {}, {W, W}, {200, 0, 0, 0}), PictureFormat::Bmp);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(colours(*image), std::vector<uint32_t>{K});
}

TEST(JpegPicture, AdobeCmykBecomesRgb) {
  // Inks stored inverted, as Adobe's programs write them (255 is no ink): the left half has
  // full magenta and yellow (red), the right half only half the black (grey).
  std::vector<uint8_t> cmyk;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const std::array<uint8_t, 4> pixel = x < 8 ? std::array<uint8_t, 4>{255, 0, 0, 255}
                                                 : std::array<uint8_t, 4>{255, 255, 255, 128};
      cmyk.insert(cmyk.end(), pixel.begin(), pixel.end());
    }
  tjhandle handle = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(
      tjCompress2(handle, cmyk.data(), 16, 0, 16, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 100, 0), 0);
  const Bytes file(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  const auto image = decode_picture(file, PictureFormat::Jpeg);
  ASSERT_TRUE(image.has_value()) << image.error();
  const uint8_t *red = image->pixel(2, 8), *grey = image->pixel(13, 8);
  EXPECT_NEAR(red[0], 255, 3);
  EXPECT_NEAR(red[1], 0, 3);
  EXPECT_NEAR(red[2], 0, 3);
  EXPECT_NEAR(grey[0], 128, 3);
  EXPECT_NEAR(grey[1], 128, 3);
  EXPECT_NEAR(grey[2], 128, 3);
}

namespace {

// A JPEG made by TurboJPEG: progressive (libjpeg's own progression) or baseline.
Bytes jpeg_of(const RgbImage &picture, bool progressive, int subsampling = TJSAMP_420) {
  tjhandle handle = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(handle, const_cast<unsigned char *>(picture.pixels.data()),
                  static_cast<int>(picture.width), 0, static_cast<int>(picture.height), TJPF_RGB,
                  &jpeg, &size, subsampling, 90, progressive ? TJFLAG_PROGRESSIVE : 0);
  Bytes file = failed == 0 ? Bytes(jpeg, jpeg + size) : Bytes();
  tjFree(jpeg);
  tjDestroy(handle);
  return file;
}

// Where each scan of a JPEG starts (its start-of-scan marker) and ends. Segments after the start
// marker: a length after each marker, entropy-coded data after a start of scan, up to the next
// marker that is neither a stuffed 0xFF nor a restart.
std::vector<std::pair<std::size_t, std::size_t>> scans_of(const Bytes &file) {
  std::vector<std::pair<std::size_t, std::size_t>> scans;
  for (std::size_t at = 2; at + 4 <= file.size() && file[at + 1] != 0xD9;) {
    const uint8_t marker = file[at + 1];
    const std::size_t length = std::size_t(file[at + 2]) << 8 | file[at + 3];
    if (marker != 0xDA) {
      at += 2 + length;
      continue;
    }
    std::size_t end = at + 2 + length;
    while (end + 1 < file.size() &&
           !(file[end] == 0xFF && file[end + 1] != 0 && (file[end + 1] & 0xF8) != 0xD0))
      ++end;
    scans.emplace_back(at, end);
    at = end;
  }
  return scans;
}

// The JPEG with its first scan (in a progressive file the DC coefficients) repeated `repeats`
// more times right after itself: a valid file that decodes to the same picture, with as many
// scans more.
Bytes with_first_scan_repeated(Bytes file, int repeats) {
  const auto scans = scans_of(file);
  if (scans.empty())
    return {};
  const auto [at, end] = scans.front();
  const Bytes scan(file.begin() + static_cast<std::ptrdiff_t>(at),
                   file.begin() + static_cast<std::ptrdiff_t>(end));
  Bytes repeated;
  for (int i = 0; i < repeats; ++i)
    repeated.insert(repeated.end(), scan.begin(), scan.end());
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(end), repeated.begin(), repeated.end());
  return file;
}

Bytes progressive_jpeg_with_repeated_first_scan(int repeats) {
  return with_first_scan_repeated(jpeg_of(gradient(64, 48), true), repeats);
}

// The picture as TurboJPEG itself decodes it (a warning still giving the picture).
std::optional<RgbImage> turbojpeg_decode(const Bytes &file) {
  tjhandle handle = tjInitDecompress();
  auto *data = const_cast<unsigned char *>(file.data());
  int width = 0, height = 0, subsampling = 0, colour_space = 0;
  std::optional<RgbImage> image;
  if (tjDecompressHeader3(handle, data, file.size(), &width, &height, &subsampling,
                          &colour_space) == 0) {
    image.emplace(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    if (tjDecompress2(handle, data, file.size(), image->pixels.data(), width, 0, height, TJPF_RGB,
                      0) != 0 &&
        tjGetErrorCode(handle) != TJERR_WARNING)
      image.reset();
  }
  tjDestroy(handle);
  return image;
}

} // namespace

TEST(JpegPicture, ProgressiveImageOfThousandsOfScansIsRefusedSayingWhy) {
  const Bytes few = progressive_jpeg_with_repeated_first_scan(10);
  ASSERT_FALSE(few.empty());
  const auto read = decode_picture(few, PictureFormat::Jpeg);
  ASSERT_TRUE(read.has_value()) << read.error() << ": the repeated scans must be valid";
  EXPECT_EQ(colours(*read).size(), 64u * 48u);

  const auto refused =
      decode_picture(progressive_jpeg_with_repeated_first_scan(3000), PictureFormat::Jpeg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The JPEG image has more than 500 progressive scans, the most that are decoded");
}

TEST(JpegPicture, ScansBeyondWhatThePicturesSizeAllowsAreRefusedSayingWhy) {
  const Bytes plain = jpeg_of(gradient(64, 48), true);
  const int scans = static_cast<int>(scans_of(plain).size());
  ASSERT_EQ(scans, 10) << "libjpeg's progression of a colour picture";
  const auto want = turbojpeg_decode(plain);
  ASSERT_TRUE(want.has_value());
  constexpr uint64_t kPixels = 64 * 48;
  const struct Case {
    const char *what;
    uint64_t max_scan_pixels;
    int scans; // in the file
    int allowed;
  } cases[] = {
      {"within the budget", kPixels * 40, 40, 40},
      {"one scan over the budget", kPixels * 40, 41, 40},
      {"far over the budget", kPixels * 40, 400, 40},
      {"no budget: the floor", 0, kMinJpegScans, kMinJpegScans},
      {"no budget: one scan over the floor", 0, kMinJpegScans + 1, kMinJpegScans},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = with_first_scan_repeated(plain, c.scans - scans);
    ASSERT_EQ(scans_of(file).size(), static_cast<std::size_t>(c.scans));
    auto decoder = JpegDecoder::open(file, kDefaultMaxPicturePixels);
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    const auto image = decoder->decode(c.max_scan_pixels);
    if (c.scans <= c.allowed) {
      ASSERT_TRUE(image.has_value()) << image.error();
      EXPECT_TRUE(image->pixels == want->pixels) << "the repeated scans change nothing";
    } else {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), fmt::format("The JPEG image has more than {} progressive scans, "
                                           "the most that are decoded at 64×48 pixels",
                                           c.allowed));
    }
  }
}

TEST(JpegPicture, OrdinaryFilesDecodeAsTurboJpegDecodesThemWhateverTheBudget) {
  // The floor of scans lets libjpeg's progressions of colour and grey through even when the
  // pixels leave no budget at all; its CMYK one (18 scans, its longest) fits the budget of a
  // picture of this size.
  const RgbImage picture = gradient(64, 48);
  Bytes cmyk;
  {
    std::vector<uint8_t> inks(64 * 48 * 4);
    for (std::size_t i = 0; i < inks.size(); ++i)
      inks[i] = static_cast<uint8_t>(i * 7 % 251);
    tjhandle handle = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(handle, inks.data(), 64, 0, 48, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 90,
                          TJFLAG_PROGRESSIVE),
              0);
    cmyk.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
  }
  ASSERT_EQ(scans_of(cmyk).size(), 18u);
  const struct Case {
    const char *what;
    Bytes file;
  } cases[] = {{"baseline 4:2:0", jpeg_of(picture, false)},
               {"baseline 4:4:4", jpeg_of(picture, false, TJSAMP_444)},
               {"progressive 4:2:0", jpeg_of(picture, true)},
               {"progressive grey", jpeg_of(picture, true, TJSAMP_GRAY)},
               {"progressive CMYK", cmyk}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.file.empty());
    auto decoder = JpegDecoder::open(c.file, kDefaultMaxPicturePixels);
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    const bool cmyk = &c == &cases[4];
    const auto image = decoder->decode(cmyk ? kMaxJpegScanPixels : 0);
    ASSERT_TRUE(image.has_value()) << image.error();
    if (!cmyk) { // TurboJPEG gives CMYK as inks; their turn to RGB is tested above
      const auto want = turbojpeg_decode(c.file);
      ASSERT_TRUE(want.has_value());
      EXPECT_TRUE(image->pixels == want->pixels);
    }
    const auto through_the_codec = decode_picture(c.file, PictureFormat::Jpeg);
    ASSERT_TRUE(through_the_codec.has_value()) << through_the_codec.error();
    EXPECT_TRUE(through_the_codec->pixels == image->pixels);
  }
}

// ---- TIFF files made with libtiff ----

namespace {

// A TIFF file opened for writing at `path` with the size of `picture`, three 8-bit samples a
// pixel side by side; null when it cannot be made.
TIFF *rgb_tiff(const fs::path &path, const RgbImage &picture) {
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr)
    return nullptr;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  return tiff;
}

// A picture stored in one tile of `tile` × `tile` pixels, Deflate-compressed.
Bytes tiff_in_one_tile(const fs::path &folder, const RgbImage &picture, uint32_t tile) {
  const fs::path path = folder / "tiled.tif";
  TIFF *tiff = rgb_tiff(path, picture);
  if (tiff == nullptr)
    return {};
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile);
  Bytes pixels(std::size_t{tile} * tile * 3, 0);
  for (uint32_t y = 0; y < picture.height; ++y)
    std::copy_n(picture.pixel(0, y), picture.width * 3, pixels.data() + std::size_t{y} * tile * 3);
  const bool written =
      TIFFWriteEncodedTile(tiff, 0, pixels.data(), static_cast<tmsize_t>(pixels.size())) >= 0;
  TIFFClose(tiff);
  return written ? read_bytes(path) : Bytes();
}

// A picture in one JPEG-compressed strip: compressed by libtiff itself (sequential JPEG), or
// `jpeg` stored as it is.
Bytes tiff_of_jpeg(const fs::path &folder, const RgbImage &picture, const Bytes &jpeg = {}) {
  const fs::path path = folder / "jpeg.tif";
  TIFF *tiff = rgb_tiff(path, picture);
  if (tiff == nullptr)
    return {};
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, picture.height);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  bool written = false;
  if (jpeg.empty()) {
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    written = TIFFWriteEncodedStrip(tiff, 0, const_cast<uint8_t *>(picture.pixels.data()),
                                    static_cast<tmsize_t>(picture.pixels.size())) >= 0;
  } else {
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    written = TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t *>(jpeg.data()),
                                static_cast<tmsize_t>(jpeg.size())) >= 0;
  }
  TIFFClose(tiff);
  return written ? read_bytes(path) : Bytes();
}

} // namespace

TEST(TiffPicture, TileFarLargerThanThePictureIsRefused) {
  // A tile is decoded whole: one of 2064 × 2064 pixels for a 16 × 16 picture takes 12.8 MB
  // (and a larger one gigabytes) for 768 bytes of pixels. Tiles up to 2048 × 2048, or up to the
  // picture's own size, are read.
  vt::TempDir dir;
  const RgbImage picture = gradient(16, 16);
  for (const uint32_t tile : {16u, 256u, 2048u}) {
    SCOPED_TRACE(tile);
    const auto read =
        decode_picture(tiff_in_one_tile(dir.path(), picture, tile), PictureFormat::Tiff);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->pixels == picture.pixels);
  }
  const auto refused =
      decode_picture(tiff_in_one_tile(dir.path(), picture, 2064), PictureFormat::Tiff);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error(),
      "The TIFF image of 16×16 pixels is stored in tiles of 2064×2064, larger than the picture");
}

TEST(TiffPicture, ProgressiveJpegDataIsRefused) {
  // libtiff decodes progressive JPEG strips (which TIFF does not allow) up to 100 scans each,
  // whatever the picture's size; sequential ones are read.
  vt::TempDir dir;
  const RgbImage picture = gradient(64, 48);
  const auto sequential = decode_picture(tiff_of_jpeg(dir.path(), picture), PictureFormat::Tiff);
  ASSERT_TRUE(sequential.has_value()) << sequential.error();
  EXPECT_EQ(sequential->width, 64u);
  const Bytes progressive = tiff_of_jpeg(dir.path(), picture, jpeg_of(picture, true));
  ASSERT_FALSE(progressive.empty());
  const auto refused = decode_picture(progressive, PictureFormat::Tiff);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "The TIFF image holds progressive JPEG data, which TIFF does not allow");
}

// ---- TIFF's JPEG strips, checked as libjpeg reads them ----

namespace {

// A JPEG of `picture` written through libjpeg's own interface (its defaults: YCbCr, 4:2:0):
// arithmetic-coded or Huffman-coded, its components in one scan or in separate scans.
Bytes libjpeg_file(const RgbImage &picture, bool arithmetic, bool separate_scans) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char *out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = picture.width;
  info.image_height = picture.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  info.arith_code = arithmetic ? TRUE : FALSE;
  const jpeg_scan_info scans[3] = {
      {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
  if (separate_scans) {
    info.scan_info = scans;
    info.num_scans = 3;
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<uint8_t *>(picture.pixel(0, info.next_scanline));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes file(out, out + size);
  std::free(out);
  return file;
}

// The JPEG with `bytes` put at `at` (2: right after the start marker).
Bytes with_bytes_at(Bytes file, std::size_t at, const Bytes &bytes) {
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
  return file;
}

// Where the frame header (the first marker from 0xC0 to 0xCF but for the tables, 0xC4 and 0xCC)
// of a JPEG as an encoder writes it begins.
std::size_t frame_header_at(const Bytes &file) {
  std::size_t at = 2;
  while (at + 4 <= file.size() && !(file[at + 1] >= 0xC0 && file[at + 1] <= 0xCF &&
                                    file[at + 1] != 0xC4 && file[at + 1] != 0xCC))
    at += 2 + (std::size_t(file[at + 2]) << 8 | file[at + 3]);
  return at;
}

// A comment segment of `length` bytes in all.
Bytes comment_segment(std::size_t length) {
  Bytes segment(length, 'c');
  segment[0] = 0xFF, segment[1] = 0xFE;
  segment[2] = static_cast<uint8_t>((length - 2) >> 8),
  segment[3] = static_cast<uint8_t>(length - 2);
  return segment;
}

// A picture in JPEG-compressed strips of `rows` rows, each strip's data `jpeg` (a picture of
// `picture`'s width and `rows` rows) as it is, with `compression` (the present JPEG or the old
// style): strip 0's data followed by one byte for each other strip.
Bytes tiff_of_jpeg_strips(const fs::path &folder, const RgbImage &picture, uint32_t rows,
                          const Bytes &jpeg, uint16_t compression) {
  const fs::path path = folder / "strips.tif";
  TIFF *tiff = rgb_tiff(path, picture);
  if (tiff == nullptr)
    return {};
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
  TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  bool written = TIFFWriteRawStrip(tiff, 0, const_cast<uint8_t *>(jpeg.data()),
                                   static_cast<tmsize_t>(jpeg.size())) >= 0;
  uint8_t byte = 0;
  for (uint32_t strip = 1; strip < TIFFNumberOfStrips(tiff) && written; ++strip)
    written = TIFFWriteRawStrip(tiff, strip, &byte, 1) >= 0;
  TIFFClose(tiff);
  return written ? read_bytes(path) : Bytes();
}

// The TIFF file (little-endian, as libtiff writes it here) with every strip pointed at strip 0's
// bytes: the offsets and byte counts all set to the first ones.
Bytes with_strips_sharing_the_first(Bytes file) {
  if (file.size() < 8 || file[0] != 'I')
    return {};
  const auto number = [&file](std::size_t at, std::size_t width) {
    uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= uint32_t(file.at(at + i)) << (8 * i);
    return value;
  };
  const uint32_t directory = number(4, 4);
  for (uint32_t i = 0, n = number(directory, 2); i < n; ++i) {
    const std::size_t entry = directory + 2 + 12 * i;
    const uint32_t tag = number(entry, 2), count = number(entry + 4, 4);
    if (tag != TIFFTAG_STRIPOFFSETS && tag != TIFFTAG_STRIPBYTECOUNTS)
      continue;
    const std::size_t width = number(entry + 2, 2) == TIFF_SHORT ? 2 : 4;
    const std::size_t values = count * width <= 4 ? entry + 8 : number(entry + 8, 4);
    for (uint32_t k = 1; k < count; ++k)
      std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(values), width,
                  file.begin() + static_cast<std::ptrdiff_t>(values + k * width));
  }
  return file;
}

struct TiffJpegKind {
  const char *what;
  uint16_t photometric;        // RGB, YCbCr (libtiff turns RGB into it, 2 × 2 subsampled) or grey
  uint32_t tile = 0;           // tiles of tile × tile pixels; strips when 0
  uint32_t rows_per_strip = 0; // the whole picture when 0
  uint16_t planar = PLANARCONFIG_CONTIG;
  int tables = JPEGTABLESMODE_QUANT | JPEGTABLESMODE_HUFF; // libtiff's default: in JPEGTables
};

// The picture as libtiff itself compresses it to JPEG, of the kind `kind` (grey: the picture's
// green channel).
Bytes tiff_encoded_as_jpeg(const fs::path &folder, const RgbImage &picture,
                           const TiffJpegKind &kind) {
  const fs::path path = folder / "encoded.tif";
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr)
    return {};
  const bool grey = kind.photometric == PHOTOMETRIC_MINISBLACK;
  const uint16_t samples = grey ? 1 : 3;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, kind.planar);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.photometric);
  TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
  TIFFSetField(tiff, TIFFTAG_JPEGTABLESMODE, kind.tables);
  if (kind.photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (kind.tile != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kind.tile);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, kind.tile);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
                 kind.rows_per_strip != 0 ? kind.rows_per_strip : picture.height);
  }
  // The samples of plane `plane` (all of them when contiguous) of pixel (x, y).
  const auto put = [&](uint8_t *to, uint32_t x, uint32_t y, int plane) {
    const uint8_t *p = picture.pixel(x, y);
    if (grey)
      *to = p[1];
    else if (plane >= 0)
      *to = p[plane];
    else
      std::copy_n(p, 3, to);
  };
  bool written = true;
  const int planes = kind.planar == PLANARCONFIG_SEPARATE ? samples : 1;
  for (int plane = 0; plane < planes && written; ++plane) {
    const int sample = kind.planar == PLANARCONFIG_SEPARATE ? plane : -1;
    const uint32_t step = sample >= 0 ? 1 : samples;
    if (kind.tile != 0) {
      Bytes buffer(std::size_t{kind.tile} * kind.tile * step);
      for (uint32_t ty = 0; ty < picture.height && written; ty += kind.tile)
        for (uint32_t tx = 0; tx < picture.width && written; tx += kind.tile) {
          std::fill(buffer.begin(), buffer.end(), 0);
          for (uint32_t y = ty; y < std::min(ty + kind.tile, picture.height); ++y)
            for (uint32_t x = tx; x < std::min(tx + kind.tile, picture.width); ++x)
              put(&buffer[((y - ty) * kind.tile + (x - tx)) * step], x, y, sample);
          written =
              TIFFWriteTile(tiff, buffer.data(), tx, ty, 0, static_cast<uint16_t>(plane)) >= 0;
        }
    } else {
      Bytes row(std::size_t{picture.width} * step);
      for (uint32_t y = 0; y < picture.height && written; ++y) {
        for (uint32_t x = 0; x < picture.width; ++x)
          put(&row[x * step], x, y, sample);
        written = TIFFWriteScanline(tiff, row.data(), y, static_cast<uint16_t>(plane)) == 1;
      }
    }
  }
  TIFFClose(tiff);
  return written ? read_bytes(path) : Bytes();
}

// The mean difference of the samples of two pictures of one size: a few units for JPEG's losses
// (the chroma of this gradient, halved each way, most), far more for a strip or tile missing.
double mean_difference(const RgbImage &a, const RgbImage &b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
  return sum / double(a.pixels.size());
}

} // namespace

TEST(TiffPicture, JpegDataThatLibjpegWouldNotReadInOneScanIsRefused) {
  // libtiff hands each strip to libjpeg as it is. A progressive frame, or one whose components
  // come in separate scans, is decoded in up to 100 scans each over the whole strip (a minute and
  // a gigabyte at 120 megapixels); so the markers are followed as libjpeg reads them, whatever
  // comes before the frame: a long comment, stray bytes libjpeg skips with a warning, fill bytes,
  // a stuffed zero, a restart marker. Data that libjpeg would not read as a JPEG stream, strips
  // that share their bytes (decoded again for each strip), and old-style JPEG compression, which
  // libtiff rebuilds into a stream of its own, are refused as well.
  vt::TempDir dir;
  const RgbImage picture = gradient(64, 48);
  const Bytes progressive = jpeg_of(picture, true);
  const Bytes baseline = jpeg_of(picture, false);
  ASSERT_FALSE(progressive.empty());
  ASSERT_FALSE(baseline.empty());
  const auto strip = [&](const Bytes &jpeg) { return tiff_of_jpeg(dir.path(), picture, jpeg); };
  Bytes lossless = baseline;
  lossless.at(frame_header_at(lossless) + 1) = 0xC3;
  const std::string kProgressive =
      "The TIFF image holds progressive JPEG data, which TIFF does not allow";
  const std::string kDamaged = "The TIFF image holds damaged JPEG data: strip 1 of 1 ";
  const RgbImage band = gradient(64, 16);
  const struct Case {
    const char *what;
    Bytes file;
    std::string error;
  } cases[] = {
      {"a comment of 64 KiB before a progressive frame",
       strip(with_bytes_at(progressive, 2, comment_segment(65537))), kProgressive},
      {"a stray byte after the start marker", strip(with_bytes_at(progressive, 2, {0x00})),
       kProgressive},
      {"stray bytes between segments",
       strip(with_bytes_at(progressive, frame_header_at(progressive), {0x12, 0x34, 0x56})),
       kProgressive},
      {"fill bytes before the frame",
       strip(with_bytes_at(progressive, frame_header_at(progressive), {0xFF, 0xFF, 0xFF})),
       kProgressive},
      {"a stuffed zero before the frame", strip(with_bytes_at(progressive, 2, {0xFF, 0x00})),
       kProgressive},
      {"a restart marker before the frame", strip(with_bytes_at(progressive, 2, {0xFF, 0xD3})),
       kProgressive},
      {"sequential, its components in separate scans", strip(libjpeg_file(picture, false, true)),
       "The TIFF image holds JPEG data in several scans, which is not read"},
      {"arithmetic-coded, its components in separate scans",
       strip(libjpeg_file(picture, true, true)),
       "The TIFF image holds JPEG data in several scans, which is not read"},
      {"a lossless frame", strip(lossless),
       "The TIFF image holds lossless or hierarchical JPEG data, which is not read"},
      {"a stray byte before the start marker", strip(with_bytes_at(baseline, 0, {0x00})),
       kDamaged + "does not begin with a JPEG start marker"},
      {"a reserved marker before the frame", strip(with_bytes_at(baseline, 2, {0xFF, 0x02})),
       kDamaged + "has a damaged or unknown marker before its first scan"},
      {"a second start marker", strip(with_bytes_at(baseline, 2, {0xFF, 0xD8})),
       kDamaged + "has a damaged or unknown marker before its first scan"},
      {"the data ending before the frame",
       strip(Bytes(baseline.begin(),
                   baseline.begin() + static_cast<std::ptrdiff_t>(frame_header_at(baseline)))),
       kDamaged + "ends before its frame header and first scan"},
      {"the end marker before the frame",
       strip(with_bytes_at(baseline, frame_header_at(baseline), {0xFF, 0xD9})),
       kDamaged + "ends before its frame header and first scan"},
      {"a comment running past the data's end",
       strip(with_bytes_at(baseline, 2, {0xFF, 0xFE, 0xFF, 0xF0})),
       kDamaged + "ends before its frame header and first scan"},
      {"1000 strips sharing one strip's bytes",
       with_strips_sharing_the_first(tiff_of_jpeg_strips(dir.path(), gradient(64, 16 * 1000), 16,
                                                         jpeg_of(band, false), COMPRESSION_JPEG)),
       "The TIFF image's JPEG strips overlap: together they hold more bytes than the file"},
      {"old-style JPEG",
       tiff_of_jpeg_strips(dir.path(), picture, picture.height, baseline, COMPRESSION_OJPEG),
       "The TIFF image uses old-style JPEG compression (6), which is not read"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.file.empty());
    const auto read = decode_picture(c.file, PictureFormat::Tiff);
    EXPECT_EQ(read ? "read as a picture" : read.error(), c.error);
  }
}

TEST(TiffPicture, OrdinaryJpegDataReads) {
  // As libtiff writes it (tables apart in JPEGTables and abbreviated strips, or whole streams),
  // stripped and tiled, RGB, YCbCr and grey, the planes together or apart; and a JPEG stored as
  // it is, whatever comes before its frame, as long as libjpeg reads it in one scan (arithmetic
  // coding included, as in JPEG files).
  vt::TempDir dir;
  const RgbImage picture = gradient(64, 48);
  RgbImage grey = picture;
  for (std::size_t i = 0; i < grey.pixels.size(); i += 3)
    grey.pixels[i] = grey.pixels[i + 2] = grey.pixels[i + 1];
  const TiffJpegKind kinds[] = {
      {"RGB in one strip", PHOTOMETRIC_RGB},
      {"YCbCr in strips of 16 rows", PHOTOMETRIC_YCBCR, 0, 16},
      {"grey in strips of 16 rows", PHOTOMETRIC_MINISBLACK, 0, 16},
      {"RGB in tiles of 32 × 32", PHOTOMETRIC_RGB, 32},
      {"YCbCr in tiles of 16 × 16", PHOTOMETRIC_YCBCR, 16},
      {"grey in tiles of 16 × 16", PHOTOMETRIC_MINISBLACK, 16},
      {"RGB, the planes apart", PHOTOMETRIC_RGB, 0, 16, PLANARCONFIG_SEPARATE},
      {"YCbCr, the tables in every strip", PHOTOMETRIC_YCBCR, 0, 16, PLANARCONFIG_CONTIG, 0},
  };
  for (const TiffJpegKind &kind : kinds) {
    SCOPED_TRACE(kind.what);
    const Bytes file = tiff_encoded_as_jpeg(dir.path(), picture, kind);
    ASSERT_FALSE(file.empty());
    const auto read = decode_picture(file, PictureFormat::Tiff);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_EQ(read->width, picture.width);
    ASSERT_EQ(read->height, picture.height);
    EXPECT_LT(mean_difference(*read, kind.photometric == PHOTOMETRIC_MINISBLACK ? grey : picture),
              8.0);
  }
  const Bytes baseline = jpeg_of(picture, false);
  const struct Stored {
    const char *what;
    Bytes jpeg;
  } stored[] = {
      {"baseline", baseline},
      {"a comment of 64 KiB before the frame", with_bytes_at(baseline, 2, comment_segment(65537))},
      {"stray and fill bytes before the frame",
       with_bytes_at(baseline, 2, {0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xD0})},
      {"arithmetic-coded", libjpeg_file(picture, true, false)},
  };
  for (const Stored &s : stored) {
    SCOPED_TRACE(s.what);
    const auto read =
        decode_picture(tiff_of_jpeg(dir.path(), picture, s.jpeg), PictureFormat::Tiff);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_LT(mean_difference(*read, picture), 8.0);
  }
}

// ---- What is written reads back ----

struct RoundTripCase {
  const char *name;
  PictureFormat format;
  int tolerance; // 0: exact
};

void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << c.name; }

class PictureRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PictureRoundTrip, EncodedPictureDecodesToTheSamePixels) {
  const auto &c = GetParam();
  const RgbImage original = gradient();
  const auto encoded = encode_picture(original, c.format, 95);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  const auto decoded = decode_picture(*encoded, c.format);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->width, original.width);
  ASSERT_EQ(decoded->height, original.height);
  if (c.tolerance == 0) {
    EXPECT_EQ(decoded->pixels, original.pixels);
    return;
  }
  double difference = 0;
  for (std::size_t i = 0; i < original.pixels.size(); ++i)
    difference += std::abs(int(decoded->pixels[i]) - int(original.pixels[i]));
  EXPECT_LT(difference / double(original.pixels.size()), c.tolerance);
}

TEST_P(PictureRoundTrip, OpenCvReadsTheEncodedFileAlike) {
  const auto &c = GetParam();
  const RgbImage original = gradient();
  const auto encoded = encode_picture(original, c.format, 95);
  ASSERT_TRUE(encoded.has_value());
  const cv::Mat bgr = cv::imdecode(*encoded, cv::IMREAD_COLOR);
  ASSERT_FALSE(bgr.empty());
  const cv::Vec3b p = bgr.at<cv::Vec3b>(5, 7);
  const uint8_t *q = original.pixel(7, 5);
  EXPECT_NEAR(p[2], q[0], 6);
  EXPECT_NEAR(p[1], q[1], 6);
  EXPECT_NEAR(p[0], q[2], 6);
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureRoundTrip,
                         ::testing::Values(RoundTripCase{"Png", PictureFormat::Png, 0},
                                           RoundTripCase{"Jpeg", PictureFormat::Jpeg, 4},
                                           RoundTripCase{"Bmp", PictureFormat::Bmp, 0},
                                           RoundTripCase{"Tiff", PictureFormat::Tiff, 0},
                                           RoundTripCase{"WebP", PictureFormat::WebP, 0},
                                           RoundTripCase{"Pnm", PictureFormat::Pnm, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The pixel bound, checked from the header in every format ----

struct BoundCase {
  const char *name;
  PictureFormat format;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class PixelBound : public ::testing::TestWithParam<BoundCase> {};

TEST_P(PixelBound, PictureOverTheBoundIsRefusedAndAtTheBoundRead) {
  const auto &c = GetParam();
  vt::TempDir dir;
  Bytes file;
  if (c.format == PictureFormat::Gif) {
    file = gif_file(dir.path(), 40, 24, 0, kGifPalette,
                    {{0, 0, 40, 24, false, std::vector<GifPixelType>(40 * 24, 1)}});
  } else {
    auto encoded = encode_picture(gradient(40, 24), c.format, 90);
    ASSERT_TRUE(encoded.has_value());
    file = *encoded;
  }
  const auto refused = decode_picture(file, c.format, 40 * 24 - 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "The picture is 40×24 pixels, more than the 959 pixels allowed");
  EXPECT_TRUE(decode_picture(file, c.format, 40 * 24).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, PixelBound,
    ::testing::Values(BoundCase{"Png", PictureFormat::Png}, BoundCase{"Jpeg", PictureFormat::Jpeg},
                      BoundCase{"Bmp", PictureFormat::Bmp}, BoundCase{"Gif", PictureFormat::Gif},
                      BoundCase{"Tiff", PictureFormat::Tiff},
                      BoundCase{"WebP", PictureFormat::WebP}, BoundCase{"Pnm", PictureFormat::Pnm}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PixelBound, SettingIsAPositiveNumberElseTheDefault) {
  const std::pair<const char *, uint64_t> cases[] = {
      {"5000", 5000},
      {"0", kDefaultMaxPicturePixels},
      {"-5", kDefaultMaxPicturePixels},
      {"12 ", kDefaultMaxPicturePixels},
      {"99999999999999999999999", kDefaultMaxPicturePixels}};
  for (const auto &[value, expected] : cases) {
    ::setenv(kMaxImagePixelsVariable, value, 1);
    EXPECT_EQ(max_image_pixels_from_environment(), expected) << value;
  }
  ::unsetenv(kMaxImagePixelsVariable);
  EXPECT_EQ(max_image_pixels_from_environment(), kDefaultMaxPicturePixels);
}

// ---- Hostile files through the program ----

namespace {

struct TimedRun {
  vt::ProgramRun run;
  double seconds = 0;
  long peak_kib = 0;
};

// The program on one picture, killed after 20 s, with its wall time and peak memory.
TimedRun scan_file(const fs::path &picture, const vt::TempDir &home,
                   std::map<std::string, std::optional<std::string>> env = {}) {
  const fs::path peak = home.path() / "peak";
  env["HOME"] = home.path().string();
  const auto start = std::chrono::steady_clock::now();
  TimedRun timed;
  timed.run = vt::run_program({"/usr/bin/time", "-o", peak.string(), "-f", "%M", "/usr/bin/timeout",
                               "-s", "KILL", "20", vt::cli_path().string(), picture.string()},
                              env);
  timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream(peak) >> timed.peak_kib;
  return timed;
}

std::string error_report(const fs::path &picture, const std::string &cause) {
  return "Error: Cannot read image " + picture.string() + "\n\nCaused by:\n    " + cause + "\n";
}

// A PNG whose header says 30000 × 30000 but that holds only its first rows (noise, so that
// libpng writes them out at once).
void write_png_announcing_30000_square(const fs::path &path) {
  FILE *file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, 30000, 30000, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(30000 * 3);
  uint32_t noise = 12345;
  for (int y = 0; y < 3; ++y) {
    for (uint8_t &v : row)
      v = static_cast<uint8_t>((noise = noise * 1103515245 + 12345) >> 24);
    png_write_row(png, row.data());
  }
  png_write_flush(png);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

} // namespace

TEST(HostilePicture, FifoAtTheImagePathEndsWithStatusOneAtOnce) {
  vt::TempDir dir, home;
  const fs::path fifo = dir.path() / "f.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const TimedRun timed = scan_file(fifo, home);
  EXPECT_EQ(timed.run.status, 1) << "137: killed after 20 s";
  EXPECT_LT(timed.seconds, 10.0);
  EXPECT_EQ(timed.run.err, error_report(fifo, "Not a regular file"));
}

TEST(HostilePicture, PngAnnouncing30000SquareIsRefusedBeforeDecoding) {
  vt::TempDir dir, home;
  const fs::path bomb = dir.path() / "bomb.png";
  write_png_announcing_30000_square(bomb);
  ASSERT_LT(fs::file_size(bomb), 1'000'000u);
  ASSERT_GT(fs::file_size(bomb), 100'000u) << "the rows must be in the file";
  const TimedRun timed = scan_file(bomb, home);
  EXPECT_EQ(timed.run.status, 1);
  EXPECT_LT(timed.seconds, 10.0);
  EXPECT_LT(timed.peak_kib, 400 * 1024) << "a decode of 2.7 GB was started";
  EXPECT_EQ(timed.run.err,
            error_report(bomb, "The picture is 30000×30000 pixels, more than the 120000000 "
                               "pixels allowed"));
}

TEST(HostilePicture, BoundComesFromTheSetting) {
  vt::TempDir home;
  const fs::path pack = vt::source_dir() / "samples" / "pack_ean13.png";
  const TimedRun timed = scan_file(pack, home, {{kMaxImagePixelsVariable, "1000"}});
  EXPECT_EQ(timed.run.status, 1);
  EXPECT_NE(timed.run.err.find("more than the 1000 pixels allowed"), std::string::npos)
      << timed.run.err;
}

TEST(HostilePicture, JpegOfThousandsOfScansIsRefusedSayingWhy) {
  vt::TempDir dir, home;
  const fs::path scans = dir.path() / "scans.jpg";
  write_bytes(scans, progressive_jpeg_with_repeated_first_scan(3000));
  const TimedRun timed = scan_file(scans, home);
  EXPECT_EQ(timed.run.status, 1);
  EXPECT_LT(timed.seconds, 10.0);
  EXPECT_EQ(timed.run.err,
            error_report(scans, "The JPEG image has more than 500 progressive scans, the most "
                                "that are decoded"));
}

TEST(HostilePicture, JpegOfMoreScansThanItsSizeAllowsIsRefusedSayingWhy) {
  // 2000 × 2000 pixels leave 360 scans to kMaxJpegScanPixels; the file holds 500, within the
  // plain count. Grey, so that the scans decode fast.
  const uint32_t side = 2000;
  const int allowed = max_jpeg_scans(uint64_t{side} * side);
  ASSERT_LT(allowed, 500);
  vt::TempDir dir, home;
  const Bytes plain = jpeg_of(RgbImage(side, side, 128), true, TJSAMP_GRAY);
  const fs::path scans = dir.path() / "scans.jpg";
  write_bytes(scans, with_first_scan_repeated(plain, 500 - int(scans_of(plain).size())));
  const TimedRun timed = scan_file(scans, home);
  EXPECT_EQ(timed.run.status, 1);
  EXPECT_LT(timed.seconds, 10.0);
  EXPECT_EQ(timed.run.err,
            error_report(scans, fmt::format("The JPEG image has more than {} progressive scans, "
                                            "the most that are decoded at 2000×2000 pixels",
                                            allowed)));
}

struct TruncatedCase {
  const char *name;
  const char *file;
};

void PrintTo(const TruncatedCase &c, std::ostream *os) { *os << c.name; }

class TruncatedPicture : public ::testing::TestWithParam<TruncatedCase> {};

TEST_P(TruncatedPicture, OnlyTheProgramsErrorReachesStandardError) {
  const auto &c = GetParam();
  vt::TempDir dir, home;
  const fs::path whole = dir.path() / ("whole_" + std::string(c.file));
  ASSERT_TRUE(cv::imwrite(whole.string(),
                          cv::imread((vt::source_dir() / "samples" / "pack_ean13.png").string())));
  Bytes bytes = read_bytes(whole);
  bytes.resize(bytes.size() / 2);
  const fs::path truncated = dir.path() / c.file;
  write_bytes(truncated, bytes);
  const TimedRun timed = scan_file(truncated, home);
  EXPECT_EQ(timed.run.status, 1);
  const std::string format = fs::path(c.file).extension() == ".png" ? "PNG" : "BMP";
  EXPECT_EQ(timed.run.err,
            error_report(truncated, "The " + format + " image data could not be decoded"));
}

INSTANTIATE_TEST_SUITE_P(Files, TruncatedPicture,
                         ::testing::Values(TruncatedCase{"Png", "cut.png"},
                                           TruncatedCase{"Bmp", "cut.bmp"}),
                         [](const auto &info) { return std::string(info.param.name); });
