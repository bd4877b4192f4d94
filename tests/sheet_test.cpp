// Whole sheets end to end: identifier and orientation, every box decoded in reading order with a
// localisation model that returns the sheet's own boxes, and the fallback without one.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "common/logging.h"
#include "scan/read/barcode_decoder.h"
#include "support/barcode_images.h"
#include "support/captured_log.h"
#include "support/model_fixture.h"
#include "support/paths.h"
#include "support/sheet_fixture.h"
#include "support/sheet_model.h"

namespace vt = velunor::testing;
namespace vlog = velunor::log;
namespace fs = std::filesystem;
using namespace velunor::scan;

namespace {

// Keeps order and duplicates, so comparing two of these lists checks the reading order as well as
// the texts.
std::vector<std::string> texts(const std::vector<BarcodeResult> &results) {
  std::vector<std::string> out;
  for (const auto &r : results)
    out.push_back(r.text);
  return out;
}

// A model that fails to load throws here with the loader's own message, which ends the test before
// an absent decoder could be used.
BarcodeDecoder decoder_with_model(const fs::path &model) {
  auto decoder = with_yolo(BarcodeDecoder{}, model);
  if (!decoder)
    throw std::runtime_error(decoder.error().to_string());
  return std::move(*decoder);
}

// The two sheets are drawn once for the whole suite and shared, so a test must not change them: a
// later one would see the change.
class SheetRoad : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    upright_ = new vt::SheetPicture(vt::make_sheet(vt::default_sheet(1920, 1080, false)));
    turned_ = new vt::SheetPicture(vt::make_sheet(vt::default_sheet(1920, 1080, true)));
  }
  static void TearDownTestSuite() {
    delete upright_;
    delete turned_;
  }
  // The models return the true boxes of the codes, in a shuffled order of their queries. They
  // are built once into the build folder and reused.
  static fs::path model(const std::string &name) {
    // The shuffling matters: were the boxes returned in reading order, a decoder that did not sort
    // them would pass as well. The boxes come from the shared sheets, so this may be called only
    // once SetUpTestSuite has run.
    if (name == "upright.onnx")
      return vt::cached_box_model(name, 1920, 1080, vt::shuffled(vt::boxes_of(upright_->codes), 7));
    if (name == "turned.onnx")
      return vt::cached_box_model(name, 1920, 1080, vt::shuffled(vt::boxes_of(turned_->codes), 11));
    // A logit of -6 is a score of about 0.0025, so the model runs normally but its one box is too
    // weak to count as a detection. The file written is called nothing.onnx, so a new model name
    // needs a branch of its own above.
    return vt::cached_models(R"([{"file": "nothing.onnx",
        "queries": [{"box": [0.5, 0.5, 0.2, 0.2], "logit": -6.0}]}])") /
           name;
  }

  static vt::SheetPicture *upright_;
  static vt::SheetPicture *turned_;
};

vt::SheetPicture *SheetRoad::upright_ = nullptr;
vt::SheetPicture *SheetRoad::turned_ = nullptr;

} // namespace

// With no orientation given, decode_sheet first looks for the identifier, then detects, decodes
// and sorts; the log lines checked below show that each stage ran.
TEST_F(SheetRoad, UprightSheetWithBoxModelGivesAll28InReadingOrder) {
  const auto decoder = decoder_with_model(model("upright.onnx"));
  vt::CapturedLog log;
  const auto results = decoder.decode_sheet(upright_->image, std::nullopt);
  EXPECT_EQ(texts(results), vt::texts_of(upright_->codes));
  // The size is bounded on both sides because a failed EXPECT_EQ above does not stop the test.
  for (size_t i = 0; i < results.size() && i < upright_->codes.size(); ++i)
    EXPECT_EQ(results[i].position, upright_->codes[i].box) << i;
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "📋 Sheet ID found in LEFT strip: QZ20250117"));
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO",
                      "🧠 decode_sheet: YOLO detected 28 barcodes (rotated_180=false)"));
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO",
                      "📊 sort_results: 28 boxes, is_rotated_180=false, img_w=1920"));
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "📐 Best slant correction (tan): 0.000"));
  // One such line for each box shows that the texts came from the detected crops and not from the
  // fallback.
  EXPECT_EQ(log.matching("✅ crop x=").size(), 28u);
}

TEST_F(SheetRoad, UpsideDownSheetGivesTheSameReadingOrder) {
  const auto decoder = decoder_with_model(model("turned.onnx"));
  vt::CapturedLog log;
  const auto results = decoder.decode_sheet(turned_->image, std::nullopt);
  EXPECT_EQ(texts(results), vt::texts_of(turned_->codes));
  // The turned sheet's own list is compared above; this second comparison shows that turning the
  // paper leaves the reading order unchanged.
  EXPECT_EQ(texts(results), vt::texts_of(upright_->codes));
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "📋 Sheet ID found in RIGHT strip: QZ20250117"));
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO",
                      "🧠 decode_sheet: YOLO detected 28 barcodes (rotated_180=true)"));
}

TEST_F(SheetRoad, GivenOrientationSkipsTheIdentifierSearch) {
  const auto decoder = decoder_with_model(model("turned.onnx"));
  vt::CapturedLog log;
  const auto results = decoder.decode_sheet(turned_->image, true);
  EXPECT_EQ(texts(results), vt::texts_of(turned_->codes));
  // The search logs either a found identifier or the "No valid QZ" line, so both must be absent to
  // show that it did not run.
  EXPECT_TRUE(log.matching("Sheet ID").empty());
  EXPECT_TRUE(log.matching("No valid QZ").empty());
}

TEST_F(SheetRoad, WithoutDetectorFallsBackToReaderOrder) {
  BarcodeDecoder decoder;
  vt::CapturedLog log;
  const auto results = decoder.decode_sheet(upright_->image, std::nullopt);
  EXPECT_TRUE(log.has(vlog::kDecoder, " WARN",
                      "⚠️ decode_sheet: YOLO unavailable (Decode error: YOLO detector not "
                      "initialized. Use .with_yolo(path) first.), falling back to "
                      "decode_with_positions"));
  // The fallback's results are not put into reading order: they must equal a direct
  // decode_with_positions call, element by element. This check comes before that second call,
  // while the log holds decode_sheet's lines alone.
  EXPECT_TRUE(log.matching("sort_results").empty());
  EXPECT_EQ(results, decoder.decode_with_positions(upright_->image));
  auto found = texts(results);
  auto expected = vt::texts_of(upright_->codes);
  // Both lists are sorted because the reader's order is not the sheet's. Sorted vectors, unlike
  // sets, still reveal a code that is lost or reported twice.
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// An empty detection reaches decode_sheet as an error and takes the same way out as a missing
// detector, so the sheet's 28 codes are still read.
TEST_F(SheetRoad, ModelFindingNothingFallsBack) {
  const auto decoder = decoder_with_model(model("nothing.onnx"));
  vt::CapturedLog log;
  const auto results = decoder.decode_sheet(upright_->image, false);
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "🔍 decode_yolo: 0 YOLO detections to decode"));
  EXPECT_TRUE(log.has(vlog::kDecoder, " WARN",
                      "⚠️ decode_sheet: YOLO unavailable (No barcodes found in image), falling "
                      "back to decode_with_positions"));
  EXPECT_EQ(results.size(), 28u);
}

TEST_F(SheetRoad, PoisonedDetectorFallsBack) {
  auto decoder = decoder_with_model(model("upright.onnx"));
  // The model itself is the working one, so this flag alone causes the fallback. A detector that
  // cannot be locked costs the sorting by boxes, but not the results.
  decoder.detector->poisoned = true;
  vt::CapturedLog log;
  const auto results = decoder.decode_sheet(upright_->image, false);
  EXPECT_TRUE(log.has(vlog::kDecoder, " WARN",
                      "(Decode error: Failed to lock YOLO detector: poisoned lock: another task "
                      "failed inside), falling back"));
  EXPECT_EQ(results.size(), 28u);
}

TEST_F(SheetRoad, BoxOnBlankPaperIsSavedWithItsColours) {
  // One box on pale blue paper, the folder two levels deep and missing.
  RgbImage paper(640, 480);
  // The three channels differ, so a swap of red and blue on the way to the file would show in the
  // pixel checked at the end.
  for (size_t i = 0; i < paper.pixels.size(); i += 3) {
    paper.pixels[i] = 30;
    paper.pixels[i + 1] = 120;
    paper.pixels[i + 2] = 230;
  }
  vt::TempDir out;
  const fs::path folder = out.path() / "a" / "b";
  const auto model = vt::cached_box_model("blank.onnx", 640, 480, {PixelBox{200, 100, 80, 60}});
  const auto decoder = with_save_failed(decoder_with_model(model), folder);
  const auto results = decoder.decode_yolo(paper);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  // A box that cannot be decoded is still returned, with an empty text and its position, so the
  // caller can see where a code was expected.
  EXPECT_EQ((*results)[0], (BarcodeResult{"", std::nullopt, PixelBox{200, 100, 80, 60}}));

  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(folder))
    files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  // The name ends in the detected box's corner, 200 and 100, although the saved crop is larger
  // than the box.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(failed_crop_\d{8}_\d{6}_\d{9}_200_100\.png)")));
  // IMREAD_UNCHANGED keeps the file's own channels and depth; the default mode would convert to
  // three 8-bit channels and make the type check meaningless.
  const cv::Mat bgr = cv::imread(files[0].string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(bgr.type(), CV_8UC3);
  // The crop has a margin of 10 pixels on each side of the 80 × 60 box: 80 + 20 = 100 columns and
  // 60 + 20 = 80 rows.
  EXPECT_EQ(bgr.cols, 100);
  EXPECT_EQ(bgr.rows, 80);
  EXPECT_EQ(bgr.at<cv::Vec3b>(40, 50), cv::Vec3b(230, 120, 30)); // stored as B, G, R
}

// The detector may give one code two boxes that overlap too little to count as one detection (a
// close box and a loose one around it): the code is one row, in the close box. A copy of it in
// its own box is a row of its own.
TEST(BoxRoad, ACodeInTwoBoxesIsOneRowAndItsCopyAnother) {
  const std::string ean = vt::national_ean13(712345);
  const auto code = vt::render_ean13(ean, {.module = 2, .quiet = 0, .height = 40});
  RgbImage picture = vt::blank_canvas(1000, 500);
  vt::place(picture, code, 150, 200);
  vt::place(picture, code, 650, 200);
  const PixelBox close{150, 200, code.width, code.height};
  // Reaches 60 pixels beyond the code on every side. It holds the close box entirely, so their
  // overlap is the close box's share of this one's area. Its right edge stays clear of the copy at
  // 650.
  const PixelBox loose{90, 140, code.width + 120, code.height + 120};
  const PixelBox copy{650, 200, code.width, code.height};
  // The loose box comes first and the close one last, so keeping whichever box is decoded first
  // would give the wrong position.
  const auto decoder =
      decoder_with_model(vt::cached_box_model("twice.onnx", 1000, 500, {loose, copy, close}));
  const auto boxes = decoder.decode_yolo(picture);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 2u);
  EXPECT_EQ((*boxes)[0], (BarcodeResult{ean, std::nullopt, close}));
  EXPECT_EQ((*boxes)[1], (BarcodeResult{ean, std::nullopt, copy}));
  // The equal texts must survive the sheet's path too: rows are told apart by place, and dropping
  // repeated texts would lose a real second code.
  EXPECT_EQ(texts(decoder.decode_sheet(picture, false)), (std::vector<std::string>{ean, ean}));
}
