#include "scan/read/bar_fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "scan/core/sampling.h"
#include "scan/read/ean13_symbol.h"
#include "scan/read/edge_decode.h"

namespace velunor::scan {

namespace {

constexpr int kModules = 95;
constexpr int kDigits = 13;
// Profile samples per module, and how far beyond the hinted ends the profile reaches (a share of
// the hinted length: the second reader's points give the ends only roughly).
constexpr double kSamplesPerModule = 4.0;
constexpr double kReachBeyond = 0.25;
// Bands across the bars, over the middle of their height, each the mean of a few lines; a band is
// aligned to the middle one within a shift (modules) and a scale, and kept when it then
// correlates with it at least this well.
constexpr int kBands = 7, kLinesPerBand = 3;
constexpr double kAcrossFrom = 0.15, kAcrossTo = 0.85;
constexpr double kBandShift = 3.0, kBandShiftStep = 0.25;
constexpr double kBandScale = 0.06, kBandScaleStep = 0.01;
constexpr double kBandSimilar = 0.5;
// The fit covers the code and this many modules of quiet zone on either side.
constexpr double kQuietModules = 6.0;
// A code narrower than this many pixels is not judged.
constexpr double kSmallestCode = 40.0;
// The coarse search for the code's ends: start offsets (modules) and widths (share of the hint).
constexpr double kStartSearch = 8.0, kStartStep = 1.0;
constexpr double kWidthSearch = 0.16, kWidthStep = 0.04;
constexpr double kCoarseBend = 0.25;
// Bounds of the fitted shape: module width change along the code, blur (modules), ink spread
// (modules of growth per bar; negative thins the bars).
constexpr double kMaxBend = 0.4, kMaxWave = 0.3;
constexpr double kMinBlur = 0.08, kMaxBlur = 1.5;
constexpr double kMaxSpread = 0.8;
// Places along the code where the fit may shift the pattern locally, and by how much at most
// (modules).
constexpr int kKnots = 8;
constexpr double kMaxWarp = 16.0;
constexpr int kWarpSweeps = 3;
// The shifts tried for each stretch between two places (modules), and what a change of one
// module from one stretch to the next costs against the stretches' unexplained shares.
constexpr double kStretchSearch = 10.0, kStretchStep = 0.25;
constexpr double kDriftCost = 0.01;
// The opinion: how much of the profile the fit must explain, and the margin that decides.
constexpr double kWellExplained = 0.6;
constexpr double kFullyExplained = 0.94;
// The other way along the profile is fitted too when its placement is at most this much worse.
constexpr double kOtherWay = 1.5;
constexpr double kClearMargin = 0.10;
// A read that explains the profile fully is confirmed when no rival does better.
constexpr double kWinningMargin = 0.0;
// A rival that differs from the read in at most this many digits can be what was misread.
constexpr size_t kMisreadDigits = 5;
// Shifts (modules) of a digit tried when looking for the rival.
constexpr std::array<double, 5> kDigitShifts = {-0.6, -0.3, 0.0, 0.3, 0.6};
// How many of the best other texts are fitted in full as rivals.
constexpr size_t kRivals = 3;

enum class Set { L, G, R };

uint8_t digit_code(int digit, Set set) {
  const uint8_t l = kEan13CodeL[static_cast<size_t>(digit)];
  if (set == Set::L)
    return l;
  const auto r = static_cast<uint8_t>(~l & 0x7f);
  if (set == Set::R)
    return r;
  uint8_t g = 0;
  for (int b = 0; b < 7; ++b)
    if (r & (1 << b))
      g |= static_cast<uint8_t>(1 << (6 - b));
  return g;
}

// First module of coded digit k (1..12).
int digit_start(int k) { return k <= 6 ? 3 + 7 * (k - 1) : 50 + 7 * (k - 7); }

Set digit_set(int first, int k) {
  if (k > 6)
    return Set::R;
  return (kEan13Parity[static_cast<size_t>(first)] >> (6 - k)) & 1 ? Set::G : Set::L;
}

using Modules = std::array<bool, kModules>;

void put_digit(Modules &m, int k, uint8_t code) {
  for (int b = 0; b < 7; ++b)
    m[static_cast<size_t>(digit_start(k) + b)] = (code >> (6 - b)) & 1;
}

Modules modules_of(std::string_view text) {
  Modules m{};
  for (int i : {0, 2, 46, 48, 92, 94})
    m[static_cast<size_t>(i)] = true;
  const int first = text[0] - '0';
  for (int k = 1; k < kDigits; ++k)
    put_digit(m, k, digit_code(text[static_cast<size_t>(k)] - '0', digit_set(first, k)));
  return m;
}

// A bar as the module interval it covers.
struct Bar {
  double from, to;
};

// The bars of a module pattern, mirrored when the code runs backwards along the profile.
std::vector<Bar> bars_of(const Modules &m, bool backwards) {
  std::vector<Bar> out;
  for (int i = 0; i < kModules;) {
    if (!m[static_cast<size_t>(i)]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < kModules && m[static_cast<size_t>(j)])
      ++j;
    out.push_back(backwards ? Bar{double(kModules - j), double(kModules - i)}
                            : Bar{double(i), double(j)});
    i = j;
  }
  return out;
}

// Where the code lies along the profile and how it is printed.
struct Shape {
  double start = 0; // profile sample of module 0
  double width = 0; // samples from module 0 to module 95
  double bend = 0;  // quadratic change of the module width along the code
  double wave = 0;  // cubic change
  double blur = 0.5;
  double spread = 0;
  // Local shifts (samples) at evenly spaced places along the code, linearly between them: a
  // crumpled or bent pack changes the module width more than smoothly.
  std::array<double, kKnots + 1> warp{};
};

// Profile sample of module position m.
double sample_at(const Shape &s, double m) {
  const double u = m / kModules;
  const double k = std::clamp(u, 0.0, 1.0) * kKnots;
  const auto j = std::min(static_cast<size_t>(k), static_cast<size_t>(kKnots - 1));
  const double f = k - static_cast<double>(j);
  const double local = s.warp[j] * (1 - f) + s.warp[j + 1] * f;
  return s.start + local +
         s.width * (u + s.bend * u * (u - 1) + s.wave * u * (u - 1) * (2 * u - 1));
}

// The standard normal distribution function, from a table (the fit evaluates it millions of
// times).
double normal_cdf(double z) {
  constexpr int kSteps = 4096;
  constexpr double kReach = 6.0;
  static const std::array<double, kSteps + 1> table = [] {
    std::array<double, kSteps + 1> t{};
    for (int i = 0; i <= kSteps; ++i)
      t[static_cast<size_t>(i)] = 0.5 * std::erfc(-(-kReach + 2 * kReach * i / kSteps) * M_SQRT1_2);
    return t;
  }();
  if (z <= -kReach)
    return 0.0;
  if (z >= kReach)
    return 1.0;
  const double x = (z + kReach) * (kSteps / (2 * kReach));
  const auto i = static_cast<size_t>(x);
  const double f = x - static_cast<double>(i);
  return table[i] + f * (table[std::min<size_t>(i + 1, kSteps)] - table[i]);
}

// Adds the darkness of `bars` under `shape` to `dark`, whose first entry is profile sample `lo`.
void render(const Shape &shape, const std::vector<Bar> &bars, size_t lo,
            std::vector<double> &dark) {
  const double sigma = shape.blur * shape.width / kModules;
  const double reach = 4.0 * sigma;
  const auto hi = static_cast<double>(lo + dark.size());
  for (const Bar &bar : bars) {
    const double a = sample_at(shape, bar.from - shape.spread / 2);
    const double b = sample_at(shape, bar.to + shape.spread / 2);
    const auto i0 = static_cast<long>(std::max(std::floor(a - reach), static_cast<double>(lo)));
    const auto i1 = static_cast<long>(std::min(std::ceil(b + reach), hi - 1));
    for (long i = i0; i <= i1; ++i) {
      const double x = static_cast<double>(i);
      dark[static_cast<size_t>(i) - lo] +=
          normal_cdf((x - a) / sigma) - normal_cdf((x - b) / sigma);
    }
  }
}

// Lighting along the code: paper c0 + c1·t + c2·t², bars darker by c3 + c4·t + c5·t² (t along
// the profile). A pack under a lamp is lit unevenly, and a curved one more so.
constexpr size_t kLightTerms = 6;
using Light = std::array<double, kLightTerms>;

std::array<double, kLightTerms> light_terms(double t, double dark) {
  return {1.0, t, t * t, dark, t * dark, t * t * dark};
}

double lit(const Light &light, double t, double dark) {
  const auto f = light_terms(t, dark);
  double v = 0;
  for (size_t k = 0; k < kLightTerms; ++k)
    v += light[k] * f[k];
  return v;
}

// Solves the system a·x = b by elimination with pivoting; false when it is singular.
bool solve(std::array<std::array<double, kLightTerms>, kLightTerms> a, Light b, Light &x) {
  constexpr size_t n = kLightTerms;
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) > std::abs(a[pivot][c]))
        pivot = r;
    if (std::abs(a[pivot][c]) < 1e-12)
      return false;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    for (size_t r = c + 1; r < n; ++r) {
      const double f = a[r][c] / a[c][c];
      for (size_t k = c; k < n; ++k)
        a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  for (size_t c = n; c-- > 0;) {
    double v = b[c];
    for (size_t k = c + 1; k < n; ++k)
      v -= a[c][k] * x[k];
    x[c] = v / a[c][c];
  }
  return true;
}

class Profile {
public:
  std::vector<double> values;
  double hinted_start = 0, hinted_width = 0; // in samples
  int bands = 1;                             // bands of the bars averaged
  std::vector<std::vector<double>> lines;    // the bands as sampled, before they are aligned

  // The fit's window for a shape: the code and its quiet zones, clipped to the profile.
  std::pair<size_t, size_t> window(const Shape &s) const {
    const double a = std::max(0.0, std::floor(sample_at(s, -kQuietModules)));
    const double b = std::min(static_cast<double>(values.size()),
                              std::ceil(sample_at(s, kModules + kQuietModules)) + 1);
    if (b <= a + 8)
      return {0, 0};
    return {static_cast<size_t>(a), static_cast<size_t>(b)};
  }

  // Sum of the squared deviations from their mean of `count` samples from `lo`.
  double variation(size_t lo, size_t count) const {
    double mean = 0, sum = 0;
    for (size_t i = lo; i < lo + count; ++i)
      mean += values[i];
    mean /= static_cast<double>(count);
    for (size_t i = lo; i < lo + count; ++i)
      sum += (values[i] - mean) * (values[i] - mean);
    return sum;
  }

  double t_of(size_t i) const {
    return (static_cast<double>(i) - static_cast<double>(values.size()) / 2) /
           static_cast<double>(values.size());
  }

  // Best lighting for the darkness over [lo, lo + dark.size()); the sum of squared errors.
  double fit_light(const std::vector<double> &dark, size_t lo, Light &light) const {
    // The normal equations of the six lighting terms. The sums over the paper terms alone come
    // from running sums; only those with the darkness are summed here.
    std::array<double, 5> dt{}, ddt{};
    std::array<double, 3> dvt{};
    for (size_t j = 0; j < dark.size(); ++j) {
      const double d = dark[j];
      if (d == 0.0)
        continue;
      const double t = t_of(lo + j), v = values[lo + j];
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
    for (size_t r = 0; r < 3; ++r) {
      for (size_t c = 0; c < 3; ++c) {
        a[r][c] = sum(t_powers[r + c]);
        a[r][c + 3] = a[c + 3][r] = dt[r + c];
        a[r + 3][c + 3] = ddt[r + c];
      }
      b[r] = sum(value_t_powers[r]);
      b[r + 3] = dvt[r];
    }
    if (!solve(a, b, light))
      return std::numeric_limits<double>::infinity();
    // Σ(model − v)² = Σv² − 2·x·b + x·A·x for the least-squares x.
    double sse = sum(value_squares);
    for (size_t r = 0; r < kLightTerms; ++r) {
      double row = 0;
      for (size_t c = 0; c < kLightTerms; ++c)
        row += a[r][c] * light[c];
      sse += light[r] * (row - 2 * b[r]);
    }
    return std::max(sse, 0.0);
  }

  // Running sums over the profile: of t⁰…t⁴, of v·t⁰…v·t², of v² (entry i: the first i samples).
  void prepare() {
    const size_t n = values.size();
    for (auto &r : t_powers)
      r.assign(n + 1, 0.0);
    for (auto &r : value_t_powers)
      r.assign(n + 1, 0.0);
    value_squares.assign(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
      const double t = t_of(i), v = values[i];
      double power = 1;
      for (size_t k = 0; k < 5; ++k) {
        t_powers[k][i + 1] = t_powers[k][i] + power;
        if (k < 3)
          value_t_powers[k][i + 1] = value_t_powers[k][i] + v * power;
        power *= t;
      }
      value_squares[i + 1] = value_squares[i] + v * v;
    }
  }

  std::array<std::vector<double>, 5> t_powers;
  std::array<std::vector<double>, 3> value_t_powers;
  std::vector<double> value_squares;

  double squared_error(const std::vector<double> &dark, size_t lo, const Light &light) const {
    double sse = 0;
    for (size_t j = 0; j < dark.size(); ++j) {
      const double e = lit(light, t_of(lo + j), dark[j]) - values[lo + j];
      sse += e * e;
    }
    return sse;
  }
};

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

// The grey profile across the code, from kReachBeyond before the hinted start to as far after
// its end, kSamplesPerModule samples per hinted module. The bars are read in bands across their
// height; a bent or tilted pack shifts and stretches the code from band to band, so each band is
// aligned to the middle one (shift and scale about the code's middle) before they are averaged.
std::optional<Profile> profile_of(const GrayImage &grey, const SymbolQuad &q) {
  const PointF along = q[1] - q[0];
  const double length = std::hypot(along.x, along.y);
  if (length < kSmallestCode || grey.empty())
    return std::nullopt;
  const double step = length / (kModules * kSamplesPerModule);
  const double before = kReachBeyond * length;
  const auto count = static_cast<size_t>((length + 2 * before) / step);
  const double ux = along.x / length, uy = along.y / length;
  const PointF rise = q[3] - q[0];
  std::vector<std::vector<double>> bands(kBands, std::vector<double>(count));
  size_t outside = 0;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) * step - before;
    for (int band = 0; band < kBands; ++band) {
      double sum = 0;
      int taken = 0;
      for (int k = 0; k < kLinesPerBand; ++k) {
        const double v = kAcrossFrom + (kAcrossTo - kAcrossFrom) *
                                           (band * kLinesPerBand + k + 0.5) /
                                           (kBands * kLinesPerBand);
        double value = 0;
        if (sample_bilinear<double>(grey, q[0].x + ux * t + rise.x * v,
                                    q[0].y + uy * t + rise.y * v, value))
          sum += value, ++taken;
      }
      auto &out = bands[static_cast<size_t>(band)];
      if (taken == 0) {
        outside += band == kBands / 2;
        out[i] = i > 0 ? out[i - 1] : 255.0;
      } else {
        out[i] = sum / taken;
      }
    }
  }
  if (outside > count / 4)
    return std::nullopt;

  Profile p;
  p.hinted_start = before / step;
  p.hinted_width = length / step;
  const std::vector<double> &middle = bands[kBands / 2];
  const double centre = p.hinted_start + p.hinted_width / 2;
  // Compared over the hinted code only.
  const auto lo = static_cast<size_t>(p.hinted_start);
  const auto hi = std::min(count, static_cast<size_t>(p.hinted_start + p.hinted_width));
  const std::vector<double> reference(middle.begin() + static_cast<long>(lo),
                                      middle.begin() + static_cast<long>(hi));
  p.values = middle;
  std::vector<double> moved(hi - lo), resampled(count);
  for (size_t band = 0; band < bands.size(); ++band) {
    if (band == kBands / 2)
      continue;
    double best = -2, best_shift = 0, best_scale = 1;
    for (double scale = 1 - kBandScale; scale <= 1 + kBandScale + 1e-9; scale += kBandScaleStep)
      for (double shift = -kBandShift; shift <= kBandShift + 1e-9; shift += kBandShiftStep) {
        const double offset = shift * kSamplesPerModule;
        for (size_t i = lo; i < hi; ++i)
          moved[i - lo] =
              value_at(bands[band], centre + (static_cast<double>(i) - centre) * scale + offset);
        const double c = correlation(reference, moved);
        if (c > best)
          best = c, best_shift = offset, best_scale = scale;
      }
    if (best < kBandSimilar)
      continue; // not the same bars (the digits under the code, a scratch)
    for (size_t i = 0; i < count; ++i)
      p.values[i] += value_at(bands[band],
                              centre + (static_cast<double>(i) - centre) * best_scale + best_shift);
    ++p.bands;
  }
  for (double &v : p.values)
    v /= static_cast<double>(p.bands);
  p.lines = std::move(bands);
  p.prepare();
  return p;
}

struct Fitted {
  Shape shape;
  Light light{};
  double sse = std::numeric_limits<double>::infinity();
  size_t lo = 0, count = 0;
  double mse() const { return count ? sse / static_cast<double>(count) : sse; }
};

bool within_bounds(const Shape &s, const Profile &p) {
  if (!(s.width > 0.5 * p.hinted_width && s.width < 1.5 * p.hinted_width &&
        std::abs(s.bend) <= kMaxBend && std::abs(s.wave) <= kMaxWave && s.blur >= kMinBlur &&
        s.blur <= kMaxBlur && std::abs(s.spread) <= kMaxSpread))
    return false;
  const double module = s.width / kModules;
  double last = -std::numeric_limits<double>::infinity();
  for (int j = 0; j <= kKnots; ++j) {
    if (std::abs(s.warp[static_cast<size_t>(j)]) > kMaxWarp * module)
      return false;
    // Each stretch between two places keeps at least half its modules' width.
    const double here = sample_at(s, static_cast<double>(j) * kModules / kKnots);
    if (here < last + 0.5 * module * kModules / kKnots)
      return false;
    last = here;
  }
  return true;
}

Fitted evaluate(const Profile &p, const std::vector<Bar> &bars, const Shape &s) {
  Fitted f;
  f.shape = s;
  if (!within_bounds(s, p))
    return f;
  const auto [lo, hi] = p.window(s);
  if (hi <= lo)
    return f;
  std::vector<double> dark(hi - lo, 0.0);
  render(s, bars, lo, dark);
  f.lo = lo;
  f.count = hi - lo;
  f.sse = p.fit_light(dark, lo, f.light);
  return f;
}

// Each stretch of the code between two places, matched alone: the stretch's own pattern shifted
// over a range, with lighting of its own. The shifts of all stretches are chosen together, each
// change from one stretch to the next costing a little (a bent pack drifts, it does not jump), by
// dynamic programming over the grid of shifts. Finds the way along a code whose module width
// drifts by more than a local search can follow.
Fitted place_stretches(const Profile &p, const std::vector<Bar> &bars, const Fitted &from) {
  const double module = from.shape.width / kModules;
  constexpr int kShifts = static_cast<int>(2 * kStretchSearch / kStretchStep) + 1;
  std::array<std::array<double, kShifts>, kKnots> error{};
  for (int stretch = 0; stretch < kKnots; ++stretch)
    for (int k = 0; k < kShifts; ++k) {
      Shape s = from.shape;
      const double shift = (-kStretchSearch + k * kStretchStep) * module;
      for (double &w : s.warp)
        w += shift;
      const double a = std::max(0.0, std::floor(sample_at(s, stretch * kModules / double(kKnots))));
      const double b = std::min(static_cast<double>(p.values.size()),
                                std::ceil(sample_at(s, (stretch + 1) * kModules / double(kKnots))));
      double e = 1.0;
      if (b > a + 8) {
        const auto lo = static_cast<size_t>(a);
        std::vector<double> dark(static_cast<size_t>(b - a), 0.0);
        render(s, bars, lo, dark);
        Light light{};
        const double total = p.variation(lo, dark.size());
        if (total > 0)
          e = std::min(1.0, p.fit_light(dark, lo, light) / total);
      }
      error[static_cast<size_t>(stretch)][static_cast<size_t>(k)] = e;
    }
  // Least total error plus the cost of the changes, stretch by stretch.
  std::array<std::array<double, kShifts>, kKnots> total{};
  std::array<std::array<int, kShifts>, kKnots> came{};
  total[0] = error[0];
  for (size_t stretch = 1; stretch < kKnots; ++stretch)
    for (int k = 0; k < kShifts; ++k) {
      double least = std::numeric_limits<double>::infinity();
      for (int j = 0; j < kShifts; ++j) {
        const double change = (k - j) * kStretchStep;
        const double v = total[stretch - 1][static_cast<size_t>(j)] + kDriftCost * change * change;
        if (v < least)
          least = v, came[stretch][static_cast<size_t>(k)] = j;
      }
      total[stretch][static_cast<size_t>(k)] = least + error[stretch][static_cast<size_t>(k)];
    }
  std::array<int, kKnots> chosen{};
  chosen[kKnots - 1] =
      static_cast<int>(std::min_element(total[kKnots - 1].begin(), total[kKnots - 1].end()) -
                       total[kKnots - 1].begin());
  for (size_t stretch = kKnots - 1; stretch > 0; --stretch)
    chosen[stretch - 1] = came[stretch][static_cast<size_t>(chosen[stretch])];
  // A place between two stretches takes the mean of their shifts; the ends their own.
  Shape s = from.shape;
  const auto shift_of = [&](size_t stretch) {
    return (-kStretchSearch + chosen[stretch] * kStretchStep) * module;
  };
  for (size_t j = 0; j <= kKnots; ++j) {
    const double left = shift_of(j == 0 ? 0 : j - 1), right = shift_of(j == kKnots ? j - 1 : j);
    s.warp[j] += (left + right) / 2;
  }
  const Fitted placed = evaluate(p, bars, s);
  return placed.mse() < from.mse() ? placed : from;
}

// The local shifts, one place at a time, by a pattern search of halving steps.
Fitted unwarp(const Profile &p, const std::vector<Bar> &bars, Fitted best) {
  const double module = best.shape.width / kModules;
  for (int sweep = 0; sweep < kWarpSweeps; ++sweep) {
    const double before = best.mse();
    // Each place with all places after it (the code drifting from there on), then alone.
    for (const bool tail : {true, false})
      for (size_t j = 0; j <= kKnots; ++j)
        for (double step : {1.0, 0.5, 0.25, 0.12})
          for (double sign : {1.0, -1.0}) {
            Shape s = best.shape;
            for (size_t k = j; k <= (tail ? size_t{kKnots} : j); ++k)
              s.warp[k] += sign * step * module;
            const Fitted f = evaluate(p, bars, s);
            if (f.mse() < best.mse()) {
              best = f;
              break;
            }
          }
    if (!(best.mse() < before * (1 - 1e-4)))
      break;
  }
  return best;
}

// Nelder–Mead over the six shape values, minimising the mean squared error.
Fitted refine(const Profile &p, const std::vector<Bar> &bars, const Shape &from, int rounds) {
  constexpr int n = 6;
  using Point = std::array<double, n>;
  std::array<double, kKnots + 1> best_warp = from.warp;
  const auto to_shape = [&](const Point &x) {
    return Shape{x[0], x[1], x[2], x[3], x[4], x[5], best_warp};
  };
  const double module = from.width / kModules;
  const Point steps = {0.5 * module, 1.0 * module, 0.05, 0.03, 0.15, 0.15};
  Fitted best = evaluate(p, bars, from);
  for (int round = 0; round < rounds; ++round) {
    const Shape &s = best.shape;
    std::array<Point, n + 1> simplex;
    std::array<double, n + 1> cost;
    simplex[0] = {s.start, s.width, s.bend, s.wave, s.blur, s.spread};
    for (int i = 0; i < n; ++i) {
      simplex[static_cast<size_t>(i + 1)] = simplex[0];
      simplex[static_cast<size_t>(i + 1)][static_cast<size_t>(i)] += steps[static_cast<size_t>(i)];
    }
    const auto cost_of = [&](const Point &x) { return evaluate(p, bars, to_shape(x)).mse(); };
    for (size_t i = 0; i <= n; ++i)
      cost[i] = cost_of(simplex[i]);
    for (int iteration = 0; iteration < 120; ++iteration) {
      std::array<size_t, n + 1> order;
      for (size_t i = 0; i <= n; ++i)
        order[i] = i;
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost[a] < cost[b]; });
      const size_t worst = order[n], second = order[n - 1], first = order[0];
      if (std::isfinite(cost[worst]) && cost[worst] - cost[first] <= 1e-7 * (1 + cost[first]))
        break;
      Point centre{};
      for (size_t i = 0; i <= n; ++i)
        if (i != worst)
          for (size_t k = 0; k < n; ++k)
            centre[k] += simplex[i][k] / n;
      const auto along = [&](double f) {
        Point x;
        for (size_t k = 0; k < n; ++k)
          x[k] = centre[k] + f * (simplex[worst][k] - centre[k]);
        return x;
      };
      const Point reflected = along(-1.0);
      const double r = cost_of(reflected);
      if (r < cost[first]) {
        const Point expanded = along(-2.0);
        const double e = cost_of(expanded);
        if (e < r)
          simplex[worst] = expanded, cost[worst] = e;
        else
          simplex[worst] = reflected, cost[worst] = r;
      } else if (r < cost[second]) {
        simplex[worst] = reflected, cost[worst] = r;
      } else {
        const Point contracted = r < cost[worst] ? along(-0.5) : along(0.5);
        const double c = cost_of(contracted);
        if (c < std::min(r, cost[worst])) {
          simplex[worst] = contracted, cost[worst] = c;
        } else {
          for (size_t i = 0; i <= n; ++i)
            if (i != first) {
              for (size_t k = 0; k < n; ++k)
                simplex[i][k] = simplex[first][k] + 0.5 * (simplex[i][k] - simplex[first][k]);
              cost[i] = cost_of(simplex[i]);
            }
        }
      }
    }
    const size_t top =
        static_cast<size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    Fitted candidate = evaluate(p, bars, to_shape(simplex[top]));
    candidate = unwarp(p, bars, candidate);
    if (!(candidate.mse() < best.mse()))
      break;
    best = candidate;
    best_warp = best.shape.warp;
  }
  return best;
}

// The best place and width of the pattern near the hint, with a fixed moderate blur.
Fitted coarse_place(const Profile &p, const std::vector<Bar> &bars) {
  Fitted best;
  const double module = p.hinted_width / kModules;
  const auto search = [&](double start, double width, double starts, double start_step,
                          double widths, double width_step, std::initializer_list<double> bends) {
    Fitted found = best;
    for (double bend : bends)
      for (double w = -widths; w <= widths + 1e-9; w += width_step)
        for (double d = -starts; d <= starts + 1e-9; d += start_step) {
          Shape s;
          s.start = start + d * module;
          s.width = width * (1 + w);
          s.bend = bend;
          s.blur = 0.4;
          const Fitted f = evaluate(p, bars, s);
          if (f.mse() < found.mse())
            found = f;
        }
    best = found;
  };
  // A code seen in perspective has its modules grow from one end to the other.
  search(p.hinted_start, p.hinted_width, kStartSearch, kStartStep, kWidthSearch, kWidthStep,
         {-kCoarseBend, 0.0, kCoarseBend});
  if (std::isfinite(best.sse))
    search(best.shape.start, best.shape.width, kStartStep, kStartStep / 4, kWidthStep,
           kWidthStep / 4, {best.shape.bend});
  return best;
}

// Squared error of the profile over module window [from, to) of a fitted code, with the darkness
// `dark` (over the fit's window).
double window_error(const Profile &p, const Fitted &f, const std::vector<double> &dark, double from,
                    double to, bool backwards) {
  if (backwards)
    std::tie(from, to) = std::pair{kModules - to, kModules - from};
  const double a = std::max(static_cast<double>(f.lo), std::ceil(sample_at(f.shape, from)));
  const double b = std::min(static_cast<double>(f.lo + f.count), std::ceil(sample_at(f.shape, to)));
  double sse = 0;
  for (auto i = static_cast<size_t>(a); static_cast<double>(i) < b; ++i) {
    const double t = p.t_of(i);
    const double d = dark[i - f.lo];
    const double model = lit(f.light, t, d);
    const double e = model - p.values[i];
    sse += e * e;
  }
  return sse;
}

// The valid text other than `text` whose pattern explains the profile best on the read's fitted
// shape and lighting: each coded digit's cost is the error over its seven modules with that
// digit drawn in; the twelve digits and the first (through the parity pattern) are chosen
// together under the check digit by dynamic programming.
std::vector<std::string> best_rivals(const Profile &p, const Fitted &f, std::string_view fitted,
                                     std::string_view text, bool backwards) {
  const Modules read = modules_of(fitted);
  // cost[k][set][digit]
  std::array<std::array<std::array<double, 10>, 3>, kDigits> cost{};
  for (int k = 1; k < kDigits; ++k) {
    // The read's pattern without digit k: its neighbours' blur reaches into k's modules.
    Modules frame = read;
    put_digit(frame, k, 0);
    std::vector<double> base(f.count, 0.0);
    render(f.shape, bars_of(frame, backwards), f.lo, base);
    for (Set set : {Set::L, Set::G, Set::R}) {
      if ((k > 6) != (set == Set::R))
        continue;
      for (int digit = 0; digit < 10; ++digit) {
        Modules alone{};
        put_digit(alone, k, digit_code(digit, set));
        const std::vector<Bar> own = bars_of(alone, backwards);
        // Each digit may sit a little off the fitted shape: the shape was fitted to `fitted`, and
        // must not keep the rival from being found.
        double least = std::numeric_limits<double>::infinity();
        for (double shift : kDigitShifts) {
          std::vector<Bar> moved = own;
          for (Bar &bar : moved)
            bar.from += shift, bar.to += shift;
          std::vector<double> dark = base;
          render(f.shape, moved, f.lo, dark);
          least = std::min(
              least, window_error(p, f, dark, digit_start(k) - 1, digit_start(k) + 8, backwards));
        }
        cost[static_cast<size_t>(k)][static_cast<size_t>(set)][static_cast<size_t>(digit)] = least;
      }
    }
  }
  // table[k][mod][changed]: the kRivals least costs of digits 1..k with that weighted sum mod 10,
  // each with the step it came from.
  struct Step {
    double cost = std::numeric_limits<double>::infinity();
    int digit = -1, from_mod = 0, from_changed = 0, from_rank = 0;
  };
  using Best = std::array<Step, kRivals>;
  const auto keep = [](Best &best, const Step &step) {
    if (!(step.cost < best.back().cost))
      return;
    size_t at = best.size() - 1;
    while (at > 0 && step.cost < best[at - 1].cost) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = step;
  };
  std::vector<std::pair<double, std::string>> found;
  for (int first = 0; first < 10; ++first) {
    std::array<std::array<std::array<Best, 2>, 10>, kDigits> table{};
    const int changed0 = first != text[0] - '0' ? 1 : 0;
    table[0][static_cast<size_t>(first)][static_cast<size_t>(changed0)][0].cost = 0;
    for (int k = 1; k < kDigits; ++k) {
      const Set set = digit_set(first, k);
      const int weight = k % 2 ? 3 : 1;
      for (int mod = 0; mod < 10; ++mod)
        for (int ch = 0; ch < 2; ++ch)
          for (int rank = 0; rank < static_cast<int>(kRivals); ++rank) {
            const Step &from = table[static_cast<size_t>(k - 1)][static_cast<size_t>(mod)]
                                    [static_cast<size_t>(ch)][static_cast<size_t>(rank)];
            if (!std::isfinite(from.cost))
              break;
            for (int digit = 0; digit < 10; ++digit) {
              const int m = (mod + weight * digit) % 10;
              const int c = ch | (digit != text[static_cast<size_t>(k)] - '0' ? 1 : 0);
              keep(table[static_cast<size_t>(k)][static_cast<size_t>(m)][static_cast<size_t>(c)],
                   {from.cost + cost[static_cast<size_t>(k)][static_cast<size_t>(set)]
                                    [static_cast<size_t>(digit)],
                    digit, mod, ch, rank});
            }
          }
    }
    for (int rank = 0; rank < static_cast<int>(kRivals); ++rank) {
      const Step &end = table[kDigits - 1][0][1][static_cast<size_t>(rank)];
      if (!std::isfinite(end.cost))
        break;
      std::string out(kDigits, '0');
      out[0] = static_cast<char>('0' + first);
      int mod = 0, ch = 1, r = rank;
      for (int k = kDigits - 1; k >= 1; --k) {
        const Step &step = table[static_cast<size_t>(k)][static_cast<size_t>(mod)]
                                [static_cast<size_t>(ch)][static_cast<size_t>(r)];
        out[static_cast<size_t>(k)] = static_cast<char>('0' + step.digit);
        mod = step.from_mod, ch = step.from_changed, r = step.from_rank;
      }
      found.emplace_back(end.cost, std::move(out));
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> rivals;
  for (auto &[c, t] : found)
    if (rivals.size() < kRivals && std::find(rivals.begin(), rivals.end(), t) == rivals.end())
      rivals.push_back(std::move(t));
  return rivals;
}

// The fit of a pattern from its placement.
Fitted fit_placed(const Profile &p, const Modules &modules, bool backwards, const Fitted &placed) {
  if (!std::isfinite(placed.sse))
    return placed;
  const std::vector<Bar> pattern = bars_of(modules, backwards);
  Fitted best = refine(p, pattern, placed.shape, 1);
  // Placed again with the blur and ink spread now known.
  return refine(p, pattern, place_stretches(p, pattern, best).shape, 1);
}

// The whole fit of a pattern: placed each way along the profile given in `ways`, the better way
// fitted in full.
Fitted full_fit(const Profile &p, const Modules &modules, std::initializer_list<bool> ways,
                bool &backwards) {
  Fitted best;
  for (const bool b : ways) {
    const std::vector<Bar> pattern = bars_of(modules, b);
    const Fitted placed = place_stretches(p, pattern, coarse_place(p, pattern));
    if (placed.mse() < best.mse())
      best = placed, backwards = b;
  }
  return std::isfinite(best.sse) ? fit_placed(p, modules, backwards, best) : best;
}

} // namespace

std::optional<BarFit> fit_ean13_bars(const GrayImage &picture, const SymbolQuad &bars,
                                     std::string_view text) {
  if (!valid_ean13(text))
    return std::nullopt;
  const std::optional<Profile> profile = profile_of(picture, bars);
  if (!profile)
    return std::nullopt;
  BarFit out;
  out.read = std::string(text);
  // The edges of each band and of the averaged profile, read on their own.
  const auto count_edges = [&](const std::vector<double> &line) {
    for (const std::string &t : decode_ean13_edges(line, kSamplesPerModule))
      ++(t == text ? out.edge_lines_read : out.edge_lines_other);
  };
  for (const std::vector<double> &line : profile->lines)
    count_edges(line);
  count_edges(profile->values);

  const Modules read = modules_of(text);
  // The read fitted each way along the profile: which way the code runs is not known, and a
  // misread may fit better the wrong way round than the true text's rivals do the right way.
  // Both ways are placed; a way whose placement is clearly worse is not fitted further.
  std::array<Fitted, 2> way;
  for (const bool b : {false, true}) {
    const std::vector<Bar> pattern = bars_of(read, b);
    way[b] = place_stretches(*profile, pattern, coarse_place(*profile, pattern));
  }
  const double placed_best = std::min(way[0].mse(), way[1].mse());
  for (const bool b : {false, true})
    way[b] =
        way[b].mse() <= kOtherWay * placed_best ? fit_placed(*profile, read, b, way[b]) : Fitted{};
  const bool backwards = way[1].mse() < way[0].mse();
  const Fitted &best = way[backwards];
  if (!std::isfinite(best.sse) || best.count == 0)
    return out; // the pattern found no place: only the edges speak

  out.error = best.mse();
  const double spread = profile->variation(best.lo, best.count);
  out.explained = spread > 0 ? 1.0 - best.sse / spread : 0.0;
  if (out.explained < kWellExplained)
    return out; // the bars say nothing: no rival is looked for

  // The rivals: the best other texts on the read's fitted shape each way, then on the best
  // rival's own shape. Each gets the same fit as the read (from its own placement, and from the
  // read's shape): a fit that favoured the read would let a misread win.
  Fitted rival_fit;
  bool rival_way = backwards;
  const auto try_rival = [&](const std::string &rival, const Fitted &from, bool b, bool placed) {
    const Modules modules = modules_of(rival);
    Fitted f = refine(*profile, bars_of(modules, b), from.shape, 1);
    if (placed) {
      bool unused = b;
      if (const Fitted g = full_fit(*profile, modules, {b}, unused); g.mse() < f.mse())
        f = g;
    }
    if (f.mse() < rival_fit.mse() || out.rival.empty()) {
      rival_fit = f, out.rival = rival, rival_way = b;
      return true;
    }
    return false;
  };
  for (const bool b : {false, true})
    if (std::isfinite(way[b].sse))
      for (const std::string &rival : best_rivals(*profile, way[b], text, text, b))
        // The first rival found is placed on its own like the read; the others start from the
        // shape they are found on.
        try_rival(rival, way[b], b, out.rival.empty());
  if (out.rival.empty())
    return out;
  // Once more from the best rival's own shape.
  if (std::isfinite(rival_fit.sse)) {
    const Fitted from = rival_fit;
    const std::string first = out.rival;
    for (const std::string &rival : best_rivals(*profile, from, first, text, rival_way))
      if (rival != first && try_rival(rival, from, rival_way, false))
        break;
  }
  out.rival_error = rival_fit.mse();
  out.margin =
      out.error > 0 ? (out.rival_error - out.error) / out.error : (out.rival_error > 0 ? 1.0 : 0.0);
  return out;
}

BarOpinion judge_bars(const BarFit &fit) {
  // A misread differs from the true text in a few digits; a rival that shares few digits with
  // the read means the fit did not find the code.
  size_t differ = 0;
  for (size_t i = 0; i < fit.rival.size() && i < fit.read.size(); ++i)
    differ += fit.rival[i] != fit.read[i];
  const bool fitted = fit.explained >= kWellExplained;
  if (fitted && fit.margin < -kClearMargin && differ <= kMisreadDigits)
    return BarOpinion::Contradicts;
  // A right read explains nearly all of a sharp profile; a text with a digit or two wrong leaves
  // those digits unexplained, however its rivals fare.
  if (fitted && fit.margin > kWinningMargin && fit.explained >= kFullyExplained)
    return BarOpinion::Agrees;
  // A bent or creased code that the fit cannot follow can still read whole along a line. A line
  // that reads another text may have crossed a neighbouring code (the second reader's points can
  // span several on a sheet), so it does not refuse the read; it only keeps the lines from
  // confirming it.
  if (fit.edge_lines_read > 0 && fit.edge_lines_other == 0)
    return BarOpinion::Agrees;
  return BarOpinion::Nothing;
}

} // namespace velunor::scan
