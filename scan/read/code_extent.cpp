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

// The gradients are gathered over a square of this half side around the centre.
constexpr int kDirectionReach = 24;
// Bars cross the centre when the gradients there agree on one direction this well
// ((λ1 − λ2) / (λ1 + λ2) of their structure tensor).
constexpr double kCoherent = 0.4;
// Samples per pixel along the line, lines averaged across it (pixels apart), farthest walk.
constexpr float kStep = 0.5f;
constexpr int kAcross = 2;
constexpr float kFarthest = 1200.0f;
// An edge is a gradient peak of at least this share of the strongest one near the centre.
constexpr float kEdgeShare = 0.25f;
// The code ends where no edge follows within this many times the median spacing of the edges
// near the centre (the widest element is four modules, the quiet zone at least seven).
constexpr float kGapFactor = 4.0f;
constexpr size_t kSpacingsKept = 8;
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

// The unit direction across the bars at `centre`, or nothing where the gradients disagree.
std::optional<PointF> across_bars(const GrayImage &grey, PointF centre) {
  const int cx = static_cast<int>(centre.x), cy = static_cast<int>(centre.y);
  const cv::Rect rect = cv::Rect(cx - kDirectionReach, cy - kDirectionReach,
                                 2 * kDirectionReach + 1, 2 * kDirectionReach + 1) &
                        cv::Rect(0, 0, static_cast<int>(grey.width), static_cast<int>(grey.height));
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

} // namespace

bool hint_is_partial(const SymbolQuad &symbol, float shortest) {
  const float along = length_of(symbol[1] - symbol[0]);
  const float high = length_of(symbol[3] - symbol[0]);
  return along < shortest || along <= high;
}

SymbolQuad whole_code(const GrayImage &grey, const SymbolQuad &symbol, float shortest) {
  if (!hint_is_partial(symbol, shortest))
    return symbol;
  const PointF centre = (symbol[0] + symbol[1] + symbol[2] + symbol[3]) * 0.25f;
  return linear_code_around(grey, centre).value_or(symbol);
}

std::optional<SymbolQuad> linear_code_around(const GrayImage &grey, PointF centre) {
  if (grey.empty())
    return std::nullopt;
  const std::optional<PointF> unit = across_bars(grey, centre);
  if (!unit)
    return std::nullopt;
  const PointF normal{-unit->y, unit->x};
  // The profile through the centre, from -kFarthest to +kFarthest where the picture allows.
  const auto count = static_cast<size_t>(2 * kFarthest / kStep) + 1;
  const auto middle = static_cast<long>(count / 2);
  std::vector<float> values(count, -1.0f);
  long first = middle, last = middle;
  for (int side : {-1, 1})
    for (long i = 0; i <= middle; ++i) {
      const long at = middle + side * i;
      const PointF p = centre + *unit * (static_cast<float>(side * i) * kStep);
      float sum = 0;
      int taken = 0;
      for (int k = -kAcross; k <= kAcross; ++k) {
        float v = 0;
        const PointF q = p + normal * static_cast<float>(k);
        if (sample_bilinear(grey, q.x, q.y, v))
          sum += v, ++taken;
      }
      if (taken == 0)
        break;
      values[static_cast<size_t>(at)] = sum / static_cast<float>(taken);
      first = std::min(first, at), last = std::max(last, at);
    }
  if (last - first < 8)
    return std::nullopt;
  // Edges: peaks of the gradient's size.
  std::vector<float> slope(count, 0.0f);
  for (long i = first + 1; i < last; ++i)
    slope[static_cast<size_t>(i)] =
        std::abs(values[static_cast<size_t>(i + 1)] - values[static_cast<size_t>(i - 1)]);
  const auto near = static_cast<long>(kDirectionReach / kStep);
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
  // From the edge nearest the centre outwards, while the next edge follows closely: closely
  // against the spacing of the last few edges passed, which changes along a code seen in
  // perspective.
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
  const auto low = edges.begin() + low_index, high = edges.begin() + high_index;
  const PointF p0 = centre + *unit * (static_cast<float>(*low - middle) * kStep);
  const PointF p1 = centre + *unit * (static_cast<float>(*high - middle) * kStep);
  if (length_of(p1 - p0) < 8.0f)
    return std::nullopt;
  return bars_around_scan_line(grey, p0, p1);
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

  const auto line_at = [&](float across) {
    std::vector<double> values;
    for (float t = from; t <= to; t += kStep) {
      double v = 0;
      if (!sample_bilinear<double>(grey, a[0].x + u.x * t + n.x * across,
                                   a[0].y + u.y * t + n.y * across, v))
        return std::vector<double>{};
      values.push_back(v);
    }
    return values;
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
