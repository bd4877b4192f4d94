#pragma once
// Reading a grey picture between its pixels.

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "scan/core/point.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

// Bilinear sample of `grey` at (x, y), pixel centres at whole coordinates, in float or double;
// false outside the picture (and for an empty one), `out` then untouched.
template <std::floating_point T> bool sample_bilinear(const GrayImage &grey, T x, T y, T &out) {
  if (grey.empty())
    return false;
  if (!(x >= 0 && y >= 0 && x <= static_cast<T>(grey.width - 1) &&
        y <= static_cast<T>(grey.height - 1)))
    return false;
  const auto x0 = static_cast<uint32_t>(x), y0 = static_cast<uint32_t>(y);
  const uint32_t x1 = std::min(x0 + 1, grey.width - 1), y1 = std::min(y0 + 1, grey.height - 1);
  const T fx = x - static_cast<T>(x0), fy = y - static_cast<T>(y0);
  const auto at = [&](uint32_t px, uint32_t py) {
    return static_cast<T>(grey.pixels[static_cast<size_t>(py) * grey.width + px]);
  };
  out = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
        (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
  return true;
}

// The grey values at `count` evenly spaced points from `from` to `to` (both included; one point,
// `from`, when count is 1). A point off the picture is missing: NaN. Nothing is made up beyond
// the picture's edge, so a code cut by the edge keeps no quiet zone there.
template <std::floating_point T>
std::vector<T> sample_line(const GrayImage &grey, PointF from, PointF to, size_t count) {
  std::vector<T> out(count, std::numeric_limits<T>::quiet_NaN());
  const T span = count > 1 ? static_cast<T>(count - 1) : T{1};
  for (size_t i = 0; i < count; ++i) {
    const T f = static_cast<T>(i) / span;
    sample_bilinear<T>(grey, static_cast<T>(from.x) + (static_cast<T>(to.x) - from.x) * f,
                       static_cast<T>(from.y) + (static_cast<T>(to.y) - from.y) * f, out[i]);
  }
  return out;
}

// The mean of lines of one length, point by point: missing (NaN) where any of them is.
template <std::floating_point T> std::vector<T> mean_line(std::span<const std::vector<T>> lines) {
  if (lines.empty())
    return {};
  std::vector<T> out(lines.front().size(), T{0});
  for (const std::vector<T> &line : lines)
    for (size_t i = 0; i < out.size(); ++i)
      out[i] += line[i];
  for (T &v : out)
    v /= static_cast<T>(lines.size());
  return out;
}

// Whether no point of `line` is missing.
template <std::floating_point T> bool whole_line(std::span<const T> line) {
  return std::none_of(line.begin(), line.end(), [](T v) { return std::isnan(v); });
}

// Pearson correlation of two profiles of the same length; 0 when either is flat.
template <std::floating_point T> T correlation(const std::vector<T> &a, const std::vector<T> &b) {
  const auto n = static_cast<T>(a.size());
  T ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i)
    ma += a[i], mb += b[i];
  ma /= n, mb /= n;
  T ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : T{0};
}

} // namespace velunor::scan
