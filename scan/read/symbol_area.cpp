#include "scan/read/symbol_area.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "scan/core/sampling.h"

namespace velunor::scan {

namespace {

// A bar pattern whose correlation with the one on the scan line stays at least this high is the
// same code; blank paper, printed digits under the bars and a neighbouring code fall below.
constexpr float kSamePattern = 0.6f;
// A row shows bars only where its contrast (standard deviation) is at least this share of the
// scan line's, in the row or in the part compared: the paper between two codes stacked close
// shows their bars' pattern only faintly, blurred into it from both sides, and correlation alone
// does not weigh how faint a pattern is.
constexpr float kRowContrast = 0.3f;
// mostly_same: the line is cut into this many parts, at least kPartsAlike of which must match,
// and each part needs at least kShortestPart samples.
constexpr size_t kParts = 3;
constexpr int kPartsAlike = 2;
constexpr size_t kShortestPart = 16;
// Samples along the scan line: one per pixel, held between these.
constexpr size_t kFewestLineSamples = 16;
constexpr size_t kMostLineSamples = 2048;
// A row's ends are moved along the line by this much (pixels) per try.
constexpr float kShiftStep = 0.25f;
// This many rows in a row that do not match end the bars.
constexpr int kMissesToEnd = 2;
// The brightness gradients need a part at least this many pixels wide and high.
constexpr int kSmallestGradientPart = 3;
// Samples of a straightened code at most.
constexpr float kMostStraightSamples = 8192.0f;
// Lines averaged across the bars, spread over their middle from kAcrossFrom for kAcrossSpan of
// their height (the middle 60%).
constexpr int kAcross = 12;
constexpr float kAcrossFrom = 0.2f;
constexpr float kAcrossSpan = 0.6f;
// Two symbols overlapping by more than this fraction of the smaller one are at the same place.
constexpr float kSamePlaceOverlap = 0.25f;

// The grey profile along p0 → p1 shifted by `offset` across; empty when it leaves the picture.
std::vector<float> profile(const GrayImage &grey, PointF p0, PointF p1, PointF across, float offset,
                           size_t count) {
  std::vector<float> values =
      sample_line<float>(grey, p0 + across * offset, p1 + across * offset, count);
  return whole_line<float>(values) ? values : std::vector<float>{};
}

float deviation(std::span<const float> values) {
  double mean = 0, sum = 0;
  for (const float v : values)
    mean += v;
  mean /= static_cast<double>(values.size());
  for (const float v : values)
    sum += (v - mean) * (v - mean);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(values.size())));
}

// Whether `row` shows the bars of `line` as clearly: the same pattern (correlation) with as much
// contrast.
bool alike(const std::vector<float> &line, const std::vector<float> &row) {
  return correlation(line, row) >= kSamePattern && deviation(row) >= kRowContrast * deviation(line);
}

// Whether two of the three parts of `row` along the line still show the pattern of `line`: a
// glare or a crease across part of the bars does not end them, while paper, printed digits and
// another code match in no part. Too short a line has too few samples in a part to tell.
bool mostly_same(const std::vector<float> &line, const std::vector<float> &row) {
  const size_t third = line.size() / kParts;
  if (third < kShortestPart)
    return false;
  int same = 0;
  for (size_t k = 0; k < kParts; ++k) {
    const std::vector<float> a(line.begin() + k * third, line.begin() + (k + 1) * third);
    const std::vector<float> b(row.begin() + k * third, row.begin() + (k + 1) * third);
    same += alike(a, b);
  }
  return same >= kPartsAlike;
}

std::vector<cv::Point2f> to_cv(const SymbolQuad &q) {
  std::vector<cv::Point2f> out;
  for (const PointF &p : q)
    out.emplace_back(p.x, p.y);
  // OpenCV wants a consistent turning direction; reverse a clockwise-in-maths quad.
  if (cv::contourArea(out, true) < 0)
    std::reverse(out.begin(), out.end());
  return out;
}

} // namespace

SymbolQuad bars_around_scan_line(const GrayImage &grey, PointF p0, PointF p1) {
  const PointF along = p1 - p0;
  const float length = std::hypot(along.x, along.y);
  if (length < 1.0f || grey.empty())
    return {p0, p1, p1, p0};
  const PointF unit{along.x / length, along.y / length};
  const PointF across{-unit.y, unit.x};
  const size_t count =
      std::clamp<size_t>(static_cast<size_t>(length), kFewestLineSamples, kMostLineSamples);
  const std::vector<float> line = profile(grey, p0, p1, across, 0.0f, count);
  const float contrast = line.empty() ? 0.0f : deviation(line);
  // Followed row by row to either side, each row compared with the scan line itself. The scan
  // line need not cross the bars at a right angle (a code seen turned), so the pattern may be
  // found shifted along the line; the shift grows row by row with the slant of the bars. Each
  // end of the line moves on its own: a code seen in perspective is narrower at one end of its
  // bars than at the other. Kept: the ends of the last row matched on each side, at least one
  // pixel from the line.
  std::array<PointF, 2> ends[2] = {{p0 - across, p1 - across}, {p0 + across, p1 + across}};
  if (!line.empty()) {
    for (int side = 0; side < 2; ++side) {
      const PointF step_across = across * (side == 0 ? -1.0f : 1.0f);
      float shift0 = 0.0f, shift1 = 0.0f;
      int misses = 0;
      for (float d = 1.0f; d <= length; d += 1.0f) {
        float best = -1.0f, best0 = 0.0f, best1 = 0.0f;
        std::vector<float> best_row;
        const auto try_steps = [&](float step0, float step1) {
          auto row = profile(grey, p0 + unit * (shift0 + step0), p1 + unit * (shift1 + step1),
                             step_across, d, count);
          if (row.empty())
            return;
          const float c = correlation(line, row);
          if (c > best)
            best = c, best0 = step0, best1 = step1, best_row = std::move(row);
        };
        // Both ends moved alike (slant) by a quarter pixel either way, half a pixel when a
        // quarter was better than none; then the ends moved apart or together (perspective).
        for (float step : {0.0f, -kShiftStep, kShiftStep})
          try_steps(step, step);
        if (best0 != 0.0f)
          try_steps(2 * best0, 2 * best0);
        const float common = best0;
        for (float apart : {-kShiftStep, kShiftStep})
          try_steps(common - apart, common + apart);
        if (best_row.empty())
          break; // the row leaves the picture
        const bool same = best >= kSamePattern && deviation(best_row) >= kRowContrast * contrast;
        if (same) {
          shift0 += best0;
          shift1 += best1;
        }
        if (same || mostly_same(line, best_row)) {
          ends[side] = {p0 + unit * shift0 + step_across * d, p1 + unit * shift1 + step_across * d};
          misses = 0;
        } else if (++misses == kMissesToEnd) {
          break; // a single bad row (noise, a scratch) does not end the bars
        }
      }
    }
  }
  return {ends[0][0], ends[0][1], ends[1][1], ends[1][0]};
}

SymbolQuad bars_around_points(const GrayImage &grey, std::span<const PointF> points) {
  const SymbolQuad box = bounding_quad(points);
  const auto x0 = static_cast<int>(std::clamp(std::floor(box[0].x), 0.0f, float(grey.width)));
  const auto y0 = static_cast<int>(std::clamp(std::floor(box[0].y), 0.0f, float(grey.height)));
  const auto x1 = static_cast<int>(std::clamp(std::ceil(box[2].x) + 1, 0.0f, float(grey.width)));
  const auto y1 = static_cast<int>(std::clamp(std::ceil(box[2].y) + 1, 0.0f, float(grey.height)));
  if (x1 - x0 < kSmallestGradientPart || y1 - y0 < kSmallestGradientPart)
    return box;
  const cv::Mat picture(static_cast<int>(grey.height), static_cast<int>(grey.width), CV_8UC1,
                        const_cast<uint8_t *>(grey.pixels.data()));
  const cv::Mat part = picture(cv::Rect(x0, y0, x1 - x0, y1 - y0));
  cv::Mat gx, gy;
  cv::Sobel(part, gx, CV_32F, 1, 0);
  cv::Sobel(part, gy, CV_32F, 0, 1);
  const double jxx = gx.dot(gx), jyy = gy.dot(gy), jxy = gx.dot(gy);
  if (jxx + jyy <= 0)
    return box;
  const double angle = 0.5 * std::atan2(2 * jxy, jxx - jyy); // across the bars
  const PointF unit{static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
  const PointF centre{(box[0].x + box[2].x) / 2, (box[0].y + box[2].y) / 2};
  float half = 0.0f;
  for (const PointF &p : points) {
    const PointF d = p - centre;
    half = std::max(half, std::abs(d.x * unit.x + d.y * unit.y));
  }
  return bars_around_scan_line(grey, centre - unit * half, centre + unit * half);
}

GrayImage straightened_code(const GrayImage &grey, const SymbolQuad &bars, float margin,
                            float per_pixel, uint32_t rows) {
  const PointF along = bars[1] - bars[0];
  const float length = std::hypot(along.x, along.y);
  if (length < 1.0f || grey.empty() || per_pixel <= 0.0f || rows == 0)
    return {};
  const float reach = length * (1.0f + 2.0f * margin);
  const auto count = static_cast<size_t>(std::min(reach * per_pixel, kMostStraightSamples));
  if (count < 2)
    return {};
  // The same fraction of the way along both sides (they differ in length in perspective), so
  // each line runs from the quiet zone before the code on one side to the one after it.
  const float last_fraction = (static_cast<float>(count - 1) / per_pixel) / length - margin;
  std::vector<std::vector<float>> lines;
  for (int k = 0; k < kAcross; ++k) {
    const float v = kAcrossFrom + kAcrossSpan * (static_cast<float>(k) + 0.5f) / kAcross;
    const auto on_line = [&](float f) {
      const PointF on_low = bars[0] + (bars[1] - bars[0]) * f;
      const PointF on_high = bars[3] + (bars[2] - bars[3]) * f;
      return on_low + (on_high - on_low) * v;
    };
    lines.push_back(sample_line<float>(grey, on_line(-margin), on_line(last_fraction), count));
  }
  const std::vector<float> mean = mean_line<float>(lines);
  // Only what the picture shows: the stretch around the code's middle that stays on it. A code
  // cut by the picture's edge keeps no quiet zone there.
  size_t first = count / 2, last = count / 2;
  if (std::isnan(mean[first]))
    return {};
  while (first > 0 && !std::isnan(mean[first - 1]))
    --first;
  while (last + 1 < count && !std::isnan(mean[last + 1]))
    ++last;
  const auto width = static_cast<uint32_t>(last - first + 1);
  GrayImage out(width, rows);
  for (uint32_t i = 0; i < width; ++i) {
    const auto byte = static_cast<uint8_t>(std::clamp(std::lround(mean[first + i]), 0L, 255L));
    for (uint32_t r = 0; r < rows; ++r)
      out.pixels[static_cast<size_t>(r) * width + i] = byte;
  }
  return out;
}

SymbolQuad bounding_quad(std::span<const PointF> points) {
  float x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
  for (const PointF &p : points) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  return {PointF{x0, y0}, PointF{x1, y0}, PointF{x1, y1}, PointF{x0, y1}};
}

float quad_area(const SymbolQuad &q) {
  return static_cast<float>(std::abs(cv::contourArea(to_cv(q))));
}

float overlap_area(const SymbolQuad &a, const SymbolQuad &b) {
  std::vector<cv::Point2f> common;
  return cv::intersectConvexConvex(to_cv(a), to_cv(b), common, true);
}

bool same_place(const SymbolQuad &a, const SymbolQuad &b) {
  const auto centre = [](const SymbolQuad &q) { return (q[0] + q[1] + q[2] + q[3]) * 0.25f; };
  if (inside(a, centre(b), 0.0f) || inside(b, centre(a), 0.0f))
    return true;
  const float smaller = std::max(std::min(quad_area(a), quad_area(b)), 1.0f);
  return overlap_area(a, b) > kSamePlaceOverlap * smaller;
}

bool inside(const SymbolQuad &q, PointF p, float margin) {
  const std::vector<cv::Point2f> polygon = to_cv(q);
  return cv::pointPolygonTest(polygon, cv::Point2f(p.x, p.y), true) >= -margin;
}

} // namespace velunor::scan
