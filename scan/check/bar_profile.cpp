#include "scan/check/bar_profile.h"

#include <algorithm>
#include <cmath>

#include "scan/check/ean13_symbol.h"
#include "scan/core/sampling.h"

namespace velunor::scan {

namespace {

// How far beyond the place's ends the profile reaches, as a share of the code's length (the
// second reader's points give the ends only roughly).
constexpr double kReachBeyond = 0.25;
// Bands across the bars, over the middle of their height, each the mean of a few lines.
constexpr int kBands = 7, kLinesPerBand = 3;
constexpr double kAcrossFrom = 0.15, kAcrossTo = 0.85;
// A band is aligned to the middle one within a shift (modules) and a scale, and averaged in when
// it then correlates with it at least this well.
constexpr double kBandShift = 3.0, kBandShiftStep = 0.25;
constexpr double kBandScale = 0.06, kBandScaleStep = 0.01;
constexpr double kBandSimilar = 0.5;
// A code shorter than this many pixels is not judged.
constexpr double kSmallestCode = 40.0;

// Linear interpolation of `values` at fractional index x, held at the ends.
double value_at(const std::vector<double> &values, double x) {
  if (x <= 0)
    return values.front();
  const auto i = static_cast<size_t>(x);
  if (i + 1 >= values.size())
    return values.back();
  const double f = x - static_cast<double>(i);
  return values[i] * (1 - f) + values[i + 1] * f;
}

} // namespace

std::optional<BarProfile> bar_bands(const GrayImage &grey, const SymbolQuad &q) {
  const PointF along = q[1] - q[0];
  const double length = std::hypot(along.x, along.y);
  if (length < kSmallestCode || grey.empty())
    return std::nullopt;
  const double samples_per_code = kEan13Modules * BarProfile::kSamplesPerModule;
  const auto count = static_cast<size_t>(samples_per_code * (1 + 2 * kReachBeyond));
  const auto before = static_cast<float>(kReachBeyond);
  const float last = static_cast<float>(count - 1) / static_cast<float>(samples_per_code) - before;

  BarProfile p;
  p.hinted_start = kReachBeyond * samples_per_code;
  p.hinted_width = samples_per_code;
  p.bands.reserve(kBands);
  for (int band = 0; band < kBands; ++band) {
    std::vector<std::vector<double>> lines;
    for (int k = 0; k < kLinesPerBand; ++k) {
      const auto v = static_cast<float>(kAcrossFrom + (kAcrossTo - kAcrossFrom) *
                                                          (band * kLinesPerBand + k + 0.5) /
                                                          (kBands * kLinesPerBand));
      // The line at v of the bars' height, from the place's start side to its end side.
      const PointF from = q[0] + (q[3] - q[0]) * v, to = q[1] + (q[2] - q[1]) * v;
      lines.push_back(sample_line<double>(grey, from + (to - from) * -before,
                                          from + (to - from) * last, count));
    }
    p.bands.push_back(mean_line<double>(lines));
  }
  const std::vector<double> &middle = p.bands[kBands / 2];
  if (static_cast<size_t>(std::count_if(middle.begin(), middle.end(),
                                        [](double v) { return std::isnan(v); })) > count / 4)
    return std::nullopt;
  p.values = middle;
  p.alignment.assign(p.bands.size(), {});
  p.alignment[kBands / 2].averaged = true;
  return p;
}

void align_bands(BarProfile &p) {
  const size_t count = p.values.size();
  const std::vector<double> &middle = p.bands[kBands / 2];
  const double centre = p.hinted_start + p.hinted_width / 2;
  // Compared over the hinted code only.
  const auto lo = static_cast<size_t>(p.hinted_start);
  const auto hi = std::min(count, static_cast<size_t>(p.hinted_start + p.hinted_width));
  const std::vector<double> reference(middle.begin() + static_cast<long>(lo),
                                      middle.begin() + static_cast<long>(hi));
  std::vector<double> moved(hi - lo);
  for (size_t band = 0; band < p.bands.size(); ++band) {
    if (band == kBands / 2)
      continue;
    double best = -2, best_shift = 0, best_scale = 1;
    for (double scale = 1 - kBandScale; scale <= 1 + kBandScale + 1e-9; scale += kBandScaleStep)
      for (double shift = -kBandShift; shift <= kBandShift + 1e-9; shift += kBandShiftStep) {
        const double offset = shift * BarProfile::kSamplesPerModule;
        for (size_t i = lo; i < hi; ++i)
          moved[i - lo] =
              value_at(p.bands[band], centre + (static_cast<double>(i) - centre) * scale + offset);
        const double c = correlation(reference, moved);
        if (c > best)
          best = c, best_shift = offset, best_scale = scale;
      }
    p.alignment[band] = {best_shift, best_scale, best >= kBandSimilar};
    if (best < kBandSimilar)
      continue; // not the same bars (the digits under the code, a scratch)
    for (size_t i = 0; i < count; ++i)
      p.values[i] += value_at(p.bands[band],
                              centre + (static_cast<double>(i) - centre) * best_scale + best_shift);
    ++p.bands_averaged;
  }
  for (double &v : p.values)
    v /= static_cast<double>(p.bands_averaged);
}

std::optional<BarProfile> bar_profile(const GrayImage &grey, const SymbolQuad &place) {
  std::optional<BarProfile> p = bar_bands(grey, place);
  if (p)
    align_bands(*p);
  return p;
}

} // namespace velunor::scan
