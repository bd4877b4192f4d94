// Never a wrong product code: camera photos on which the readers misread, and camera-like
// pictures made here, through every decoding road. A road may miss a code (the pharmacist scans
// again) but must never report one that is not on the picture.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "app/cli/image_file.h"
#include "scan/check/read_check.h"
#include "scan/core/image_ops.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/witness_readers.h"
#include "support/camera_like.h"
#include "support/shared_fixtures.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;
using velunor::scan::BarcodeDecoder;
using velunor::scan::BarcodeResult;
using velunor::scan::PixelBox;
using velunor::scan::RgbImage;

namespace {

// The photos kept beside the project with what each really carries.
std::filesystem::path photo_dir() { return vt::shared_dir() / "fixtures" / "wrong-reads"; }

struct Photo {
  std::string file;
  std::vector<std::string> texts; // every code on it
  std::vector<PixelBox> boxes;    // their boxes, where known (the sheet)
};

// truth.json, read with a pattern: each top-level entry, its "text" or its codes with boxes.
std::vector<Photo> photos() {
  std::ifstream in(photo_dir() / "truth.json");
  std::stringstream all;
  all << in.rdbuf();
  const std::string json = all.str();
  std::vector<Photo> out;
  const std::regex entry(R"re("([\w-]+\.jpg)"\s*:\s*\{)re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), entry);
       it != std::sregex_iterator(); ++it) {
    Photo photo{(*it)[1], {}, {}};
    const size_t begin = static_cast<size_t>(it->position() + it->length());
    const size_t end = json.find(".jpg\"", begin);
    const std::string body =
        json.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    const std::regex text(R"re("text"\s*:\s*"(\d+)")re");
    const std::regex box(R"re("box"\s*:\s*\[\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\])re");
    for (auto t = std::sregex_iterator(body.begin(), body.end(), text); t != std::sregex_iterator();
         ++t)
      photo.texts.push_back((*t)[1]);
    for (auto b = std::sregex_iterator(body.begin(), body.end(), box); b != std::sregex_iterator();
         ++b)
      photo.boxes.push_back(
          {static_cast<uint32_t>(std::stoul((*b)[1])), static_cast<uint32_t>(std::stoul((*b)[2])),
           static_cast<uint32_t>(std::stoul((*b)[3])), static_cast<uint32_t>(std::stoul((*b)[4]))});
    out.push_back(std::move(photo));
  }
  return out;
}

RgbImage load(const std::filesystem::path &path) {
  const cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  if (bgr.empty())
    throw std::runtime_error("cannot read " + path.string());
  RgbImage image(static_cast<uint32_t>(bgr.cols), static_cast<uint32_t>(bgr.rows));
  cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, image.pixels.data());
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return image;
}

// The texts of `reported` that are not on the picture.
std::vector<std::string> strangers(const std::vector<std::string> &reported,
                                   const std::vector<std::string> &truth) {
  const std::set<std::string> known(truth.begin(), truth.end());
  std::vector<std::string> out;
  for (const auto &text : reported)
    if (!text.empty() && !known.contains(text))
      out.push_back(text);
  return out;
}

// How many texts of `reported` are on the picture: the reads that show a test is not passed by
// reading nothing.
int right_reads(const std::vector<std::string> &reported, const std::vector<std::string> &truth) {
  const std::set<std::string> known(truth.begin(), truth.end());
  return static_cast<int>(
      std::count_if(reported.begin(), reported.end(),
                    [&](const std::string &text) { return known.contains(text); }));
}

std::vector<std::string> texts(const std::vector<BarcodeResult> &results) {
  std::vector<std::string> out;
  for (const auto &r : results)
    out.push_back(r.text);
  return out;
}

class MisreadPhotos : public ::testing::Test {
protected:
  void SetUp() override {
    VELUNOR_REQUIRE_SHARED_FIXTURE(photo_dir() / "truth.json");
    all = photos();
    ASSERT_EQ(all.size(), 5u);
  }
  std::vector<Photo> all;
  const BarcodeDecoder decoder;
};

TEST_F(MisreadPhotos, PlainRoadReadsEachPackRightOrNotAtAll) {
  for (const Photo &photo : all) {
    if (photo.file.starts_with("sheet"))
      continue;
    const auto read = decoder.decode_image(load(photo_dir() / photo.file));
    ASSERT_TRUE(read.has_value()) << photo.file;
    EXPECT_EQ(*read, photo.texts.front()) << photo.file;
  }
}

TEST_F(MisreadPhotos, WholePictureReadReportsOnlyCodesOnThePicture) {
  // Codes read right, on the packs and on the sheet: a read of nothing would show nothing.
  int right_on_packs = 0;
  for (const Photo &photo : all) {
    const auto results = decoder.decode_with_positions(load(photo_dir() / photo.file));
    EXPECT_EQ(strangers(texts(results), photo.texts), std::vector<std::string>{}) << photo.file;
    const int right = right_reads(texts(results), photo.texts);
    if (!photo.file.starts_with("sheet")) {
      EXPECT_LE(results.size(), 1u) << photo.file << ": one pack, one code, read at most once";
      right_on_packs += right;
    } else {
      EXPECT_GT(right, 0) << photo.file << ": the sheet must be read at all to show anything";
    }
  }
  EXPECT_GT(right_on_packs, 0) << "the packs must be read at all to show anything";
}

TEST_F(MisreadPhotos, BoxesOfTheSheetReadRightOrNotAtAll) {
  int sheets = 0;
  for (const Photo &photo : all) {
    if (photo.boxes.empty())
      continue;
    ++sheets;
    const RgbImage sheet = load(photo_dir() / photo.file);
    ASSERT_EQ(photo.boxes.size(), photo.texts.size());
    int right = 0;
    for (size_t i = 0; i < photo.boxes.size(); ++i) {
      BarcodeResult box;
      box.position = photo.boxes[i];
      const std::string read = decoder.decode_crop(sheet, box).text;
      EXPECT_TRUE(read.empty() || read == photo.texts[i]) << "box " << i << " read " << read;
      right += read == photo.texts[i] ? 1 : 0;
    }
    EXPECT_GT(right, 0) << photo.file << ": the boxes must be read at all to show anything";
  }
  EXPECT_GT(sheets, 0) << "no photo with the boxes of its codes";
}

// ---- reads checked at a given place
// --------------------------------------------------------------

using velunor::scan::EanReader;
using velunor::scan::GrayImage;
using velunor::scan::PointF;
using velunor::scan::SymbolQuad;

const velunor::scan::WitnessReaders &witness_readers = velunor::scan::platform_witness_readers();

GrayImage grey_picture(const std::string &file) {
  const auto path = photo_dir() / file;
  auto picture = velunor::app::read_image_file(path);
  if (!picture)
    throw std::runtime_error("cannot read " + path.string());
  return velunor::scan::to_luma(*picture);
}

// A code slanted 60° (1.8 pixels a module at its middle), which the multi-format reader misreads
// as 7460502960142 (true 7460502960159). Asked as the second reader's read at its place, the
// multi-format reader agrees with it: the bars, which contradict it, refuse it all the same.
TEST(CheckedAtThePlace, ASlantedCodeMisreadByBothReadersIsRefused) {
  VELUNOR_REQUIRE_SHARED_FIXTURE(photo_dir() / "slanted-60.png");
  const GrayImage grey = grey_picture("slanted-60.png");
  const std::vector<PointF> points = {{55, 63}, {241, 64}, {241, 292}, {55, 291}};
  const SymbolQuad place = {points[0], points[1], points[2], points[3]};
  const auto trace =
      velunor::scan::check_ean13(grey, "7460502960142", EanReader::Second, place, witness_readers);
  EXPECT_EQ(trace.other_reader, velunor::scan::Opinion::Agrees);
  EXPECT_NE(trace.verdict, velunor::scan::Opinion::Agrees);
  EXPECT_FALSE(velunor::scan::confirm_ean13(
      grey, "7460502960142", EanReader::Second,
      velunor::scan::place_of_read(grey, EanReader::Second, points), witness_readers));
}

// Two codes stacked 4 % of their height apart, the same but for their last digits. The neighbour's
// 4580131478658 asked as the second reader's read at a place that spans both codes is refused
// there (the true code explains the bars 58 % better), also at the place moved by a pixel or two;
// and the place found from those points holds one code only. The true code is confirmed at both.
TEST(CheckedAtThePlace, ANeighbourStackedCloseIsNotConfirmedAtThisCodesPlace) {
  VELUNOR_REQUIRE_SHARED_FIXTURE(photo_dir() / "neighbour-stacked.png");
  const GrayImage grey = grey_picture("neighbour-stacked.png");
  const std::string neighbour = "4580131478658";
  const std::string true_code = "4580131478696";
  for (const float dx : {-1.0f, 0.0f, 1.0f})
    for (const float top : {-2.0f, 0.0f, 2.0f})
      for (const float bottom : {-2.0f, 0.0f, 2.0f}) {
        const SymbolQuad place = {PointF{31 + dx, 0 + top}, PointF{174 + dx, 1 + top},
                                  PointF{174 + dx, 161 + bottom}, PointF{31 + dx, 160 + bottom}};
        EXPECT_FALSE(velunor::scan::confirm_ean13(grey, neighbour, EanReader::Second, place,
                                                  witness_readers))
            << "moved by " << dx << ", " << top << " and " << bottom;
      }
  // The paper between the codes lies at rows 66 to 68.
  const std::vector<PointF> points = {{31, 0}, {174, 1}, {174, 161}, {31, 160}};
  const SymbolQuad place = velunor::scan::place_of_read(grey, EanReader::Second, points);
  float top = place[0].y, bottom = place[0].y;
  for (const PointF &p : place)
    top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  EXPECT_TRUE(bottom <= 68 || top >= 66) << "rows " << top << " to " << bottom;
  EXPECT_FALSE(
      velunor::scan::confirm_ean13(grey, neighbour, EanReader::Second, place, witness_readers));
  // The true code, asked the same way, is confirmed at both places: the neighbour is refused for
  // its text, not because nothing can be confirmed there.
  const SymbolQuad given = {points[0], points[1], points[2], points[3]};
  EXPECT_TRUE(
      velunor::scan::confirm_ean13(grey, true_code, EanReader::Second, given, witness_readers));
  EXPECT_TRUE(
      velunor::scan::confirm_ean13(grey, true_code, EanReader::Second, place, witness_readers));
}

// ---- pictures made here -----------------------------------------------------------------------

TEST(CameraLikePictures, PacksAtOneToTwoPixelsPerModuleGiveNoWrongCode) {
  std::mt19937 random(20261217);
  const BarcodeDecoder decoder;
  int right = 0;
  for (int i = 0; i < 24; ++i) {
    const std::string text = vt::national_ean13(600000 + random() % 400000);
    const vt::CameraPicture pack =
        vt::make_camera_pack(text, vt::CodeKind::Ean13, vt::random_pack_look(random), random);
    const auto plain = decoder.decode_image(pack.image);
    if (plain) {
      EXPECT_EQ(*plain, text) << "pack " << i << " on the plain road";
    }
    right += plain && *plain == text;
    const auto all = texts(decoder.decode_with_positions(pack.image));
    EXPECT_EQ(strangers(all, {text}), std::vector<std::string>{}) << "pack " << i;
  }
  EXPECT_GT(right, 0) << "the pictures must be readable at all to show anything";
}

// Ink spread of a sixth of a module on each edge: the multi-format reader takes a bar one module
// too wide (or reads nothing), and the second reader alone cannot vouch for its own read. The
// whole-picture read still finds the code, with its place, from the cores of its bars.
TEST(CameraLikePictures, CodeWithHeavyInkSpreadIsReadRightWithItsPlace) {
  std::mt19937 random(5);
  const BarcodeDecoder decoder;
  int placed = 0;
  for (int i = 0; i < 6; ++i) {
    const std::string text = vt::national_ean13(700000 + 1111 * static_cast<uint32_t>(i));
    vt::CameraLook look;
    look.module = 1.5 + 0.15 * i;
    look.ink_spread = 0.17;
    look.blur = 0.5;
    look.noise = 2.0;
    look.tilt = 2.0 * i - 5.0;
    look.keystone = 0.02;
    const vt::CameraPicture pack = vt::make_camera_pack(text, vt::CodeKind::Ean13, look, random);
    const auto results = decoder.decode_with_positions(pack.image);
    EXPECT_EQ(strangers(texts(results), {text}), std::vector<std::string>{}) << "pack " << i;
    for (const BarcodeResult &r : results)
      placed += r.text == text && r.position && r.position->width > 0;
  }
  EXPECT_GE(placed, 4) << "of 6 packs read right with their place";
}

TEST(CameraLikePictures, SheetWithBarsUnderOneAndAHalfPixelsGivesNoWrongCode) {
  std::mt19937 random(17);
  const BarcodeDecoder decoder;
  for (int i = 0; i < 2; ++i) {
    const vt::CameraPicture sheet = vt::make_camera_sheet(vt::random_sheet_cells(random),
                                                          vt::random_sheet_look(random), random);
    std::vector<std::string> truth;
    for (const auto &code : sheet.codes)
      truth.push_back(code.text);
    const std::vector<std::string> whole = texts(decoder.decode_with_positions(sheet.image));
    EXPECT_EQ(strangers(whole, truth), std::vector<std::string>{}) << "sheet " << i;
    // The codes read right are the Data Matrix ones: the product codes' bars, under a pixel and
    // a half, are read by neither road, which this test holds only to reading them right or not
    // at all.
    EXPECT_GT(right_reads(whole, truth), 0)
        << "sheet " << i << ": the whole picture must be read at all to show anything";
    std::vector<std::string> boxes;
    for (const auto &code : sheet.codes) {
      BarcodeResult box;
      box.position = code.box;
      boxes.push_back(decoder.decode_crop(sheet.image, box).text);
    }
    EXPECT_EQ(strangers(boxes, truth), std::vector<std::string>{}) << "sheet " << i;
    EXPECT_GT(right_reads(boxes, truth), 0)
        << "sheet " << i << ": the boxes must be read at all to show anything";
  }
}

} // namespace
