// The size a picture file's header announces, read before its pixels are decoded
// (scan/picture/picture_size.h), and its report to the caller of read_picture_file.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "scan/picture/picture_codec.h"
#include "scan/picture/picture_file.h"
#include "scan/picture/picture_size.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace velunor::scan {

// A format as the cases of a parameterised test show it: its name, as in their names. Beside
// the format's type, where GoogleTest looks for it.
static void PrintTo(PictureFormat format, std::ostream *os) { *os << picture_format_name(format); }

namespace {

namespace vt = velunor::testing;
namespace fs = std::filesystem;

constexpr uint32_t kWidth = 37, kHeight = 23;

RgbImage odd_picture() {
  RgbImage image(kWidth, kHeight, 0);
  for (size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] = static_cast<uint8_t>(i * 7);
  return image;
}

// The picture as a file of `format`; a GIF (which is not written) as its header alone.
std::vector<uint8_t> file_of(PictureFormat format) {
  if (format == PictureFormat::Gif)
    return {'G', 'I', 'F', '8', '9', 'a', kWidth, 0, kHeight, 0, 0x80, 0, 0};
  return encode_picture(odd_picture(), format).value();
}

void write(const fs::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

class AnnouncedSize : public ::testing::TestWithParam<PictureFormat> {};

TEST_P(AnnouncedSize, IsTheHeadersAndNoneWhenTheHeaderIsCut) {
  const std::vector<uint8_t> bytes = file_of(GetParam());
  const auto size = announced_picture_size(bytes, GetParam());
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, kWidth);
  EXPECT_EQ(size->height, kHeight);
  const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 5);
  EXPECT_FALSE(announced_picture_size(cut, GetParam()));
  EXPECT_FALSE(announced_picture_size({}, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Formats, AnnouncedSize,
                         ::testing::Values(PictureFormat::Png, PictureFormat::Jpeg,
                                           PictureFormat::Bmp, PictureFormat::Gif,
                                           PictureFormat::Tiff, PictureFormat::WebP,
                                           PictureFormat::Pnm),
                         [](const auto &info) {
                           return std::string(picture_format_name(info.param));
                         });

TEST(AnnouncedSize, TopDownBitmapAndBigEndianTiff) {
  std::vector<uint8_t> bmp = file_of(PictureFormat::Bmp);
  const int32_t top_down = -static_cast<int32_t>(kHeight);
  for (int i = 0; i < 4; ++i)
    bmp[22 + i] = static_cast<uint8_t>(static_cast<uint32_t>(top_down) >> (8 * i));
  const auto bmp_size = announced_picture_size(bmp, PictureFormat::Bmp);
  ASSERT_TRUE(bmp_size);
  EXPECT_EQ(bmp_size->height, kHeight);

  // A big-endian TIFF of one directory: width and length as SHORT and LONG.
  const std::vector<uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0,      8,       0, 2, 1, 0, 0,
                                     3,   0,   0, 0,  1, 0, kWidth, 0,       0, 1, 1, 0, 4,
                                     0,   0,   0, 1,  0, 0, 0,      kHeight, 0, 0, 0, 0};
  const auto tiff_size = announced_picture_size(tiff, PictureFormat::Tiff);
  ASSERT_TRUE(tiff_size);
  EXPECT_EQ(tiff_size->width, kWidth);
  EXPECT_EQ(tiff_size->height, kHeight);
}

TEST(ReadPictureFile, TellsTheSizeBeforeTheDecodeOnlyForAPictureItWillDecode) {
  vt::TempDir dir;
  write(dir.path() / "odd.png", file_of(PictureFormat::Png));
  write(dir.path() / "png-named.jpg", file_of(PictureFormat::Png));
  std::vector<PictureSize> told;
  const BeforeDecode tell = [&told](const PictureSize &size) { told.push_back(size); };

  const auto read = read_picture_file(dir.path() / "odd.png", tell);
  ASSERT_TRUE(read);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].width, kWidth);
  EXPECT_EQ(told[0].height, kHeight);

  told.clear();
  EXPECT_FALSE(read_picture_file(dir.path() / "png-named.jpg", tell));
  EXPECT_TRUE(told.empty());
  {
    vt::ScopedEnv bound(kMaxImagePixelsVariable, std::string("100"));
    EXPECT_FALSE(read_picture_file(dir.path() / "odd.png", tell));
  }
  EXPECT_TRUE(told.empty());
}

} // namespace
} // namespace velunor::scan
