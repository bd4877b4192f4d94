/*
 * Makes synthetic camera pictures of printed codes, with the box each code takes up in them. The
 * flat makers draw the print large, spread its ink, shade its paper, shrink it to the wanted
 * module and warp it onto a desk; the round maker traces rays to a label on a cylinder instead.
 * Both ways end in develop, and the boxes come from the same geometry as the pixels. The makers
 * draw from the caller's generator as they go, so adding or reordering draws changes what a given
 * seed produces.
 */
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

// Wraps the image's own pixels without copying: writes go through, and the image must outlive the
// Mat unless the caller clones it.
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

// Dark print grows into the paper by `pixels` on every edge (a minimum filter); a negative
// count thins it instead, the paper growing into the print (a maximum filter).
void spread_ink(cv::Mat &print, int pixels) {
  if (pixels == 0)
    return;
  const int reach = std::abs(pixels);
  // The square takes in `reach` pixels on each side of its centre: a reach of 1 gives 3 × 3 and
  // makes a dark bar two pixels wider in all.
  const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {2 * reach + 1, 2 * reach + 1});
  if (pixels > 0)
    cv::erode(print, print, square);
  else
    cv::dilate(print, print, square);
}

// Maps the flat print (w × h pixels, already at its final scale) into a scene of the look's
// size: quarter turns and tilt about the scene centre, shifted by (dx, dy), with a keystone.
cv::Mat placement(const CameraLook &look, double w, double h, double dx, double dy) {
  // The two corner lists run top left, top right, bottom right, bottom left, and must stay in
  // step. With k = 0.05 and w = 400 the top edge runs from 20 to 380 while the bottom keeps its
  // full width.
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
    // Taking off the print's middle first makes it the pivot; the scene's middle and the shift are
    // added after the turn, so dx and dy run along the picture's axes.
    const double x = seen[i].x - w / 2, y = seen[i].y - h / 2;
    scene[i] = cv::Point2f(static_cast<float>(c * x - s * y + look.width / 2.0 + dx),
                           static_cast<float>(s * x + c * y + look.height / 2.0 + dy));
  }
  return cv::getPerspectiveTransform(flat.data(), scene.data());
}

// Gives the upright box, within the picture, around a code's four mapped corners. `box` is in
// unscaled print pixels while the homography starts from the shrunk print, hence `scale`.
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
  // Both ends are clamped before subtracting, so the unsigned sizes cannot wrap; a code wholly off
  // one side gets a size of 0. Fractions are cut: edges at 10.7 and 50.9 give left 10 and width
  // 40.
  return {left, top, clamp_to(x1, width) - left, clamp_to(y1, height) - top};
}

// The dark desk's colour, a little warm.
cv::Scalar desk_colour(std::mt19937 &random) {
  const int desk = static_cast<int>(uniform(random, 25, 75));
  return {desk + 10.0, desk + 4.0, double(desk)};
}

// The camera's part: focus, sensor noise drawn from `noise_source`, compression.
scan::RgbImage develop(cv::Mat scene, const CameraLook &look, cv::RNG &noise_source) {
  // The order follows light through a camera: blurring after the noise would smooth the grain
  // away, and compression has to work on both. A setting of 0 leaves its step out. `scene` shares
  // its pixels with the caller's Mat, so that one changes too.
  if (look.blur > 0)
    cv::GaussianBlur(scene, scene, cv::Size(0, 0), look.blur);
  if (look.noise > 0) {
    // Signed 16-bit sums hold negative noise and values over 255 until the last conversion clips
    // them: 250 + 12 = 262 ends as 255.
    cv::Mat noise(scene.size(), CV_16SC3);
    noise_source.fill(noise, cv::RNG::NORMAL, 0, look.noise);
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

// Desk, print laid on it, then the camera.
scan::RgbImage photograph(const cv::Mat &print, const cv::Mat &homography, const CameraLook &look,
                          std::mt19937 &random) {
  cv::Mat scene(static_cast<int>(look.height), static_cast<int>(look.width), CV_8UC3,
                desk_colour(random));
  // The transparent border leaves the scene as it is where the print does not reach, so the desk
  // shows; a constant border would paint over it.
  cv::warpPerspective(print, scene, homography, scene.size(), cv::INTER_LINEAR,
                      cv::BORDER_TRANSPARENT);
  // This noise comes from OpenCV's own per-thread generator, not from `random`, so repeating a
  // picture exactly needs that generator in the same state.
  return develop(scene, look, cv::theRNG());
}

// Paper with a soft light gradient.
cv::Mat paper(int width, int height, std::mt19937 &random) {
  const double base = uniform(random, 195, 240), slope = uniform(random, -25, 10);
  cv::Mat sheet(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    // Starts at base in the top row and nears base + slope at the bottom: 200 with slope -20 is
    // 190 halfway down. The ranges keep v at 170 or more, so v - 4 stays positive; the lower blue
    // tints the paper warm.
    const auto v = static_cast<uint8_t>(std::clamp(base + slope * y / height, 0.0, 255.0));
    sheet.row(y).setTo(cv::Scalar(v, v, v - 4));
  }
  return sheet;
}

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 operator*(double k, Vec3 a) { return {k * a.x, k * a.y, k * a.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 unit(Vec3 a) { return (1 / std::sqrt(dot(a, a))) * a; }

// A label on a cylinder about the y axis (up), its middle at (0, 0, radius). Label coordinates
// are label pixels from the label's middle, x along the code and y down across it.
struct Wrap {
  // When true, the code's long direction runs along the axis, and the label's y is wound round the
  // cylinder instead of its x.
  bool along_axis = false;
  double radius = 0;

  // Arc length equals label distance, so nothing is stretched: with radius 600, x = 300 lies at
  // 0.5 radians. label() undoes this, and the signs in the two have to change together.
  Vec3 surface(double x, double y) const {
    const double angle = (along_axis ? -y : x) / radius, height = along_axis ? -x : -y;
    return {radius * std::sin(angle), height, radius * std::cos(angle)};
  }
  // atan2 covers the whole turn, with its seam at the back, opposite the label's middle; points
  // past the label's edge get coordinates outside it.
  cv::Point2d label(Vec3 p) const {
    const double arc = radius * std::atan2(p.x, p.z);
    return along_axis ? cv::Point2d(-p.y, -arc) : cv::Point2d(arc, -p.y);
  }
  Vec3 normal(Vec3 p) const { return {p.x / radius, 0, p.z / radius}; }
};

// A pinhole camera looking at the label's middle from `view` degrees off the axis, at the
// distance that gives that point's module `look.module` pixels; its picture turned by the
// look's turn and its middle shifted by `shift`.
class RoundCamera {
public:
  RoundCamera(const RoundPack &round, const CameraLook &look, double radius, double print_module,
              cv::Point2d shift)
      : focal_(round.focal) {
    const double view = round.view * kPi / 180, turn = look_turn(look) * kPi / 180;
    toward = {0, std::cos(view), std::sin(view)};
    // Along the axis the line of sight foreshortens the module by the sine of the view.
    const double distance = print_module * focal_ * (round.along_axis ? toward.z : 1) / look.module;
    // A length L at distance d shows as L × focal / d pixels. With a print module of 6, focal 1200
    // and look.module 2 the camera stands 3600 away; for a code along the axis at a view of 30
    // degrees, 1800.
    position = Vec3{0, 0, radius} + distance * toward;
    forward_ = -1 * toward;
    down_ = {0, -toward.z, toward.y};
    cos_ = std::cos(turn), sin_ = std::sin(turn);
    middle_ = {(look.width - 1) / 2.0 + shift.x, (look.height - 1) / 2.0 + shift.y};
  }

  // Direction of the ray through a picture point (pixel centres at whole coordinates).
  Vec3 ray(double x, double y) const {
    // This is project() run backwards: the shift and the turn are undone before the camera's axes
    // come in. The ray is not of unit length, which trace does not need.
    const double rx = x - middle_.x, ry = y - middle_.y;
    const double a = cos_ * rx + sin_ * ry, b = -sin_ * rx + cos_ * ry;
    return focal_ * forward_ + a * right_ + b * down_;
  }

  cv::Point2d project(Vec3 p) const {
    const Vec3 q = p - position;
    const double depth = dot(q, forward_);
    const double a = focal_ * dot(q, right_) / depth, b = focal_ * dot(q, down_) / depth;
    return {cos_ * a - sin_ * b + middle_.x, sin_ * a + cos_ * b + middle_.y};
  }

  Vec3 toward;   // from the label's middle to the camera, unit length
  Vec3 position; // of the camera

private:
  static double look_turn(const CameraLook &look) { return look.quarter_turns * 90.0 + look.tilt; }

  double focal_;
  // right_ stays the x axis because the camera is placed in the plane x = 0; the turn is applied
  // to picture coordinates instead.
  Vec3 forward_, right_{1, 0, 0}, down_;
  double cos_ = 1, sin_ = 0;
  cv::Point2d middle_;
};

// What a ray of the camera meets first.
enum class Hit : uint8_t { Desk, Side, Top };

struct RoundScene {
  Wrap wrap;
  double top = 0, bottom = 0; // the pack's ends on the axis

  // The point where a ray from `from` along `ray` meets the pack, if it does.
  Hit trace(Vec3 from, Vec3 ray, Vec3 &point) const {
    // Height drops out of the side's equation, leaving a quadratic in x and z. An `a` of 0, a ray
    // parallel to the axis, is turned away before the division.
    const double a = ray.x * ray.x + ray.z * ray.z;
    const double b = 2 * (from.x * ray.x + from.z * ray.z);
    const double c = from.x * from.x + from.z * from.z - wrap.radius * wrap.radius;
    const double discriminant = b * b - 4 * a * c;
    if (a <= 0 || discriminant < 0)
      return Hit::Desk;
    // The smaller root is where the ray enters, on the near side; zero or less puts that point
    // behind the camera or at it.
    const double t = (-b - std::sqrt(discriminant)) / (2 * a);
    if (t <= 0)
      return Hit::Desk;
    point = from + t * ray;
    if (point.y >= bottom && point.y <= top)
      return Hit::Side;
    // Meeting the top takes a camera above it and a falling ray: from.y 900, top 300 and ray.y -2
    // give the factor 300 used below.
    if (point.y < bottom || from.y <= top || ray.y >= 0)
      return Hit::Desk;
    // Entered the cylinder above the pack: the top if the ray crosses it.
    point = from + ((top - from.y) / ray.y) * ray;
    return point.x * point.x + point.z * point.z <= wrap.radius * wrap.radius ? Hit::Top
                                                                              : Hit::Desk;
  }
};

cv::Vec3b pick(const std::vector<cv::Vec3b> &colours, std::mt19937 &random) {
  return colours[random() % colours.size()];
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
  // Kept nearly level so that the wide sheet fits: at 5 print pixels a module, a look of 1.5
  // shrinks 5300 × 2980 to 1590 × 894, and 3 degrees of tilt spread that to about 1635 × 976.
  look.tilt = uniform(random, -3, 3);
  look.keystone = uniform(random, 0.0, 0.04);
  look.width = 1920;
  look.height = 1080;
  return look;
}

CameraLook random_round_look(std::mt19937 &random) {
  CameraLook look;
  look.module = uniform(random, 1.15, 2.4);
  look.ink_spread = uniform(random, 0.0, 0.3);
  look.blur = uniform(random, 0.3, 0.9);
  look.noise = uniform(random, 1.5, 7.0);
  look.jpeg_quality = static_cast<int>(uniform(random, 60, 93));
  look.quarter_turns = 0;
  // A full circle of tilt takes the place of quarter turns. Keystone stays 0 because the round
  // maker gets its perspective from RoundCamera and does not read it.
  look.tilt = uniform(random, 0, 360);
  look.keystone = 0;
  if (random() % 2)
    std::swap(look.width, look.height);
  return look;
}

RoundPack random_round_pack(std::mt19937 &random) {
  RoundPack round;
  round.along_axis = random() % 2 == 1;
  // A bottle's radius is about the code's length, a tube's smaller.
  const double wrapped_span = uniform(random, 40, 110) * kPi / 180;
  // An EAN-13 is 95 modules wide, so this is the radius in modules at which it covers
  // `wrapped_span`: 57.3 degrees, one radian, gives 95, and 110 degrees gives about 49.
  round.radius = 95 / wrapped_span;
  round.view = uniform(random, 20, 60);
  round.focal = uniform(random, 1000, 1800);
  return round;
}

CameraPicture make_camera_pack(const std::string &text, CodeKind kind, const CameraLook &look,
                               std::mt19937 &random) {
  // The print at 6 pixels per module, so that ink spread and scale come out in fractions of one.
  constexpr uint32_t kPrintModule = 6;
  // No quiet zone is drawn, so the image's size is the code's size and serves for its box below;
  // the paper around it gives the margin.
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
  // The darker of paper and print wins, so the paper's shading shows between the bars; a plain
  // copy would paste a pure white rectangle.
  cv::min(print(cv::Rect(cx, cy, code_mat.cols, code_mat.rows)), code_mat, ink);
  ink.copyTo(print(cv::Rect(cx, cy, code_mat.cols, code_mat.rows)));

  const double scale = look.module / kPrintModule;
  cv::Mat small;
  // Area averaging lets edges fall inside a pixel and mix there: a module of 1.5 gives a scale of
  // 0.25, so a pixel averages 4 × 4 print pixels.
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

CameraPicture make_camera_round_pack(const std::string &text, const CameraLook &look,
                                     const RoundPack &round, std::mt19937 &random) {
  // The label at 6 pixels per module, as for a flat pack; all lengths below in its pixels.
  constexpr uint32_t kPrintModule = 6;
  scan::RgbImage code = render_ean13(text, {.module = kPrintModule, .quiet = 0, .height = 60});
  cv::Mat code_mat = as_mat(code).clone();
  spread_ink(code_mat, static_cast<int>(std::lround(look.ink_spread * kPrintModule)));

  const Wrap wrap{round.along_axis, round.radius * kPrintModule};
  int label_w = static_cast<int>(code.width * uniform(random, 1.5, 2.2)),
      label_h = static_cast<int>(code.height * uniform(random, 1.6, 2.6));
  int &around = round.along_axis ? label_h : label_w;
  // `around` refers to the side wound round the pack, capped just below the circumference so that
  // the label cannot overlap itself: a radius of 300 allows 1883. This has to come before the
  // paper is made in that size.
  around = std::min(around, static_cast<int>(2 * kPi * wrap.radius) - 1);
  cv::Mat label = paper(label_w, label_h, random);
  const int cx = (label_w - code_mat.cols) / 2, cy = (label_h - code_mat.rows) / 2;
  cv::Mat ink;
  cv::min(label(cv::Rect(cx, cy, code_mat.cols, code_mat.rows)), code_mat, ink);
  ink.copyTo(label(cv::Rect(cx, cy, code_mat.cols, code_mat.rows)));

  // White or coloured plastic, amber glass; the top a cap.
  const cv::Vec3b body = pick({{228, 228, 222},
                               {150, 85, 30},
                               {60, 90, 160},
                               {70, 130, 80},
                               {200, 60, 50},
                               {235, 225, 200}},
                              random);
  const cv::Vec3b cap =
      pick({{240, 240, 240}, {40, 40, 45}, {190, 40, 40}, {40, 110, 60}, {230, 200, 60}}, random);
  const double half_label = (round.along_axis ? label_w : label_h) / 2.0;
  RoundScene scene{wrap, half_label * uniform(random, 1.1, 2.0),
                   -half_label * uniform(random, 1.1, 2.0)};
  const cv::Scalar desk = desk_colour(random);
  const cv::Point2d shift(uniform(random, -0.1, 0.1) * look.width,
                          uniform(random, -0.1, 0.1) * look.height);
  const RoundCamera camera(round, look, wrap.radius, kPrintModule, shift);
  // Light from about the camera; exposed for the label's middle.
  const Vec3 light =
      unit(camera.toward + Vec3{uniform(random, -0.5, 0.5), uniform(random, 0, 0.5), 0});
  const auto lit = [&](Vec3 normal) { return 0.45 + 0.55 * std::max(0.0, dot(normal, light)); };
  // Brings the label's middle to a shade of 1 whatever the light; parts that face the light more
  // squarely can go above 1, and their colours are clipped when stored.
  const double exposure = 1 / lit({0, 0, 1});

  // Drawn at 3 × 3 points a pixel, then averaged as the sensor's pixels do; in bands of rows.
  constexpr int kFine = 3, kBand = 192;
  const int fine_w = static_cast<int>(look.width) * kFine,
            fine_h = static_cast<int>(look.height) * kFine;
  const cv::Vec3b desk_pixel(static_cast<uint8_t>(desk[0]), static_cast<uint8_t>(desk[1]),
                             static_cast<uint8_t>(desk[2]));
  cv::Mat fine(fine_h, fine_w, CV_8UC3);
  // Maps and hits are held for 192 fine rows at a time, 64 picture rows, instead of for the whole
  // enlarged picture.
  for (int band = 0; band < fine_h; band += kBand) {
    const int rows = std::min(kBand, fine_h - band);
    cv::Mat map_x(rows, fine_w, CV_32F), map_y(rows, fine_w, CV_32F),
        light_of(rows, fine_w, CV_32F);
    std::vector<Hit> hits(static_cast<size_t>(rows) * fine_w);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < fine_w; ++c) {
        // Fine samples 0, 1 and 2 land at -1/3, 0 and 1/3, centred on picture pixel 0.
        const Vec3 ray = camera.ray((c + 0.5) / kFine - 0.5, (band + r + 0.5) / kFine - 0.5);
        Vec3 point;
        const Hit hit = scene.trace(camera.position, ray, point);
        hits[static_cast<size_t>(r) * fine_w + c] = hit;
        cv::Point2d at(-1e4, -1e4);
        double shade = 1;
        if (hit == Hit::Side) {
          // Goes from coordinates about the label's middle to those of remap, where the first
          // pixel has its centre at 0.
          at = wrap.label(point) + cv::Point2d(label_w / 2.0 - 0.5, label_h / 2.0 - 0.5);
          shade = lit(wrap.normal(point)) * exposure;
        } else if (hit == Hit::Top)
          shade = lit({0, 1, 0}) * exposure;
        map_x.at<float>(r, c) = static_cast<float>(at.x);
        map_y.at<float>(r, c) = static_cast<float>(at.y);
        light_of.at<float>(r, c) = static_cast<float>(shade);
      }
    cv::Mat seen;
    // Side points off the label take the body colour through the constant border, so label and
    // plastic need no separate test.
    cv::remap(label, seen, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT, body);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < fine_w; ++c) {
        const Hit hit = hits[static_cast<size_t>(r) * fine_w + c];
        const cv::Vec3b colour = hit == Hit::Desk  ? desk_pixel
                                 : hit == Hit::Top ? cap
                                                   : seen.at<cv::Vec3b>(r, c);
        const float shade = light_of.at<float>(r, c);
        cv::Vec3b &out = fine.at<cv::Vec3b>(band + r, c);
        for (int k = 0; k < 3; ++k)
          out[k] = cv::saturate_cast<uint8_t>(colour[k] * shade);
      }
  }
  cv::Mat picture;
  cv::resize(fine, picture, cv::Size(static_cast<int>(look.width), static_cast<int>(look.height)),
             0, 0, cv::INTER_AREA);

  CameraPicture out;
  // Seeded from `random`, so the noise follows the caller's generator, unlike that of the flat
  // pictures.
  cv::RNG noise_source(random());
  out.image = develop(picture, look, noise_source);

  // The code's bounding box: its visible points on a fine grid, pixel edges outwards.
  const double left = cx - label_w / 2.0, upper = cy - label_h / 2.0;
  double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
  constexpr int kAlong = 96, kAcross = 32;
  // The outline of a curved code can lie at the horizon, between its corners, so inner points are
  // tested as well.
  for (int i = 0; i <= kAlong; ++i)
    for (int j = 0; j <= kAcross; ++j) {
      const Vec3 p = wrap.surface(left + code.width * double(i) / kAlong,
                                  upper + code.height * double(j) / kAcross);
      // Skips points whose surface faces away from the camera; the pack itself hides them.
      if (dot(wrap.normal(p), camera.position - p) <= 0)
        continue;
      const cv::Point2d at = camera.project(p);
      x0 = std::min(x0, at.x), x1 = std::max(x1, at.x);
      y0 = std::min(y0, at.y), y1 = std::max(y1, at.y);
    }
  const auto clamp_to = [](double v, uint32_t limit) {
    return static_cast<uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
  };
  // Pixel n covers n - 0.5 to n + 0.5, hence the added half: edges at 10.2 and 20.7 give 10 and
  // 22, a width of 12.
  const uint32_t box_left = clamp_to(std::floor(x0 + 0.5), look.width),
                 box_top = clamp_to(std::floor(y0 + 0.5), look.height);
  out.codes.push_back(
      {text, CodeKind::Ean13,
       scan::PixelBox{box_left, box_top, clamp_to(std::ceil(x1 + 0.5), look.width) - box_left,
                      clamp_to(std::ceil(y1 + 0.5), look.height) - box_top}});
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
    // Six digits, 600000 to 999999, redrawn until new, so no two cells share a number.
    uint32_t national = 0;
    do
      national = 600000 + random() % 400000;
    while (std::find(used.begin(), used.end(), national) != used.end());
    used.push_back(national);
    // An odd sum of row and column picks Data Matrix, which makes a chequerboard with an EAN-13 in
    // the first cell.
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
  // Measures the module from a drawn EAN-13 box, which is 95 modules wide: 475 pixels give 5.
  // Without an EAN-13 on the sheet the 5.0 above stands.
  for (const PlacedCode &code : drawn.codes)
    if (code.kind == CodeKind::Ean13)
      drawn_module = code.box.width / 95.0;
  spread_ink(print, static_cast<int>(std::lround(look.ink_spread * drawn_module)));

  const double scale = look.module / drawn_module;
  cv::Mat small;
  cv::resize(print, small, cv::Size(), scale, scale, cv::INTER_AREA);
  // The sheet takes no random shift, since it fills much more of the picture than a pack.
  const cv::Mat homography = placement(look, small.cols, small.rows, 0, 0);

  CameraPicture out;
  out.image = photograph(small, homography, look, random);
  for (const PlacedCode &code : drawn.codes)
    out.codes.push_back(
        {code.text, code.kind, mapped_box(homography, code.box, scale, look.width, look.height)});
  return out;
}

} // namespace velunor::testing
