#include "support/camera_like.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/barcode_images.h"

namespace velunor::testing {

namespace {

constexpr double kPi = 3.14159265358979323846;

double uniform(std::mt19937 &random, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(random);
}

cv::Mat as_mat(scan::RgbImage &image) {
  return {static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
          image.pixels.data()};
}

scan::RgbImage from_mat(const cv::Mat &rgb) {
  scan::RgbImage out(static_cast<uint32_t>(rgb.cols), static_cast<uint32_t>(rgb.rows));
  cv::Mat target = as_mat(out);
  rgb.copyTo(target);
  return out;
}

// Dark print grows into the paper by `pixels` on every edge (a minimum filter).
void spread_ink(cv::Mat &print, int pixels) {
  if (pixels <= 0)
    return;
  cv::erode(print, print,
            cv::getStructuringElement(cv::MORPH_RECT, {2 * pixels + 1, 2 * pixels + 1}));
}

// Maps the flat print (w × h pixels, already at its final scale) into a scene of the look's
// size: quarter turns and tilt about the scene centre, shifted by (dx, dy), with a keystone.
cv::Mat placement(const CameraLook &look, double w, double h, double dx, double dy) {
  const double k = look.keystone;
  const std::array<cv::Point2f, 4> flat = {cv::Point2f(0, 0), cv::Point2f(float(w), 0),
                                           cv::Point2f(float(w), float(h)),
                                           cv::Point2f(0, float(h))};
  // Far (top) edge shrunk by the keystone.
  std::array<cv::Point2d, 4> seen = {cv::Point2d(k * w, 0), cv::Point2d((1 - k) * w, 0),
                                     cv::Point2d(w, h), cv::Point2d(0, h)};
  const double angle = (look.quarter_turns * 90.0 + look.tilt) * kPi / 180.0;
  const double c = std::cos(angle), s = std::sin(angle);
  std::array<cv::Point2f, 4> scene;
  for (size_t i = 0; i < 4; ++i) {
    const double x = seen[i].x - w / 2, y = seen[i].y - h / 2;
    scene[i] = cv::Point2f(static_cast<float>(c * x - s * y + look.width / 2.0 + dx),
                           static_cast<float>(s * x + c * y + look.height / 2.0 + dy));
  }
  return cv::getPerspectiveTransform(flat.data(), scene.data());
}

scan::PixelBox mapped_box(const cv::Mat &homography, const scan::PixelBox &box, double scale,
                          uint32_t width, uint32_t height) {
  std::vector<cv::Point2f> corners = {
      {float(box.x * scale), float(box.y * scale)},
      {float((box.x + box.width) * scale), float(box.y * scale)},
      {float((box.x + box.width) * scale), float((box.y + box.height) * scale)},
      {float(box.x * scale), float((box.y + box.height) * scale)}};
  std::vector<cv::Point2f> out;
  cv::perspectiveTransform(corners, out, homography);
  float x0 = out[0].x, x1 = x0, y0 = out[0].y, y1 = y0;
  for (const auto &p : out) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const auto clamp_to = [](float v, uint32_t limit) {
    return static_cast<uint32_t>(std::clamp(v, 0.0f, static_cast<float>(limit)));
  };
  const uint32_t left = clamp_to(x0, width), top = clamp_to(y0, height);
  return {left, top, clamp_to(x1, width) - left, clamp_to(y1, height) - top};
}

// Desk, print laid on it, then the camera: focus, noise, compression.
scan::RgbImage photograph(const cv::Mat &print, const cv::Mat &homography, const CameraLook &look,
                          std::mt19937 &random) {
  const int desk = static_cast<int>(uniform(random, 25, 75));
  cv::Mat scene(static_cast<int>(look.height), static_cast<int>(look.width), CV_8UC3,
                cv::Scalar(desk + 10, desk + 4, desk));
  cv::warpPerspective(print, scene, homography, scene.size(), cv::INTER_LINEAR,
                      cv::BORDER_TRANSPARENT);
  if (look.blur > 0)
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), look.blur);
  if (look.noise > 0) {
    cv::Mat noise(scene.size(), CV_16SC3);
    cv::randn(noise, 0, look.noise);
    cv::Mat wide;
    scene.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(scene, CV_8UC3);
  }
  if (look.jpeg_quality > 0) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", scene, bytes, {cv::IMWRITE_JPEG_QUALITY, look.jpeg_quality});
    scene = cv::imdecode(bytes, cv::IMREAD_COLOR); // channel order kept as RGB throughout
  }
  return from_mat(scene);
}

// Paper with a soft light gradient.
cv::Mat paper(int width, int height, std::mt19937 &random) {
  const double base = uniform(random, 195, 240), slope = uniform(random, -25, 10);
  cv::Mat sheet(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    const auto v = static_cast<uint8_t>(std::clamp(base + slope * y / height, 0.0, 255.0));
    sheet.row(y).setTo(cv::Scalar(v, v, v - 4));
  }
  return sheet;
}

} // namespace

CameraLook random_pack_look(std::mt19937 &random) {
  CameraLook look;
  look.module = uniform(random, 1.15, 2.4);
  look.ink_spread = uniform(random, 0.0, 0.3);
  look.blur = uniform(random, 0.3, 0.9);
  look.noise = uniform(random, 1.5, 7.0);
  look.jpeg_quality = static_cast<int>(uniform(random, 60, 93));
  look.quarter_turns = static_cast<int>(random() % 4);
  look.tilt = uniform(random, -12, 12);
  look.keystone = uniform(random, 0.0, 0.08);
  if (random() % 2)
    std::swap(look.width, look.height);
  return look;
}

CameraLook random_sheet_look(std::mt19937 &random) {
  CameraLook look;
  look.module = uniform(random, 1.1, 1.5);
  look.ink_spread = uniform(random, 0.0, 0.3);
  look.blur = uniform(random, 0.3, 0.9);
  look.noise = uniform(random, 1.5, 5.0);
  look.jpeg_quality = static_cast<int>(uniform(random, 70, 93));
  look.quarter_turns = random() % 4 == 0 ? 2 : 0; // now and then upside down
  look.tilt = uniform(random, -3, 3);
  look.keystone = uniform(random, 0.0, 0.04);
  look.width = 1920;
  look.height = 1080;
  return look;
}

CameraPicture make_camera_pack(const std::string &text, CodeKind kind, const CameraLook &look,
                               std::mt19937 &random) {
  // The print at 6 pixels per module, so that ink spread and scale come out in fractions of one.
  constexpr uint32_t kPrintModule = 6;
  scan::RgbImage code =
      kind == CodeKind::DataMatrix
          ? render_gs1_datamatrix(text, {.module = kPrintModule, .quiet = 0})
          : render_ean13(text, {.module = kPrintModule, .quiet = 0, .height = 60});
  cv::Mat code_mat = as_mat(code).clone();
  spread_ink(code_mat, static_cast<int>(std::lround(look.ink_spread * kPrintModule)));

  const int label_w = static_cast<int>(code.width * 2.4),
            label_h = static_cast<int>(code.height * 3.0);
  cv::Mat print = paper(label_w, label_h, random);
  const int cx = (label_w - code_mat.cols) / 2, cy = (label_h - code_mat.rows) / 2;
  cv::Mat ink;
  cv::min(print(cv::Rect(cx, cy, code_mat.cols, code_mat.rows)), code_mat, ink);
  ink.copyTo(print(cv::Rect(cx, cy, code_mat.cols, code_mat.rows)));

  const double scale = look.module / kPrintModule;
  cv::Mat small;
  cv::resize(print, small, cv::Size(), scale, scale, cv::INTER_AREA);
  const double dx = uniform(random, -0.1, 0.1) * look.width;
  const double dy = uniform(random, -0.1, 0.1) * look.height;
  const cv::Mat homography = placement(look, small.cols, small.rows, dx, dy);

  CameraPicture out;
  out.image = photograph(small, homography, look, random);
  const scan::PixelBox code_box{static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), code.width,
                                code.height};
  out.codes.push_back(
      {text, kind, mapped_box(homography, code_box, scale, look.width, look.height)});
  return out;
}

std::vector<SheetCell> random_sheet_cells(std::mt19937 &random) {
  std::vector<SheetCell> cells;
  std::vector<uint32_t> used;
  const char letters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  const auto word = [&](size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i)
      out += letters[random() % (sizeof letters - 1)];
    return out;
  };
  for (int i = 0; i < kSheetColumns * kSheetRows; ++i) {
    uint32_t national = 0;
    do
      national = 600000 + random() % 400000;
    while (std::find(used.begin(), used.end(), national) != used.end());
    used.push_back(national);
    const bool matrix = (i / kSheetColumns + i % kSheetColumns) % 2 == 1;
    if (matrix)
      cells.push_back({national_gs1(national, word(6), word(10)), CodeKind::DataMatrix});
    else
      cells.push_back({national_ean13(national), CodeKind::Ean13});
  }
  return cells;
}

CameraPicture make_camera_sheet(const std::vector<SheetCell> &cells, const CameraLook &look,
                                std::mt19937 &random) {
  // Drawn large (an EAN-13 module of 5 pixels), then shrunk to the look's module.
  SheetLayout layout;
  layout.width = 5300;
  layout.height = 2980;
  layout.cells = cells;
  layout.sheet_id = "QZ" + std::to_string(10000000 + random() % 90000000);
  SheetPicture drawn = make_sheet(layout);
  cv::Mat print = as_mat(drawn.image).clone();
  cv::Mat shade = paper(print.cols, print.rows, random);
  cv::min(print, shade, print);
  double drawn_module = 5.0;
  for (const PlacedCode &code : drawn.codes)
    if (code.kind == CodeKind::Ean13)
      drawn_module = code.box.width / 95.0;
  spread_ink(print, static_cast<int>(std::lround(look.ink_spread * drawn_module)));

  const double scale = look.module / drawn_module;
  cv::Mat small;
  cv::resize(print, small, cv::Size(), scale, scale, cv::INTER_AREA);
  const cv::Mat homography = placement(look, small.cols, small.rows, 0, 0);

  CameraPicture out;
  out.image = photograph(small, homography, look, random);
  for (const PlacedCode &code : drawn.codes)
    out.codes.push_back(
        {code.text, code.kind, mapped_box(homography, code.box, scale, look.width, look.height)});
  return out;
}

} // namespace velunor::testing
