/*
 * Predicts the grey values of a line crossing an EAN-13 and measures how far the real values lie
 * from them. A shape maps module positions to line samples, the bars are drawn there as blurred
 * darkness, and least squares then finds the six lighting coefficients that bring this darkness
 * closest to the line. evaluate() runs these steps in order and gives up with an infinite error
 * when a shape is implausible or too little of the line is left. FitLine prepares running sums
 * once, so that each of the many shapes tried costs less to light.
 */
#include "scan/check/bar_model.h"

#include <algorithm>
#include <cmath>

#include "scan/core/solvers.h"

namespace velunor::scan {

namespace {

constexpr int kModules = kEan13Modules;
// Bounds of a plausible print: module width change along the code, blur (modules), ink spread
// (modules of growth per bar), local shifts (modules).
constexpr double kMaxBend = 0.4, kMaxWave = 0.3;
// The lower bound also keeps sigma in render() above zero, which divides by it without a check;
// evaluate() tests the bounds before it draws.
constexpr double kMinBlur = 0.08, kMaxBlur = 1.5;
constexpr double kMaxSpread = 0.8;
constexpr double kMaxWarp = 16.0;
// A window shorter than this many samples is too little to fit.
constexpr size_t kShortestWindow = 8;

// The standard normal distribution function, from a table (the fit evaluates it millions of
// times).
double normal_cdf(double z) {
  constexpr int kSteps = 4096;
  constexpr double kReach = 6.0;
  static const std::array<double, kSteps + 1> table = [] {
    std::array<double, kSteps + 1> t{};
    // Entry i holds the value at z = -6 + 12·i/4096, so entry 2048 is z = 0 and holds 0.5.
    for (int i = 0; i <= kSteps; ++i)
      t[static_cast<size_t>(i)] = 0.5 * std::erfc(-(-kReach + 2 * kReach * i / kSteps) * M_SQRT1_2);
    return t;
  }();
  // These two cuts also keep the table index in range. For z = 1, x = 7·4096/12 ≈ 2389.33, a third
  // of the way from entry 2389 to the next.
  if (z <= -kReach)
    return 0.0;
  if (z >= kReach)
    return 1.0;
  const double x = (z + kReach) * (kSteps / (2 * kReach));
  const auto i = static_cast<size_t>(x);
  const double f = x - static_cast<double>(i);
  return table[i] + f * (table[std::min<size_t>(i + 1, kSteps)] - table[i]);
}

// Paper terms first, then the same three times the darkness: fit_light() fills its matrix by this
// order, term r + 3 being term r times dark.
std::array<double, kLightTerms> light_terms(double t, double dark) {
  return {1.0, t, t * t, dark, t * dark, t * t * dark};
}

} // namespace

// The bend and wave terms are zero at u = 0 and u = 1, so they move the inside of the code but not
// its ends. With width 380 and bend 0.4, module 47.5 lies 152 samples after the start instead of
// 190.
double sample_at(const Shape &s, double m) {
  const double u = m / kModules;
  // Outside the code the shift of the nearest end knot holds. At module 95, k is 8, so j is capped
  // at 7 and f = 1 picks the last knot.
  const double k = std::clamp(u, 0.0, 1.0) * kWarpKnots;
  const auto j = std::min(static_cast<size_t>(k), static_cast<size_t>(kWarpKnots - 1));
  const double f = k - static_cast<double>(j);
  const double local = s.warp[j] * (1 - f) + s.warp[j + 1] * f;
  return s.start + local +
         s.width * (u + s.bend * u * (u - 1) + s.wave * u * (u - 1) * (2 * u - 1));
}

void render(const Shape &shape, const std::vector<Bar> &bars, size_t lo,
            std::vector<double> &dark) {
  const double sigma = shape.blur * shape.width / kModules;
  const double reach = 4.0 * sigma;
  const auto hi = static_cast<double>(lo + dark.size());
  for (const Bar &bar : bars) {
    const double a = sample_at(shape, bar.from - shape.spread / 2);
    const double b = sample_at(shape, bar.to + shape.spread / 2);
    // Signed bounds: for a bar wholly outside the window i1 falls below i0 and nothing is drawn.
    const auto i0 = static_cast<long>(std::max(std::floor(a - reach), static_cast<double>(lo)));
    const auto i1 = static_cast<long>(std::min(std::ceil(b + reach), hi - 1));
    for (long i = i0; i <= i1; ++i) {
      const double x = static_cast<double>(i);
      // A blurred bar is a blurred step up at a minus one at b. It is added, so that the blurs of
      // neighbouring bars pile up in a narrow space; the caller must pass zeros to start from.
      dark[static_cast<size_t>(i) - lo] +=
          normal_cdf((x - a) / sigma) - normal_cdf((x - b) / sigma);
    }
  }
}

double lit(const Light &light, double t, double dark) {
  const auto f = light_terms(t, dark);
  double v = 0;
  for (size_t k = 0; k < kLightTerms; ++k)
    v += light[k] * f[k];
  return v;
}

FitLine::FitLine(std::vector<double> values, double hinted_start, double hinted_width)
    : values_(std::move(values)), shown_(values_.size(), 1), hinted_start_(hinted_start),
      hinted_width_(hinted_width) {
  const size_t n = values_.size();
  // NaN has to go before the sums are built: even with weight 0 it would turn every later running
  // sum into NaN.
  for (size_t i = 0; i < n; ++i)
    if (std::isnan(values_[i]))
      values_[i] = 0, shown_[i] = 0;
  for (auto &r : t_powers_)
    r.assign(n + 1, 0.0);
  for (auto &r : value_t_powers_)
    r.assign(n + 1, 0.0);
  value_squares_.assign(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const double w = shown_[i], t = t_of(i), v = values_[i];
    double power = w;
    // Products of two paper terms reach t⁴, products of a value and a paper term only t².
    for (size_t k = 0; k < 5; ++k) {
      t_powers_[k][i + 1] = t_powers_[k][i] + power;
      if (k < 3)
        value_t_powers_[k][i + 1] = value_t_powers_[k][i] + v * power;
      power *= t;
    }
    value_squares_[i + 1] = value_squares_[i] + w * v * v;
  }
}

double FitLine::t_of(size_t i) const {
  return (static_cast<double>(i) - static_cast<double>(values_.size()) / 2) /
         static_cast<double>(values_.size());
}

std::pair<size_t, size_t> FitLine::window(const Shape &s, double quiet) const {
  const double a = std::max(0.0, std::floor(sample_at(s, -quiet)));
  const double b =
      std::min(static_cast<double>(values_.size()), std::ceil(sample_at(s, kModules + quiet)) + 1);
  // Tested before the casts, since b can be negative for a shape lying off the line.
  if (b <= a + kShortestWindow)
    return {0, 0};
  return {static_cast<size_t>(a), static_cast<size_t>(b)};
}

size_t FitLine::shown_count(size_t lo, size_t count) const {
  return static_cast<size_t>(std::count(shown_.begin() + static_cast<long>(lo),
                                        shown_.begin() + static_cast<long>(lo + count), 1));
}

double FitLine::variation(size_t lo, size_t count) const {
  double mean = 0, sum = 0;
  size_t n = 0;
  for (size_t i = lo; i < lo + count; ++i)
    if (shown_[i])
      mean += values_[i], ++n;
  if (n == 0)
    return 0;
  mean /= static_cast<double>(n);
  for (size_t i = lo; i < lo + count; ++i)
    if (shown_[i])
      sum += (values_[i] - mean) * (values_[i] - mean);
  return sum;
}

double FitLine::fit_light(const std::vector<double> &dark, size_t lo, Light &light) const {
  // The normal equations of the six lighting terms. The sums over the paper terms alone come
  // from running sums; only those with the darkness are summed here.
  std::array<double, 5> dt{}, ddt{};
  std::array<double, 3> dvt{};
  for (size_t j = 0; j < dark.size(); ++j) {
    const double d = dark[j];
    // render() leaves samples beyond a bar's reach at exactly 0, and these add nothing to the sums
    // with darkness.
    if (d == 0.0 || !shown_[lo + j])
      continue;
    const double t = t_of(lo + j), v = values_[lo + j];
    double power = 1;
    for (size_t k = 0; k < 5; ++k) {
      dt[k] += d * power;
      ddt[k] += d * d * power;
      if (k < 3)
        dvt[k] += d * v * power;
      power *= t;
    }
  }
  const size_t hi = lo + dark.size();
  const auto sum = [&](const std::vector<double> &running) { return running[hi] - running[lo]; };
  std::array<std::array<double, kLightTerms>, kLightTerms> a{};
  Light b{};
  // Each 3×3 block depends only on r + c, so five sums fill it: row 1, column 2 is t·t², the sum
  // of t³. The blocks are paper by paper, paper by dark (mirrored) and dark by dark.
  for (size_t r = 0; r < 3; ++r) {
    for (size_t c = 0; c < 3; ++c) {
      a[r][c] = sum(t_powers_[r + c]);
      a[r][c + 3] = a[c + 3][r] = dt[r + c];
      a[r + 3][c + 3] = ddt[r + c];
    }
    b[r] = sum(value_t_powers_[r]);
    b[r + 3] = dvt[r];
  }
  // The matrix is singular when, for example, no bar falls on a shown sample. The error below
  // reads a and b again, so they must still hold the unsolved system here.
  if (!solve_linear(a, b, light))
    return std::numeric_limits<double>::infinity();
  // Σ(model − v)² = Σv² − 2·x·b + x·A·x for the least-squares x.
  double sse = sum(value_squares_);
  for (size_t r = 0; r < kLightTerms; ++r) {
    double row = 0;
    for (size_t c = 0; c < kLightTerms; ++c)
      row += a[r][c] * light[c];
    sse += light[r] * (row - 2 * b[r]);
  }
  // Rounding can take the error of a nearly perfect fit slightly below zero.
  return std::max(sse, 0.0);
}

// Sums sample by sample because the lighting is given: the shortcut in fit_light() holds only for
// the lighting solved there.
double FitLine::squared_error(const std::vector<double> &dark, size_t lo,
                              const Light &light) const {
  double sse = 0;
  for (size_t j = 0; j < dark.size(); ++j) {
    if (!shown_[lo + j])
      continue;
    const double e = lit(light, t_of(lo + j), dark[j]) - values_[lo + j];
    sse += e * e;
  }
  return sse;
}

bool within_bounds(const Shape &s, const FitLine &line) {
  // Written as a negated conjunction so that a NaN in any of these fields is rejected too.
  if (!(s.width > 0.5 * line.hinted_width() && s.width < 1.5 * line.hinted_width() &&
        std::abs(s.bend) <= kMaxBend && std::abs(s.wave) <= kMaxWave && s.blur >= kMinBlur &&
        s.blur <= kMaxBlur && std::abs(s.spread) <= kMaxSpread))
    return false;
  const double module = s.width / kModules;
  double last = -std::numeric_limits<double>::infinity();
  for (int j = 0; j <= kWarpKnots; ++j) {
    if (std::abs(s.warp[static_cast<size_t>(j)]) > kMaxWarp * module)
      return false;
    // Each stretch between two places keeps at least half its modules' width.
    const double here = sample_at(s, static_cast<double>(j) * kModules / kWarpKnots);
    // With width 380 a module is 4 samples and a stretch 11.875 modules, so each knot must lie at
    // least 23.75 samples after the last. This also keeps the knots in order.
    if (here < last + 0.5 * module * kModules / kWarpKnots)
      return false;
    last = here;
  }
  return true;
}

Fitted evaluate(const FitLine &line, const std::vector<Bar> &bars, const Shape &s) {
  Fitted f;
  f.shape = s;
  if (!within_bounds(s, line))
    return f;
  const auto [lo, hi] = line.window(s, kQuietModules);
  if (hi <= lo)
    return f;
  std::vector<double> dark(hi - lo, 0.0);
  render(s, bars, lo, dark);
  f.lo = lo;
  f.count = hi - lo;
  f.shown = line.shown_count(lo, f.count);
  // The window is already set here, but the error is still infinite, so found() stays false.
  if (f.shown < kShortestWindow)
    return f;
  f.sse = line.fit_light(dark, lo, f.light);
  return f;
}

} // namespace velunor::scan
