// Real phone and webcam photos of EAN-13 codes on books, packs, bottles and tins (kept beside the
// project, each X.png or X.jpg with its expected text in X.txt), read on the plain road as the
// command line reads a picture file: the code is read right, and no photo gives a wrong product
// code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/cli/image_file.h"
#include "scan/read/barcode_decoder.h"
#include "support/shared_fixtures.h"

namespace vt = velunor::testing;
using velunor::scan::BarcodeDecoder;

namespace {

std::filesystem::path photo_dir() { return vt::shared_dir() / "fixtures" / "real-photos"; }

// The photos are PNG or JPEG.
bool is_photo(const std::filesystem::path &path) {
  return path.extension() == ".png" || path.extension() == ".jpg";
}

// The photo folder/stem as it lies below the photo folder, whichever its format.
std::filesystem::path photo_of(const std::string &name) {
  const std::filesystem::path png = photo_dir() / (name + ".png");
  return std::filesystem::exists(png) ? png : photo_dir() / (name + ".jpg");
}

// The text in X.txt beside the photo X.png, without surrounding white space.
std::string expected_text(const std::filesystem::path &photo) {
  std::ifstream in(std::filesystem::path(photo).replace_extension(".txt"));
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  return text;
}

// What the plain road reports for the photo ("" when it reads nothing).
std::string plain_read(const BarcodeDecoder &decoder, const std::filesystem::path &photo) {
  auto picture = velunor::app::read_image_file(photo);
  if (!picture)
    throw std::runtime_error("cannot read " + photo.string());
  return decoder.decode_image(*picture).value_or("");
}

// A photo's or folder's name as a test case name: "ean13-1/10" becomes "ean13_1_10".
std::string case_name(std::string name) {
  std::replace_if(
      name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
      '_');
  return name;
}

struct Photo {
  const char *name; // folder/stem below the photo folder
  // Only one reader reads the code (or neither alone, the decoder's own steps do), so no second
  // opinion confirms the read: it stands once the bars themselves confirm it.
  bool one_reader;
};

// How ctest shows a case's parameter.
void PrintTo(const Photo &photo, std::ostream *out) {
  *out << photo.name << (photo.one_reader ? ", read by one reader only" : "");
}

// clang-format off
const Photo kPhotos[] = {
    {"ean13-2/01", true}, {"ean13-2/02", true}, {"ean13-2/11", true}, {"ean13-2/12", true},
    {"ean13-2/24", true}, {"ean13-2/25", true}, {"ean13-1/34", true}, {"ean13-1/10", true},
    {"ean13-1/1", false}, {"ean13-1/20", false}, {"ean13-1/38", false}, {"ean13-2/05", false},
    {"ean13-2/08", false}, {"ean13-3/01", false}, {"ean13-3/39", false}, {"ean13-3/52", false},
    // Round and slanted packs: a bottle, a crumpled receipt, a tin; the second reader's points
    // cover part of each code.
    {"phone-1/001", true}, {"phone-1/004", true}, {"phone-1/006", true},
};
// clang-format on

class PlainRoad : public ::testing::TestWithParam<Photo> {
protected:
  void SetUp() override { VELUNOR_REQUIRE_SHARED_FIXTURE(photo_dir()); }
  const BarcodeDecoder decoder;
};

TEST_P(PlainRoad, ReadsTheCode) {
  const std::filesystem::path photo = photo_of(GetParam().name);
  ASSERT_TRUE(std::filesystem::exists(photo)) << photo;
  const std::string expected = expected_text(photo);
  ASSERT_TRUE(std::regex_match(expected, std::regex(R"(\d{13})"))) << expected;
  EXPECT_EQ(plain_read(decoder, photo), expected) << photo;
}

INSTANTIATE_TEST_SUITE_P(RealPhotos, PlainRoad, ::testing::ValuesIn(kPhotos),
                         [](const ::testing::TestParamInfo<Photo> &info) {
                           return case_name(info.param.name) +
                                  (info.param.one_reader ? "_one_reader" : "");
                         });

// The whole-picture read (the grid without a model) lists a code once: a crease with glare that
// cuts the bars into parts read one after the other (ean13-1/6), a small photo read through
// several overlapping regions (ean13-3/52).
class GridRoad : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override { VELUNOR_REQUIRE_SHARED_FIXTURE(photo_dir()); }
  const BarcodeDecoder decoder;
};

TEST_P(GridRoad, ListsTheCodeOnce) {
  const std::filesystem::path photo = photo_of(GetParam());
  auto picture = velunor::app::read_image_file(photo);
  ASSERT_TRUE(picture) << photo;
  const std::string expected = expected_text(photo);
  const auto results = decoder.decode_with_positions(*picture);
  EXPECT_EQ(std::count_if(results.begin(), results.end(),
                          [&](const auto &r) { return r.text == expected; }),
            1)
      << photo;
}

INSTANTIATE_TEST_SUITE_P(RealPhotos, GridRoad, ::testing::Values("ean13-1/6", "ean13-3/52"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return case_name(info.param);
                         });

// Every photo of each folder, on the plain road: a code is read right or not at all. One case
// per folder, so that the folders run side by side.
class WholeFolder : public ::testing::TestWithParam<const char *> {
protected:
  void SetUp() override { VELUNOR_REQUIRE_SHARED_FIXTURE(photo_dir() / GetParam()); }
  const BarcodeDecoder decoder;
};

TEST_P(WholeFolder, NoPhotoGivesAWrongProductCode) {
  int photos = 0;
  for (const auto &entry : std::filesystem::directory_iterator(photo_dir() / GetParam())) {
    const std::filesystem::path photo = entry.path();
    if (!is_photo(photo) ||
        !std::filesystem::exists(std::filesystem::path(photo).replace_extension(".txt")))
      continue;
    ++photos;
    const std::string read = plain_read(decoder, photo);
    EXPECT_TRUE(read.empty() || read == expected_text(photo))
        << photo << " read " << read << ", expected " << expected_text(photo);
  }
  EXPECT_GT(photos, 0) << "no photo with its text in " << photo_dir() / GetParam();
}

INSTANTIATE_TEST_SUITE_P(RealPhotos, WholeFolder,
                         ::testing::Values("ean13-1", "ean13-2", "ean13-3", "ean13-5", "phone-1"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return case_name(info.param);
                         });

} // namespace
