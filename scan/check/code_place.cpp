#include "scan/check/code_place.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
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
constexpr int kStraightLines = 12;
constexpr float kAcrossFrom = 0.2f;
constexpr float kAcrossSpan = 0.6f;
// The gradients are gathered over a square of this half side around a point: at least
// kDirectionReach pixels, or this share of the picture's longer side, so that a code in the
// close-up of a large photo is seen over more than a module or two.
constexpr int kDirectionReach = 24;
constexpr float kDirectionShare = 1.0f / 40;
// Bars cross the centre when the gradients there agree on one direction this well
// ((λ1 − λ2) / (λ1 + λ2) of their structure tensor).
constexpr double kCoherent = 0.4;
// The walk to the ends: samples per pixel along the line, and lines averaged across it
// (pixels apart).
constexpr float kStep = 0.5f;
constexpr int kWalkLines = 2;
// An edge is a gradient peak of at least this share of the strongest one near the centre.
constexpr float kEdgeShare = 0.25f;
// The code ends where no edge follows within this many times the median spacing of the edges
// near the centre (the widest element is four modules, the quiet zone at least seven).
constexpr float kGapFactor = 4.0f;
constexpr size_t kSpacingsKept = 8;
// The walked ends hold the points when they reach this share of the points' spread (plus a
// pixel) beyond them.
constexpr float kHoldSlack = 0.05f;
// A scan line seen across the bars shorter than this (pixels) is kept as it is.
constexpr float kShortestCode = 8.0f;
// A reader's line is seen across the bars only when it crosses them at no more than 60° (a
// larger cosine with the direction across the bars).
constexpr float kCrossing = 0.5f;
// Two reads lie one above the other when their directions differ by at most this sine and they
// share this much of the shorter one's length along the code; the gap between them is looked at
// when it is at most this share of that length. Every line across the gap (one a pixel, starting
// and ending this far inside the reads) keeps this share of the contrast of the reads' own lines
// and correlates this well with the line before it.
constexpr float kParallel = 0.1f;
constexpr float kSharedLength = 0.8f;
constexpr float kFarthestGap = 0.5f;
constexpr float kInside = 3.0f;
constexpr double kJoinContrast = 0.3;
constexpr double kJoinLike = 0.6;

// The grey profile along p0 → p1 shifted by `offset` across; empty when it leaves the picture.
std::vector<float> profile(const GrayImage &grey, PointF p0, PointF p1, PointF across, float offset,
                           size_t count) {
  std::vector<float> values =
      sample_line<float>(grey, p0 + across * offset, p1 + across * offset, count);
  return whole_line<float>(values) ? values : std::vector<float>{};
}

// The standard deviation of a line's samples (at least one), summed in double.
template <class T> T deviation(const std::vector<T> &values) {
  double mean = 0, sum = 0;
  for (const T v : values)
    mean += v;
  mean /= static_cast<double>(values.size());
  for (const T v : values)
    sum += (v - mean) * (v - mean);
  return static_cast<T>(std::sqrt(sum / static_cast<double>(values.size())));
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

float length_of(PointF v) { return std::hypot(v.x, v.y); }
PointF middle_of(std::span<const PointF> points) {
  PointF sum{0, 0};
  for (const PointF &p : points)
    sum = sum + p;
  return sum * (1.0f / static_cast<float>(points.size()));
}
float dot(PointF a, PointF b) { return a.x * b.x + a.y * b.y; }

int direction_reach(const GrayImage &grey) {
  return std::max(
      kDirectionReach,
      static_cast<int>(kDirectionShare * static_cast<float>(std::max(grey.width, grey.height))));
}

// The unit direction across the bars in `rect` of the picture, or nothing where the gradients
// there disagree.
std::optional<PointF> across_bars(const GrayImage &grey, cv::Rect rect) {
  rect &= cv::Rect(0, 0, static_cast<int>(grey.width), static_cast<int>(grey.height));
  if (rect.width < 5 || rect.height < 5)
    return std::nullopt;
  const cv::Mat picture(static_cast<int>(grey.height), static_cast<int>(grey.width), CV_8UC1,
                        const_cast<uint8_t *>(grey.pixels.data()));
  cv::Mat gx, gy;
  cv::Sobel(picture(rect), gx, CV_32F, 1, 0);
  cv::Sobel(picture(rect), gy, CV_32F, 0, 1);
  const double jxx = gx.dot(gx), jyy = gy.dot(gy), jxy = gx.dot(gy);
  const double sum = jxx + jyy;
  const double spread = std::sqrt((jxx - jyy) * (jxx - jyy) + 4 * jxy * jxy);
  if (sum <= 0 || spread / sum < kCoherent)
    return std::nullopt;
  const double angle = 0.5 * std::atan2(2 * jxy, jxx - jyy);
  return PointF{static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// The same in the square of half side `reach` around `centre`.
std::optional<PointF> across_bars(const GrayImage &grey, PointF centre, int reach) {
  const int cx = static_cast<int>(centre.x), cy = static_cast<int>(centre.y);
  return across_bars(grey, cv::Rect(cx - reach, cy - reach, 2 * reach + 1, 2 * reach + 1));
}

// The two ends of the code that the line through `centre` along `unit` crosses: from the edge
// nearest the centre outwards, while the next edge follows closely (against the spacing of the
// last few edges passed, which changes along a code seen in perspective or on a curve). The line
// reaches to the picture's edges; nothing beyond them counts.
// The code's ends found by a walk.
struct Walked {
  PointF first, second;
};

std::optional<Walked> walk_to_ends(const GrayImage &grey, PointF centre, PointF unit, int reach) {
  const PointF normal{-unit.y, unit.x};
  const float farthest =
      std::hypot(static_cast<float>(grey.width), static_cast<float>(grey.height));
  const auto count = static_cast<size_t>(2 * farthest / kStep) + 1;
  const auto middle = static_cast<long>(count / 2);
  const PointF from = centre - unit * (static_cast<float>(middle) * kStep);
  const PointF to = centre + unit * (static_cast<float>(middle) * kStep);
  std::vector<std::vector<float>> lines;
  for (int k = -kWalkLines; k <= kWalkLines; ++k) {
    const PointF off = normal * static_cast<float>(k);
    lines.push_back(sample_line<float>(grey, from + off, to + off, count));
  }
  const std::vector<float> values = mean_line<float>(lines);
  const auto missing = [&](long i) { return std::isnan(values[static_cast<size_t>(i)]); };
  if (missing(middle))
    return std::nullopt;
  long first = middle, last = middle;
  while (first > 0 && !missing(first - 1))
    --first;
  while (last + 1 < static_cast<long>(count) && !missing(last + 1))
    ++last;
  if (last - first < 8)
    return std::nullopt;
  // Edges: peaks of the gradient's size.
  std::vector<float> slope(count, 0.0f);
  for (long i = first + 1; i < last; ++i)
    slope[static_cast<size_t>(i)] =
        std::abs(values[static_cast<size_t>(i + 1)] - values[static_cast<size_t>(i - 1)]);
  const auto near = static_cast<long>(static_cast<float>(reach) / kStep);
  float strongest = 0;
  for (long i = std::max(first, middle - near); i <= std::min(last, middle + near); ++i)
    strongest = std::max(strongest, slope[static_cast<size_t>(i)]);
  if (strongest <= 0)
    return std::nullopt;
  std::vector<long> edges;
  for (long i = first + 1; i < last; ++i) {
    const float s = slope[static_cast<size_t>(i)];
    if (s >= kEdgeShare * strongest && s >= slope[static_cast<size_t>(i - 1)] &&
        s > slope[static_cast<size_t>(i + 1)])
      edges.push_back(i);
  }
  if (edges.empty())
    return std::nullopt;
  const auto nearest = std::min_element(edges.begin(), edges.end(), [&](long a, long b) {
    return std::abs(a - middle) < std::abs(b - middle);
  });
  const auto walk = [&](long direction) {
    std::vector<long> recent;
    long at = nearest - edges.begin();
    for (;;) {
      const long next = at + direction;
      if (next < 0 || next >= static_cast<long>(edges.size()))
        return at;
      const long spacing =
          std::abs(edges[static_cast<size_t>(next)] - edges[static_cast<size_t>(at)]);
      if (recent.size() >= kSpacingsKept) {
        std::vector<long> sorted(recent.end() - kSpacingsKept, recent.end());
        std::nth_element(sorted.begin(), sorted.begin() + kSpacingsKept / 2, sorted.end());
        if (static_cast<float>(spacing) >
            kGapFactor * static_cast<float>(sorted[kSpacingsKept / 2]))
          return at;
      }
      recent.push_back(spacing);
      at = next;
    }
  };
  const long low_index = walk(-1), high_index = walk(1);
  if (high_index - low_index < static_cast<long>(kSpacingsKept))
    return std::nullopt;
  const PointF p0 =
      centre + unit * (static_cast<float>(edges[static_cast<size_t>(low_index)] - middle) * kStep);
  const PointF p1 =
      centre + unit * (static_cast<float>(edges[static_cast<size_t>(high_index)] - middle) * kStep);
  if (length_of(p1 - p0) < 8.0f)
    return std::nullopt;
  return Walked{p0, p1};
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
  for (int k = 0; k < kStraightLines; ++k) {
    const float v = kAcrossFrom + kAcrossSpan * (static_cast<float>(k) + 0.5f) / kStraightLines;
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

std::optional<PointF> across_bars_at(const GrayImage &grey, std::span<const PointF> points) {
  if (grey.empty() || points.empty())
    return std::nullopt;
  const int reach = direction_reach(grey);
  if (auto across = across_bars(grey, middle_of(points), reach))
    return across;
  const SymbolQuad box = bounding_quad(points);
  return across_bars(grey, cv::Rect(cv::Point(static_cast<int>(box[0].x) - reach,
                                              static_cast<int>(box[0].y) - reach),
                                    cv::Point(static_cast<int>(box[2].x) + reach + 1,
                                              static_cast<int>(box[2].y) + reach + 1)));
}

SymbolQuad bars_of_scan_line(const GrayImage &grey, PointF p0, PointF p1) {
  const std::array<PointF, 2> ends = {p0, p1};
  const PointF along = p1 - p0;
  const float length = length_of(along);
  if (const std::optional<PointF> across = across_bars_at(grey, ends);
      across && length > 0 && std::abs(dot(along, *across)) >= kCrossing * length) {
    // The line's ends seen across the bars, through its middle.
    const PointF middle = middle_of(ends);
    const float a = dot(p0 - middle, *across), b = dot(p1 - middle, *across);
    if (std::abs(b - a) >= kShortestCode)
      return bars_around_scan_line(grey, middle + *across * a, middle + *across * b);
  }
  return bars_around_scan_line(grey, p0, p1);
}

SymbolQuad bars_of_scan_points(const GrayImage &grey, std::span<const PointF> points) {
  const std::optional<PointF> across = across_bars_at(grey, points);
  if (!across)
    return bars_around_points(grey, points);
  // The code found across the bars from the points' middle is the one read when it holds every
  // point (seen across the bars): points that spread beyond it belong to more than one code.
  const PointF centre = middle_of(points);
  float lo = 0, hi = 0;
  for (const PointF &p : points) {
    const float t = dot(p - centre, *across);
    lo = std::min(lo, t), hi = std::max(hi, t);
  }
  const float slack = kHoldSlack * (hi - lo) + 1.0f;
  if (const auto walked = walk_to_ends(grey, centre, *across, direction_reach(grey))) {
    float a = dot(walked->first - centre, *across), b = dot(walked->second - centre, *across);
    if (a > b)
      std::swap(a, b);
    if (a <= lo + slack && b >= hi - slack)
      return bars_around_scan_line(grey, walked->first, walked->second);
  }
  return bars_around_points(grey, points);
}

bool bars_join(const GrayImage &grey, const SymbolQuad &a, const SymbolQuad &b) {
  const PointF along = a[1] - a[0], other = b[1] - b[0];
  const float length = length_of(along), other_length = length_of(other);
  if (length < 8.0f || other_length < 8.0f)
    return false;
  const PointF u{along.x / length, along.y / length}, n{-u.y, u.x};
  if (std::abs(u.x * other.y - u.y * other.x) / other_length > kParallel)
    return false;
  const auto extent = [&](const SymbolQuad &q, PointF axis) {
    float lo = std::numeric_limits<float>::max(), hi = std::numeric_limits<float>::lowest();
    for (const PointF &p : q) {
      const float t = (p.x - a[0].x) * axis.x + (p.y - a[0].y) * axis.y;
      lo = std::min(lo, t), hi = std::max(hi, t);
    }
    return std::pair{lo, hi};
  };
  const auto [a_lo, a_hi] = extent(a, u);
  const auto [b_lo, b_hi] = extent(b, u);
  const float from = std::max(a_lo, b_lo), to = std::min(a_hi, b_hi);
  if (to - from < kSharedLength * std::min(a_hi - a_lo, b_hi - b_lo))
    return false;
  auto [upper_lo, upper_hi] = extent(a, n);
  auto [lower_lo, lower_hi] = extent(b, n);
  if (upper_lo > lower_lo) {
    std::swap(upper_lo, lower_lo);
    std::swap(upper_hi, lower_hi);
  }
  if (lower_lo - upper_hi > kFarthestGap * (to - from))
    return false;
  const float start = std::max(upper_lo, upper_hi - kInside);
  const float end = std::min(lower_hi, lower_lo + kInside);

  const auto samples = static_cast<size_t>((to - from) / kStep) + 1;
  const auto line_at = [&](float across) {
    const PointF start_point = a[0] + u * from + n * across;
    std::vector<double> values = sample_line<double>(
        grey, start_point, start_point + u * (static_cast<float>(samples - 1) * kStep), samples);
    return whole_line<double>(values) ? values : std::vector<double>{};
  };
  const std::vector<double> first = line_at(start), last = line_at(end);
  if (first.size() < 8 || last.size() != first.size())
    return false;
  const double contrast = kJoinContrast * std::min(deviation(first), deviation(last));
  std::vector<double> previous = first;
  for (float across = start + 1.0f; across < end + 1.0f; across += 1.0f) {
    const std::vector<double> line = line_at(std::min(across, end));
    if (line.size() != first.size() || deviation(line) < contrast ||
        correlation(previous, line) < kJoinLike)
      return false;
    previous = line;
  }
  return true;
}

} // namespace velunor::scan
