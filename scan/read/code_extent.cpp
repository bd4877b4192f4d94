#include "scan/read/code_extent.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "scan/core/sampling.h"

namespace velunor::scan {

namespace {

// The gradients are gathered over a square of this half side around a point: at least
// kDirectionReach pixels, or this share of the picture's longer side, so that a code in the
// close-up of a large photo is seen over more than a module or two.
constexpr int kDirectionReach = 24;
constexpr float kDirectionShare = 1.0f / 40;
// Bars cross the centre when the gradients there agree on one direction this well
// ((λ1 − λ2) / (λ1 + λ2) of their structure tensor).
constexpr double kCoherent = 0.4;
// Samples per pixel along the line, and lines averaged across it (pixels apart).
constexpr float kStep = 0.5f;
constexpr int kAcross = 2;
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
  for (int k = -kAcross; k <= kAcross; ++k) {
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
  const auto deviation = [](const std::vector<double> &v) {
    double mean = 0, sum = 0;
    for (const double x : v)
      mean += x;
    mean /= static_cast<double>(v.size());
    for (const double x : v)
      sum += (x - mean) * (x - mean);
    return std::sqrt(sum / static_cast<double>(v.size()));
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
