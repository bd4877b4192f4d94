// The camera-like pictures of the read-quality benchmark: the box given with a round pack lies
// on the code drawn, a nearly flat label seen square on shows the code at the look's module, and
// a negative ink spread thins the bars.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>

#include "support/barcode_images.h"
#include "support/camera_like.h"

namespace vt = velunor::testing;
using velunor::scan::PixelBox;
using velunor::scan::RgbImage;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Sharp enough to compare pixels: no noise, no compression.
vt::CameraLook clean_look(double tilt) {
  vt::CameraLook look;
  look.module = 1.6;
  look.ink_spread = 0.1;
  look.blur = 0.5;
  look.noise = 0;
  look.jpeg_quality = 0;
  look.tilt = tilt;
  look.keystone = 0;
  return look;
}

// The smallest box holding every pixel where the two pictures differ by more than 40 levels.
PixelBox where_they_differ(const RgbImage &a, const RgbImage &b) {
  uint32_t x0 = a.width, y0 = a.height, x1 = 0, y1 = 0;
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x)
      for (uint32_t k = 0; k < 3; ++k) {
        const size_t i = (static_cast<size_t>(y) * a.width + x) * 3 + k;
        if (std::abs(int(a.pixels[i]) - int(b.pixels[i])) > 40) {
          x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
          y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
        }
      }
  return x1 > x0 ? PixelBox{x0, y0, x1 - x0, y1 - y0} : PixelBox{};
}

double mean_grey(const RgbImage &image, const PixelBox &box) {
  double sum = 0;
  for (uint32_t y = box.y; y < box.y + box.height; ++y)
    for (uint32_t x = box.x; x < box.x + box.width; ++x)
      for (uint32_t k = 0; k < 3; ++k)
        sum += image.pixels[(static_cast<size_t>(y) * image.width + x) * 3 + k];
  return sum / (3.0 * box.width * box.height);
}

struct RoundCase {
  const char *name;
  bool along_axis;
  double span; // degrees of the circumference the code's length takes
  double view; // degrees off the axis
  double tilt; // turn in the picture
};

void PrintTo(const RoundCase &c, std::ostream *out) { *out << c.name; }

class RoundPackBox : public ::testing::TestWithParam<RoundCase> {};

// Two codes that differ from the first digit to the check digit drawn the same way: the pixels
// that change are the code's, and the box given must hold them and be little more.
TEST_P(RoundPackBox, LiesOnTheCodeDrawn) {
  const RoundCase &c = GetParam();
  const vt::RoundPack round{.along_axis = c.along_axis,
                            .radius = 95 / (c.span * kPi / 180),
                            .view = c.view,
                            .focal = 1200};
  const vt::CameraLook look = clean_look(c.tilt);
  std::mt19937 first(11), second(11);
  const vt::CameraPicture a = vt::make_camera_round_pack("4006381333931", look, round, first);
  const vt::CameraPicture b = vt::make_camera_round_pack("5901234123457", look, round, second);
  ASSERT_EQ(a.codes.size(), 1u);
  const PixelBox box = a.codes[0].box, changed = where_they_differ(a.image, b.image);
  ASSERT_GT(changed.width, 0u);
  EXPECT_GE(changed.x + 2, box.x);
  EXPECT_GE(changed.y + 2, box.y);
  EXPECT_LE(changed.x + changed.width, box.x + box.width + 2);
  EXPECT_LE(changed.y + changed.height, box.y + box.height + 2);
  EXPECT_GE(double(changed.width) * changed.height, 0.7 * double(box.width) * box.height)
      << "box " << box.x << "," << box.y << " " << box.width << "×" << box.height << "; code drawn "
      << changed.x << "," << changed.y << " " << changed.width << "×" << changed.height;
}

INSTANTIATE_TEST_SUITE_P(Views, RoundPackBox,
                         ::testing::Values(RoundCase{"bottle_around", false, 50, 40, 0},
                                           RoundCase{"tube_around_steep_turned", false, 110, 20,
                                                     130},
                                           RoundCase{"bottle_around_shallow", false, 70, 60, 300},
                                           RoundCase{"bottle_along_steep", true, 50, 20, 0},
                                           RoundCase{"tube_along_turned", true, 110, 45, 215}),
                         [](const auto &info) { return std::string(info.param.name); });

// A label on a very wide cylinder seen square on is a flat code: 95 modules long, as high as
// drawn (the guard bars longer than the others), the look's module each.
TEST(RoundPack, NearlyFlatSquareOnHasTheLooksModule) {
  const vt::CameraLook look = clean_look(0);
  const uint32_t modules_high =
      vt::render_ean13("4006381333931", {.module = 1, .quiet = 0, .height = 60}).height;
  for (const bool along_axis : {false, true}) {
    SCOPED_TRACE(along_axis ? "along the axis" : "around");
    std::mt19937 random(3);
    const vt::CameraPicture picture = vt::make_camera_round_pack(
        "4006381333931", look, {.along_axis = along_axis, .radius = 1e5, .view = 90}, random);
    const PixelBox box = picture.codes[0].box;
    const double length = 95 * look.module, height = modules_high * look.module;
    EXPECT_NEAR(box.width, along_axis ? height : length, 2.5);
    EXPECT_NEAR(box.height, along_axis ? length : height, 2.5);
  }
}

// The same pack drawn with the bars thinned, as printed and grown: the code's area gets darker
// in that order.
TEST(CameraPack, NegativeInkSpreadThinsTheBars) {
  double grey[3] = {};
  PixelBox box;
  const double spreads[3] = {-0.3, 0.0, 0.3};
  for (int i = 0; i < 3; ++i) {
    vt::CameraLook look = clean_look(0);
    look.ink_spread = spreads[i];
    std::mt19937 random(5);
    const vt::CameraPicture pack =
        vt::make_camera_pack("4006381333931", vt::CodeKind::Ean13, look, random);
    if (i == 0)
      box = pack.codes[0].box;
    grey[i] = mean_grey(pack.image, box);
  }
  EXPECT_GT(grey[0], grey[1] + 10);
  EXPECT_GT(grey[1], grey[2] + 10);
}

} // namespace
