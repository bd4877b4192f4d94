// The localisation model: letterbox geometry, input preparation, box mapping, overlap
// suppression, and the detector on tiny fixture models run by ONNX Runtime.

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/logging.h"
#include "scan/model/model_provider.h"
#include "scan/model/ort_api.h"
#include "scan/model/yolo.h"
#include "scan/model/yolo_boxes.h"
#include "scan/model/yolo_input.h"
#include "scan/read/barcode_decoder.h"
#include "support/model_fixture.h"
#include "support/paths.h"
#include "support/target_messages.h"

using namespace velunor;
using namespace velunor::scan;
namespace vt = velunor::testing;

namespace {

// Checks the steps between a picture and its detected boxes one by one, then the whole path
// through small models described in JSON. A picture is scaled onto a 480 by 480 canvas, turned
// into three normalised planes and run through the model. Queries whose score passes the threshold
// have their boxes mapped back to picture pixels, and a box that overlaps an earlier kept one too
// much is dropped. The detector tests share a folder of models prepared once per suite. The last
// tests run in child processes, because they need a runtime that is not loaded yet.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Letterbox geometry

struct LetterboxCase {
  uint32_t width, height;
  // Canvas pixels per picture pixel: the smaller of 480 / width and 480 / height, so that both
  // sides fit. For 1920x1080 that is min(0.25, 0.444) = 0.25.
  float scale;
  // The size of the scaled picture, then the border before it on each axis: half of what is left
  // of 480, rounded down. A height of 270 leaves 210 rows, so top is 105.
  uint32_t nw, nh, left, top;
};

class LetterboxTable : public ::testing::TestWithParam<LetterboxCase> {};

// Also serves as the test name, which GoogleTest wants unique within the suite, so two cases must
// not share a picture size.
std::string picture_size(const LetterboxCase &c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height);
}
void PrintTo(const LetterboxCase &c, std::ostream *os) { *os << picture_size(c); }

TEST_P(LetterboxTable, ScaleSizeAndOffsets) {
  const auto &c = GetParam();
  const Letterbox box = letterbox(c.width, c.height);
  // Compared exactly, not within a tolerance: the table writes its ratios as float divisions such
  // as 480.0f / 4000.0f, so a scale computed in another precision or order can fail here.
  EXPECT_EQ(box.scale, c.scale);
  EXPECT_EQ(box.width, c.nw);
  EXPECT_EQ(box.height, c.nh);
  EXPECT_EQ(box.left, c.left);
  EXPECT_EQ(box.top, c.top);
}

// The zero sizes fix what a division by zero must lead to. 0x0 gives an infinite scale, yet a
// scaled size of 0 and offsets of 240; with 0x100 the finite ratio 4.8 wins and only the width is
// 0. For 477x480 three columns are spare: one goes left and two go right.
INSTANTIATE_TEST_SUITE_P(Pictures, LetterboxTable,
                         ::testing::Values(LetterboxCase{1920, 1080, 0.25f, 480, 270, 0, 105},
                                           LetterboxCase{1280, 720, 0.375f, 480, 270, 0, 105},
                                           LetterboxCase{3000, 4000, 480.0f / 4000.0f, 360, 480, 60,
                                                         0},
                                           LetterboxCase{100, 50, 4.8f, 480, 240, 0, 120},
                                           LetterboxCase{481, 480, 480.0f / 481.0f, 480, 479, 0, 0},
                                           LetterboxCase{480, 480, 1.0f, 480, 480, 0, 0},
                                           LetterboxCase{0, 0, kInf, 0, 0, 240, 240},
                                           LetterboxCase{0, 100, 4.8f, 0, 480, 240, 0},
                                           // An odd spare column goes to the right border.
                                           LetterboxCase{479, 480, 1.0f, 479, 480, 0, 0},
                                           LetterboxCase{477, 480, 1.0f, 477, 480, 1, 0}),
                         [](const auto &info) { return picture_size(info.param); });

// ---------------------------------------------------------------------------------------------
// Contrast and normalisation

TEST(Contrast, RaisedByFifteenAndTruncated) {
  EXPECT_EQ(raise_contrast(0), 0);     // -41.2 clamped
  EXPECT_EQ(raise_contrast(255), 255); // 296.2 clamped
  EXPECT_EQ(raise_contrast(128), 128); // 128.17
  EXPECT_EQ(raise_contrast(127), 126); // 126.83 truncated, not rounded
  EXPECT_EQ(raise_contrast(200), 223); // 223.4
  EXPECT_EQ(raise_contrast(100), 91);  // 91.1
}

// The number of values in one colour plane. The network input holds the whole red plane, then
// green, then blue, so channel c of canvas pixel (x, y) is at c * kPlane + y * 480 + x.
constexpr size_t kPlane = 480 * 480;

// Expects the value after the contrast step, so a source value of 200 is checked as normalised(0,
// 223). It works in float and in this order of operations because most callers compare for exact
// equality.
float normalised(int channel, uint8_t v) {
  const float mean[] = {0.485f, 0.456f, 0.406f};
  const float dev[] = {0.229f, 0.224f, 0.225f};
  return (static_cast<float>(v) / 255.0f - mean[channel]) / dev[channel];
}

TEST(PrepareInput, PlanesAreRgbWithContrastAndImageNetNormalisation) {
  RgbImage image(480, 480, 0);
  uint8_t *p = image.pixel(7, 3);
  p[0] = 200;
  p[1] = 100;
  p[2] = 128;
  // A 480x480 picture has scale 1 and no borders, so picture pixel (7, 3) is also canvas pixel (7,
  // 3), at index 3 * 480 + 7 = 1447 of each plane. The three channels differ, so swapped planes
  // would be noticed.
  const auto input = prepare_input(image, letterbox(480, 480));
  ASSERT_EQ(input.size(), 3 * kPlane);
  const size_t at = 3 * 480 + 7;
  EXPECT_EQ(input[at], normalised(0, 223));
  EXPECT_EQ(input[kPlane + at], normalised(1, 91));
  EXPECT_EQ(input[2 * kPlane + at], normalised(2, 128));
  // A black pixel: about -2.118, -2.036, -1.804.
  EXPECT_NEAR(input[0], -2.1179f, 1e-4);
  EXPECT_NEAR(input[kPlane], -2.0357f, 1e-4);
  EXPECT_NEAR(input[2 * kPlane], -1.8044f, 1e-4);
}

// The scaled picture is 270 rows high and starts at row 105, so it fills rows 105 to 374. The test
// reads the rows on either side of both edges, which catches a shift by a single row.
TEST(PrepareInput, PictureIsCentredBetweenBlackBorders) {
  const RgbImage white(1920, 1080, 255);
  const auto input = prepare_input(white, letterbox(1920, 1080));
  // The border is black before normalisation, so it holds about -2.118 in the red plane and not 0.
  const float black = normalised(0, 0);
  const float bright = normalised(0, 255);
  auto red = [&](size_t x, size_t y) { return input[y * 480 + x]; };
  EXPECT_EQ(red(0, 104), black);
  EXPECT_EQ(red(0, 105), bright);
  EXPECT_EQ(red(479, 374), bright);
  EXPECT_EQ(red(479, 375), black);
}

// The scale 480 / 481 turns 480 rows into about 479.002, cut to 479. The one spare row halves to a
// top offset of 0, which leaves row 479 as the border.
TEST(PrepareInput, SpareRowOf481By480IsBlackAtTheBottom) {
  const RgbImage white(481, 480, 255);
  const auto input = prepare_input(white, letterbox(481, 480));
  for (size_t x : {0u, 240u, 479u}) {
    EXPECT_EQ(input[478 * 480 + x], normalised(0, 255)) << x;
    EXPECT_EQ(input[479 * 480 + x], normalised(0, 0)) << x;
  }
}

// With nothing to scale, the input must still have its full size and be filled with normalised
// black. The first and last value of each plane stand for the rest.
TEST(PrepareInput, EmptyPictureGivesBlackCanvas) {
  const auto input = prepare_input(RgbImage(), letterbox(0, 0));
  ASSERT_EQ(input.size(), 3 * kPlane);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(input[c * kPlane], normalised(c, 0));
    EXPECT_EQ(input[c * kPlane + kPlane - 1], normalised(c, 0));
  }
}

// ---------------------------------------------------------------------------------------------
// Scores, boxes and conversions

TEST(Threshold, StrictlyAboveAQuarterAndNotANumberFails) {
  // The bound itself fails and the next larger float passes, which pins the comparison as strict.
  EXPECT_FALSE(passes_threshold(0.25f));
  EXPECT_TRUE(passes_threshold(std::nextafter(0.25f, 1.0f)));
  EXPECT_FALSE(passes_threshold(kNaN));
  // A NaN score has to stay NaN through the sigmoid and then fail the comparison, so a model that
  // produces NaN gives no box for that query.
  EXPECT_FALSE(passes_threshold(sigmoid(kNaN)));
  // The sigmoid reaches 0.25 at -ln 3, about -1.0986, so these two logits lie just below and just
  // above the threshold. The threshold.onnx model uses the same pair.
  EXPECT_FALSE(passes_threshold(sigmoid(-1.0987f)));
  EXPECT_TRUE(passes_threshold(sigmoid(-1.0985f)));
}

// The box is given as centre and size in fractions of the canvas. Its left edge is 240 - 60 = 180
// canvas pixels, and 180 / 0.25 = 720. Its top is 240 - 30 = 210; without the border of 105 that
// is 105, and 105 / 0.25 = 420. The size 120 by 60 becomes 480 by 240.
TEST(MapBox, CentreQueryOn1920By1080) {
  const MappedBox m = map_box(letterbox(1920, 1080), 1920, 1080, 0.5f, 0.5f, 0.25f, 0.125f);
  EXPECT_EQ(to_pixel_box(m), (PixelBox{720, 420, 480, 240}));
}

// The left edge falls at (9.6 - 24) / 0.25 = -57.6 and is moved to 0. The width stays 48 / 0.25 =
// 192 and is not shortened by the part that lay outside, so the right edge moves along with the
// left.
TEST(MapBox, LeftEdgeClampKeepsTheFullWidth) {
  const MappedBox m = map_box(letterbox(1920, 1080), 1920, 1080, 0.02f, 0.5f, 0.1f, 0.125f);
  EXPECT_EQ(m.x, 0.0);
  EXPECT_EQ(to_pixel_box(m), (PixelBox{0, 420, 192, 240}));
}

// The left edge is (470.4 - 24) / 0.25 = 1785.6, which leaves 1920 - 1785.6 = 134.4 of the 192
// pixels. The conversion to whole pixels then truncates both numbers.
TEST(MapBox, RightEdgeCutsTheWidth) {
  const MappedBox m = map_box(letterbox(1920, 1080), 1920, 1080, 0.98f, 0.5f, 0.1f, 0.125f);
  EXPECT_NEAR(m.x, 1785.6, 1e-3);
  EXPECT_NEAR(m.width, 134.4, 1e-3);
  EXPECT_EQ(to_pixel_box(m), (PixelBox{1785, 420, 134, 240}));
}

// The top is (456 - 12 - 105) / 0.25 = 1356, below the last row of a picture 1080 high. It is
// limited to 1079, and the height of 96 is cut to the one row that remains.
TEST(MapBox, BoxInTheBottomBorderLandsOnTheLastRow) {
  const MappedBox m = map_box(letterbox(1920, 1080), 1920, 1080, 0.5f, 0.95f, 0.25f, 0.05f);
  EXPECT_EQ(to_pixel_box(m), (PixelBox{720, 1079, 480, 1}));
}

TEST(MapBox, EmptyPictureGivesAnEmptyBox) {
  const MappedBox m = map_box(letterbox(0, 0), 0, 0, 0.5f, 0.5f, 0.25f, 0.125f);
  EXPECT_EQ(to_pixel_box(m), (PixelBox{0, 0, 0, 0}));
}

// A NaN must not reach the integer conversion as a size: the edges fall back to 0 and each size to
// what is left of the picture from there, here 640 by 480.
TEST(MapBox, NotANumberEdgesBecomeZeroAndSizesTheRestOfThePicture) {
  const MappedBox m = map_box(letterbox(640, 480), 640, 480, kNaN, kNaN, kNaN, kNaN);
  EXPECT_EQ(m.x, 0.0);
  EXPECT_EQ(m.y, 0.0);
  EXPECT_EQ(to_pixel_box(m), (PixelBox{0, 0, 640, 480}));
}

// NaN and negative values become 0, values beyond 32 bits become 4294967295, and the others lose
// their fraction, so 3.99 gives 3. Infinity counts as too large. Converting such values with a
// plain cast would be undefined behaviour in C++.
TEST(PixelConversion, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(to_pixel_box(MappedBox{kNaN, -5.0, 5e9, 3.99}), (PixelBox{0, 0, 4294967295u, 3}));
  EXPECT_EQ(to_pixel_box(MappedBox{-0.0, 4294967295.0, 4294967294.9, kInf}),
            (PixelBox{0, 4294967295u, 4294967294u, 4294967295u}));
}

// ---------------------------------------------------------------------------------------------
// Overlap suppression

struct SuppressionCase {
  const char *name;
  // In query order, which decides who wins: an earlier box can drop a later one, not the other way
  // round.
  std::vector<PixelBox> boxes;
  // One flag per box, at the same index.
  std::vector<bool> kept;
};

class Suppression : public ::testing::TestWithParam<SuppressionCase> {};

void PrintTo(const SuppressionCase &c, std::ostream *os) { *os << c.name; }

TEST_P(Suppression, KeepsTheRightBoxes) {
  EXPECT_EQ(suppress_overlaps(GetParam().boxes), GetParam().kept);
}

// A box goes when its overlap with an earlier kept box is above one half. Exactly half stays: 80 /
// 160 in the second case. In the chain, A and B share 70 / 130 = 0.54, but A and C only 40 / 160 =
// 0.25, so C stays. Boxes without area overlap nothing. In the huge case each area still fits in
// 64 bits while the sum of the two does not, so the union needs care.
INSTANTIATE_TEST_SUITE_P(
    Cases, Suppression,
    ::testing::Values(
        SuppressionCase{"two_thirds", {{0, 0, 10, 10}, {2, 0, 10, 10}}, {true, false}},
        SuppressionCase{"exactly_half", {{0, 0, 12, 10}, {4, 0, 12, 10}}, {true, true}},
        SuppressionCase{"touching", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {true, true}},
        // B goes because of A; being dropped, B does not drop C.
        SuppressionCase{
            "chain", {{0, 0, 10, 10}, {3, 0, 10, 10}, {6, 0, 10, 10}}, {true, false, true}},
        SuppressionCase{
            "zero_width", {{0, 0, 0, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}}, {true, true, false}},
        SuppressionCase{"zero_height_later", {{5, 5, 10, 10}, {5, 5, 10, 0}}, {true, true}},
        SuppressionCase{"huge",
                        {{0, 0, 4294967295u, 4294967295u}, {1, 1, 4294967294u, 4294967294u}},
                        {true, false}}),
    [](const auto &info) { return std::string(info.param.name); });

// The union is the sum of both areas less the shared part: 100 + 100 - 80 = 120 for the first
// pair. Boxes that only touch share no pixels and give 0.
TEST(Overlap, IntersectionOverUnionInWholePixels) {
  EXPECT_NEAR(overlap({0, 0, 10, 10}, {2, 0, 10, 10}), 80.0 / 120.0, 1e-12);
  EXPECT_EQ(overlap({0, 0, 12, 10}, {4, 0, 12, 10}), 0.5);
  EXPECT_EQ(overlap({0, 0, 10, 10}, {10, 0, 10, 10}), 0.0);
}

// ---------------------------------------------------------------------------------------------
// The detector on fixture models

class Detector : public ::testing::Test {
protected:
  // Runs once for each suite built on this fixture, so BrokenModels, which inherits it, prepares
  // the models again through the same static members.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<vt::TempDir>();
    // A logit of 3.0 is a score of about 0.95, so those queries pass. A name such as
    // missing_box_row.onnx tells how the file departs from the usual pair of outputs, with shapes
    // [1, queries, classes] and [1, queries, 4].
    models_ = vt::cached_models(R"([
      {"file": "centre.onnx", "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "corner.onnx", "queries": [{"box": [0.25, 0.25, 0.125, 0.125], "logit": 3.0}]},
      {"file": "output_names.onnx", "names": ["output_0", "output_1"],
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "both_names.onnx", "extra_output": "attention",
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}],
       "second_pair": {"names": ["output_0", "output_1"],
                       "queries": [{"box": [0.25, 0.25, 0.125, 0.125], "logit": 3.0}]}},
      {"file": "edges.onnx", "queries": [
        {"box": [0.02, 0.5, 0.1, 0.125], "logit": 3.0},
        {"box": [0.98, 0.5, 0.1, 0.125], "logit": 3.0},
        {"box": [0.5, 0.95, 0.25, 0.05], "logit": 3.0}]},
      {"file": "threshold.onnx", "queries": [
        {"box": [0.2, 0.2, 0.1, 0.1], "logit": -1.0987},
        {"box": [0.5, 0.5, 0.125, 0.125], "logit": -1.0985},
        {"box": [0.8, 0.8, 0.1, 0.1], "logit": NaN},
        {"box": [0.8, 0.2, 0.1, 0.1], "logit": -50}]},
      {"file": "query_order.onnx", "image_size": [480, 480], "pixel_boxes": [
        {"x": 0, "y": 0, "w": 10, "h": 10, "logit": -10},
        {"x": 300, "y": 300, "w": 50, "h": 50, "logit": -10},
        {"x": 100, "y": 100, "w": 100, "h": 100, "logit": -0.4054651},
        {"x": 0, "y": 300, "w": 50, "h": 50, "logit": -10},
        {"x": 300, "y": 0, "w": 50, "h": 50, "logit": -10},
        {"x": 100, "y": 100, "w": 80, "h": 100, "logit": 2.1972246}]},
      {"file": "pixel_boxes_1920.onnx", "image_size": [1920, 1080], "pixel_boxes": [
        {"x": 1500, "y": 900, "w": 400, "h": 179}, {"x": 0, "y": 0, "w": 50, "h": 50},
        {"x": 100, "y": 200, "w": 300, "h": 150}, {"x": 1000, "y": 500, "w": 1, "h": 1}]},
      {"file": "pixel_boxes_3000.onnx", "image_size": [3000, 4000], "pixel_boxes": [
        {"x": 2999, "y": 3998, "w": 0, "h": 1}, {"x": 1234, "y": 2345, "w": 345, "h": 456}]},
      {"file": "input_mean.onnx", "score_from_input": 1.0,
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 0.0}]},
      {"file": "no_outputs.onnx", "names": ["scores", "boxes"],
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "no_boxes.onnx", "names": ["logits", "boxes"],
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "int_scores.onnx", "scores_type": "int64",
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "double_boxes.onnx", "boxes_type": "double",
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "rank2_scores.onnx", "scores_shape": [1, 2],
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "rank4_boxes.onnx", "boxes_shape": [1, 1, 1, 4],
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "no_classes.onnx", "scores_shape": [1, 1, 0],
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "short_boxes.onnx", "boxes_shape": [1, 1, 2],
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]},
      {"file": "missing_box_row.onnx", "boxes_shape": [1, 1, 4], "queries": [
        {"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0},
        {"box": [0.2, 0.2, 0.1, 0.1], "logit": 3.0}]},
      {"file": "unused_box_row_missing.onnx", "boxes_shape": [1, 1, 4], "queries": [
        {"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0},
        {"box": [0.2, 0.2, 0.1, 0.1], "logit": -3.0}]},
      {"file": "no_input.onnx", "no_input": true,
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]}
    ])");
  }
  // Removes only the folder for files made by tests; the models are left where they are.
  static void TearDownTestSuite() { dir_.reset(); }

  static std::filesystem::path model(const std::string &name) { return models_ / name; }

  // Returns null after recording the failure, since GoogleTest's ASSERT macros cannot be used in a
  // function that returns a value. Callers therefore assert the pointer before they use it.
  static std::unique_ptr<YoloDetector> load(const std::string &name) {
    auto detector = load_detector(model(name));
    if (!detector) {
      ADD_FAILURE() << detector.error().to_string();
      return nullptr;
    }
    return std::move(*detector);
  }

  // Also checks that the detector fills in nothing but the position: neither text nor angle is
  // known before a code is read.
  static std::vector<PixelBox> positions(const std::vector<BarcodeResult> &results) {
    std::vector<PixelBox> out;
    for (const auto &r : results) {
      EXPECT_TRUE(r.text.empty());
      EXPECT_FALSE(r.angle.has_value());
      // A missing position turns into a box that no test expects. An all-zero box would not do,
      // because it is the right answer for an empty picture.
      out.push_back(r.position.value_or(PixelBox{9, 9, 9, 9}));
    }
    return out;
  }

  static inline std::unique_ptr<vt::TempDir> dir_; // files a test makes
  static inline std::filesystem::path models_;
};

TEST_F(Detector, CentreBoxOn1920By1080) {
  auto detector = load("centre.onnx");
  ASSERT_TRUE(detector);
  EXPECT_EQ(detector->input_name(), "pixel_values");
  // Created after the model is loaded and before the detection, so that the lines compared below
  // come from the detection.
  vt::TargetMessages log;
  auto found = detector->detect(RgbImage(1920, 1080, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{720, 420, 480, 240}}));
  EXPECT_EQ(log.of(velunor::log::kYolo, " INFO"),
            (std::vector<std::string>{"🔲 YOLO box 0: score=0.95 → x1=720 y1=420 w=480 h=240"}));
  // The session serves the next picture as before.
  auto again = detector->detect(RgbImage(1920, 1080, 200));
  ASSERT_TRUE(again);
  EXPECT_EQ(positions(*again), (std::vector<PixelBox>{{720, 420, 480, 240}}));
}

// The model repeats the three boxes of the MapBox edge tests, so this shows that the detector
// applies the same clamping, and that the log line carries the clamped values too.
TEST_F(Detector, EdgeBoxesAreClampedAndLogged) {
  auto detector = load("edges.onnx");
  ASSERT_TRUE(detector);
  vt::TargetMessages log;
  auto found = detector->detect(RgbImage(1920, 1080, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(
      positions(*found),
      (std::vector<PixelBox>{{0, 420, 192, 240}, {1785, 420, 134, 240}, {720, 1079, 480, 1}}));
  // The log rounds what the position truncates.
  EXPECT_EQ(log.of(velunor::log::kYolo, " INFO"),
            (std::vector<std::string>{"🔲 YOLO box 0: score=0.95 → x1=0 y1=420 w=192 h=240",
                                      "🔲 YOLO box 1: score=0.95 → x1=1786 y1=420 w=134 h=240",
                                      "🔲 YOLO box 2: score=0.95 → x1=720 y1=1079 w=480 h=1"}));
}

// Four queries go in and only the second passes: the others score just under 0.25, NaN and almost
// 0. The log line names it box 1, its query index, although it is the first result.
TEST_F(Detector, OnlyQueriesAboveTheThresholdGiveBoxesAndLines) {
  auto detector = load("threshold.onnx");
  ASSERT_TRUE(detector);
  vt::TargetMessages log;
  auto found = detector->detect(RgbImage(480, 480, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{210, 210, 60, 60}}));
  EXPECT_EQ(log.of(velunor::log::kYolo, " INFO"),
            (std::vector<std::string>{"🔲 YOLO box 1: score=0.25 → x1=210 y1=210 w=60 h=60"}));
}

// Going by score would keep query 5 and return a box 80 pixels wide. The two log lines also show
// that logging comes before suppression. The four queries with logit -10 are there only to give
// these two their indices.
TEST_F(Detector, SuppressionFollowsQueryOrderNotScores) {
  auto detector = load("query_order.onnx");
  ASSERT_TRUE(detector);
  vt::TargetMessages log;
  auto found = detector->detect(RgbImage(480, 480, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  // Query 2 (score 0.4) keeps its box; query 5 (score 0.9, IoU 0.8) goes, yet was logged.
  EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{100, 100, 100, 100}}));
  EXPECT_EQ(log.of(velunor::log::kYolo, " INFO"),
            (std::vector<std::string>{"🔲 YOLO box 2: score=0.40 → x1=100 y1=100 w=100 h=100",
                                      "🔲 YOLO box 5: score=0.90 → x1=100 y1=100 w=80 h=100"}));
}

// The fixture tool's pixel boxes come back exactly, in query order (other tests build their
// sheets' models this way).
TEST_F(Detector, FixtureToolPixelBoxesComeBackExactly) {
  auto wide = load("pixel_boxes_1920.onnx");
  ASSERT_TRUE(wide);
  auto found = wide->detect(RgbImage(1920, 1080, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(positions(*found),
            (std::vector<PixelBox>{
                {1500, 900, 400, 179}, {0, 0, 50, 50}, {100, 200, 300, 150}, {1000, 500, 1, 1}}));
  // The scale 0.12 has no exact binary form, and positions are truncated, so an edge that came
  // back as 1233.9999 would lose a pixel. The box of width 0 is reported like the others.
  auto tall = load("pixel_boxes_3000.onnx");
  ASSERT_TRUE(tall);
  found = tall->detect(RgbImage(3000, 4000, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{2999, 3998, 0, 1}, {1234, 2345, 345, 456}}));
}

// The score of this model does not depend on the picture, so the query still passes: the result is
// one box of zero size, not an empty list.
TEST_F(Detector, EmptyPictureGivesEmptyBoxes) {
  auto detector = load("centre.onnx");
  ASSERT_TRUE(detector);
  auto found = detector->detect(RgbImage());
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{0, 0, 0, 0}}));
}

// Black normalises to about -1.99 on average over the channels. With the white picture, 270 of 480
// rows average about 2.44 and the black borders pull the mean down to about 0.50, still enough to
// pass.
TEST_F(Detector, ThePictureReachesTheNetwork) {
  // This model's score is the mean of its input: a black picture scores low, a white one high.
  auto detector = load("input_mean.onnx");
  ASSERT_TRUE(detector);
  auto dark = detector->detect(RgbImage(1920, 1080, 0));
  ASSERT_TRUE(dark) << dark.error().to_string();
  EXPECT_TRUE(dark->empty());
  auto bright = detector->detect(RgbImage(1920, 1080, 255));
  ASSERT_TRUE(bright) << bright.error().to_string();
  EXPECT_EQ(bright->size(), 1u);
}

// In both_names.onnx the second pair of outputs holds the corner box, which would map to x 360, y
// 0 on this picture, so taking the wrong pair shows in the position.
TEST_F(Detector, OutputNamesOfEitherKind) {
  for (const char *name : {"output_names.onnx", "both_names.onnx"}) {
    auto detector = load(name);
    ASSERT_TRUE(detector) << name;
    auto found = detector->detect(RgbImage(1920, 1080, 90));
    ASSERT_TRUE(found) << name << ": " << found.error().to_string();
    // "logits"/"pred_boxes" win over "output_0"/"output_1"; extra outputs are ignored.
    EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{720, 420, 480, 240}})) << name;
  }
}

// The model scores two queries but has a box row only for the first. The second has logit -3, a
// score of about 0.05, so its missing row must not be looked up. missing_box_row.onnx is the
// opposite case, where the second query passes and detection fails.
TEST_F(Detector, BoxRowsOnlyMatterForQueriesThatPass) {
  auto detector = load("unused_box_row_missing.onnx");
  ASSERT_TRUE(detector);
  auto found = detector->detect(RgbImage(1920, 1080, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{720, 420, 480, 240}}));
}

struct BrokenModel {
  const char *file;
  // The complete text, prefix included, since the test compares it for equality.
  const char *error;
};

// The parameter comes in through WithParamInterface because Detector already derives from
// ::testing::Test; TestWithParam would add a second Test base.
class BrokenModels : public Detector, public ::testing::WithParamInterface<BrokenModel> {};

// Cuts the name at its first dot, as GoogleTest accepts only letters, digits and underscores in
// the name of a parameterised test.
std::string model_name(const BrokenModel &c) {
  const std::string file = c.file;
  return file.substr(0, file.find('.'));
}
void PrintTo(const BrokenModel &c, std::ostream *os) { *os << model_name(c); }

// These models load without an error: their outputs are judged only when a picture is run, so the
// failure must come from detect, each time it is called.
TEST_P(BrokenModels, DetectionFailsWithDecodeError) {
  auto detector = load(GetParam().file);
  ASSERT_TRUE(detector);
  vt::TargetMessages log;
  auto found = detector->detect(RgbImage(1920, 1080, 90));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), ScanError::Kind::Decode);
  EXPECT_EQ(found.error().to_string(), GetParam().error);
  // The detector is unchanged and fails the same way again.
  auto again = detector->detect(RgbImage(10, 10, 90));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), GetParam().error);
}

// The scores are looked up before the boxes: no_outputs.onnx lacks both names and reports the
// logits, while no_boxes.onnx has them and gets as far as the boxes. In missing_box_row.onnx query
// 0 has a good box, yet query 1 makes the whole detection fail, with no partial result.
INSTANTIATE_TEST_SUITE_P(
    Contract, BrokenModels,
    ::testing::Values(
        BrokenModel{"no_outputs.onnx", "Decode error: Could not find logits output"},
        BrokenModel{"no_boxes.onnx", "Decode error: Could not find boxes output"},
        BrokenModel{"int_scores.onnx", "Decode error: Failed to extract logits: the tensor holds "
                                       "int64 values where float was expected"},
        BrokenModel{"double_boxes.onnx", "Decode error: Failed to extract boxes: the tensor "
                                         "holds double values where float was expected"},
        BrokenModel{"rank2_scores.onnx",
                    "Decode error: Invalid logits shape: expected 3 dimensions, got 2 [1, 2]"},
        BrokenModel{"rank4_boxes.onnx",
                    "Decode error: Invalid boxes shape: expected 3 dimensions, got 4 [1, 1, 1, 4]"},
        BrokenModel{"no_classes.onnx",
                    "Decode error: Invalid logits shape: no batch or class values in [1, 1, 0]"},
        BrokenModel{"short_boxes.onnx", "Decode error: Invalid boxes shape: no box of four "
                                        "values for query 0 in [1, 1, 2]"},
        BrokenModel{"missing_box_row.onnx", "Decode error: Invalid boxes shape: no box of four "
                                            "values for query 1 in [1, 1, 4]"}),
    [](const auto &info) { return model_name(info.param); });

TEST_F(Detector, LoadErrors) {
  const auto text_file = dir_->path() / "not_a_model.onnx";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // load below reads it.
  std::ofstream(text_file) << "<html><body>Access denied</body></html>\n";

  auto text = load_detector(text_file);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ScanError::Kind::Decode);
  EXPECT_TRUE(text.error().detail().starts_with("Failed to load model: ")) << text.error().detail();
  // The middle of the message is the runtime's own text, so only a part of it is compared.
  EXPECT_NE(text.error().detail().find("protobuf parsing failed"), std::string::npos)
      << text.error().detail();

  auto missing = load_detector(dir_->path() / "missing.onnx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().detail().starts_with("Failed to load model: "))
      << missing.error().detail();

  auto no_input = load_detector(model("no_input.onnx"));
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error().to_string(),
            "Decode error: Failed to load model: the model has no input");
}

// The file that is checked is the file that is loaded: the model path is opened once, by the
// check, and the runtime gets the bytes read through that opening (a second open of the path
// would take whatever was placed there meanwhile, e.g. a FIFO that never delivers).
TEST_F(Detector, TheModelPathIsOpenedOnlyByTheCheck) {
  const auto watched = dir_->path() / "watched.onnx";
  // Copied before the watches are added, so that the opens made by the copy are not counted.
  std::filesystem::copy_file(model("centre.onnx"), watched,
                             std::filesystem::copy_options::overwrite_existing);
  // Watched as a file and as a name in its folder: each open is then reported twice, in turns,
  // so that two opens in a row are not merged into one report as identical reports would be.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const int file_watch = ::inotify_add_watch(watch, watched.c_str(), IN_OPEN);
  ASSERT_GE(file_watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_->path().c_str(), IN_OPEN), 0);
  auto detector = load_detector(watched);
  // Every open of the file is queued by the time the load returns.
  int opens = 0;
  // The events are read in place through a cast, so the buffer needs the alignment of
  // inotify_event.
  alignas(inotify_event) char buffer[4096];
  // The descriptor does not block: once the queue is empty, read returns -1 and the loop ends
  // instead of waiting for another event.
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < got;) {
      const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
      // Each open arrives once for the file and once for the folder. Counting only the file's
      // watch descriptor keeps one open at one.
      opens += event->wd == file_watch && (event->mask & IN_OPEN) != 0;
      // Events vary in length: len bytes of name follow the fixed part when the report comes from
      // the folder. Stepping by the fixed size alone would land inside a name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  ASSERT_TRUE(detector) << detector.error().to_string();
  EXPECT_EQ(opens, 1);
  // Shows that the bytes read through that single open are a complete model and not merely
  // accepted by the load.
  auto found = (*detector)->detect(RgbImage(1920, 1080, 90));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{720, 420, 480, 240}}));
}

TEST_F(Detector, AModelFileAboveTheLimitIsRefusedUnread) {
  const auto huge = dir_->path() / "huge.onnx";
  { std::ofstream{huge}; }
  // One byte over the limit, the smallest size that must be refused. The file has to exist first,
  // because resize_file does not create it.
  std::filesystem::resize_file(huge, kMaxModelBytes + 1); // sparse: takes no room
  auto loaded = load_detector(huge);
  // Removed before the assertions, since a failed ASSERT leaves the test at once.
  std::filesystem::remove(huge);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().to_string(), "Decode error: Failed to load model: " + huge.string() +
                                            ": the file is larger than 1024 MiB");
}

TEST_F(Detector, WithYoloAttachesAndReplacesTheDetector) {
  auto decoder = with_yolo(BarcodeDecoder(), model("centre.onnx"));
  ASSERT_TRUE(decoder) << decoder.error().to_string();
  ASSERT_TRUE(decoder->has_detector());
  // The first decoder is moved from here and must not be used afterwards; its detector gives way
  // to the one loaded from the second model.
  auto replaced = with_yolo(std::move(*decoder), model("corner.onnx"));
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  auto &slot = *replaced->detector;
  EXPECT_FALSE(slot.poisoned);
  auto found = slot.detector->detect(RgbImage(480, 480, 90));
  ASSERT_TRUE(found);
  // The corner box gives 120 - 30 = 90 on both axes. The first model would give {180, 210, 120,
  // 60}, so the result tells which detector is attached.
  EXPECT_EQ(positions(*found), (std::vector<PixelBox>{{90, 90, 60, 60}}));

  // A failed load returns the error and no decoder, rather than a decoder without a detector.
  auto failed = with_yolo(BarcodeDecoder(), dir_->path() / "missing.onnx");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().detail().starts_with("Failed to load model: "));
}

// A machine without the runtime library: loading fails with the loader's text and the process
// goes on. Runs in a fresh process, since the runtime stays loaded once it is.
TEST(DetectorDeathTest, MissingRuntimeIsALoadError) {
  // The threadsafe style starts the test program again for the child, whereas the fast style only
  // forks and would inherit a runtime that earlier tests had loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The model path does not exist either, yet the expected error names the library: the runtime is
  // loaded before the model is opened. The child exits with 0 only if loading failed, and it
  // flushes standard error itself because _Exit need not flush streams.
  EXPECT_EXIT(
      {
        ::setenv("VELUNOR_ORT_LIBRARY", "/nonexistent/libonnxruntime.so.1", 1);
        auto detector = load_detector("/nonexistent/model.onnx");
        std::fputs(detector ? "loaded" : detector.error().to_string().c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(detector ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      "Decode error: Failed to create ORT session builder: /nonexistent/libonnxruntime\\.so\\.1: "
      "cannot open shared object file");
}

// The runtime loaded as the program loads it: it starts no thread of its own and writes nothing
// under the home folder (its usage reports are off), so that no thread of the library runs past
// what the program releases. Runs in a fresh process, since the runtime stays loaded once it is.
TEST(DetectorDeathTest, TheRuntimeStartsNoThreadAndWritesNothingUnderTheHomeFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Linux lists one entry per thread of the process in this folder, so the number of entries is
  // the number of threads.
  const auto threads = [] {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
  };
  // The exit status tells what went wrong: 1 for a runtime that did not load, 2 for a changed
  // thread count, 3 for files in the home folder. HOME is set before the runtime is first loaded,
  // so that the library sees the empty folder. The inner block ends before _Exit, which runs no
  // destructors, so that the temporary folder is still removed.
  EXPECT_EXIT(
      {
        int verdict = 0;
        {
          const vt::TempDir home;
          ::setenv("HOME", home.path().c_str(), 1);
          ::unsetenv("ORT_DISABLE_TELEMETRY"); // whatever the test's own environment says
          const auto before = threads();
          const auto rt = ort::runtime();
          if (!rt)
            verdict = 1;
          else if (threads() != before)
            verdict = 2;
          else if (!std::filesystem::is_empty(home.path()))
            verdict = 3;
          std::fprintf(stderr, "verdict %d: %ld threads before, %ld after\n", verdict, before,
                       threads());
        }
        std::fflush(stderr);
        std::_Exit(verdict);
      },
      ::testing::ExitedWithCode(0), "verdict 0");
}

} // namespace
