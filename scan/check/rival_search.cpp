#include "scan/check/rival_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace velunor::scan {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Shifts (modules) of a digit's code tried at its place.
constexpr std::array<double, 5> kDigitShifts = {-0.6, -0.3, 0.0, 0.3, 0.6};

// A stretch of a fitted code, modules [from, to), as the samples of the line it covers with the
// fitted light: the line's value there is paper(t) + ink(t)·darkness, so a darkness drawn over
// the stretch gives its squared error at once.
class Stretch {
public:
  Stretch(const FitLine &line, const Fitted &fit, double from, double to, bool backwards) {
    if (backwards)
      std::tie(from, to) = std::pair{kEan13Modules - to, kEan13Modules - from};
    const double a = std::max(static_cast<double>(fit.lo), std::ceil(sample_at(fit.shape, from)));
    const double b =
        std::min(static_cast<double>(fit.lo + fit.count), std::ceil(sample_at(fit.shape, to)));
    lo_ = static_cast<size_t>(std::max(a, 0.0));
    const Light &l = fit.light;
    for (size_t i = lo_; static_cast<double>(i) < b; ++i) {
      const double t = line.t_of(i);
      const bool shown = line.shown(i);
      paper_.push_back(shown ? l[0] + l[1] * t + l[2] * t * t - line.value(i) : 0.0);
      ink_.push_back(shown ? l[3] + l[4] * t + l[5] * t * t : 0.0);
    }
  }
  // The darkness of `bars` on the fitted shape over the stretch.
  std::vector<double> drawn(const Shape &shape, const std::vector<Bar> &bars) const {
    std::vector<double> dark(paper_.size(), 0.0);
    render(shape, bars, lo_, dark);
    return dark;
  }
  // The squared error of the stretch with the darkness a + b (+ c).
  double error(const std::vector<double> &a, const std::vector<double> &b,
               const std::vector<double> *c = nullptr) const {
    double sse = 0;
    for (size_t i = 0; i < paper_.size(); ++i) {
      const double e = paper_[i] + ink_[i] * (a[i] + b[i] + (c ? (*c)[i] : 0.0));
      sse += e * e;
    }
    return sse;
  }

private:
  size_t lo_ = 0;
  std::vector<double> paper_, ink_; // the paper less the line's value, and the ink's darkening
};

// The bars of `code` as coded digit k, shifted by `shift` modules.
std::vector<Bar> digit_bars(int k, uint8_t code, double shift, bool backwards) {
  Modules alone{};
  put_digit(alone, k, code);
  std::vector<Bar> bars = bars_of(alone, backwards);
  for (Bar &bar : bars)
    bar.from += shift, bar.to += shift;
  return bars;
}

// The codes that can stand at coded digit k: L and G on the left, R on the right.
std::vector<std::pair<DigitSet, int>> codes_at(int k) {
  std::vector<std::pair<DigitSet, int>> codes;
  for (DigitSet set : {DigitSet::L, DigitSet::G, DigitSet::R})
    if ((k > 6) == (set == DigitSet::R))
      for (int digit = 0; digit < 10; ++digit)
        codes.emplace_back(set, digit);
  return codes;
}

// The darkness of each code that can stand at coded digit k, at each shift, over `stretch`.
std::vector<std::vector<std::vector<double>>>
drawn_codes(const Stretch &stretch, const Shape &shape, int k, bool backwards) {
  const auto codes = codes_at(k);
  std::vector<std::vector<std::vector<double>>> out(codes.size());
  for (size_t c = 0; c < codes.size(); ++c)
    for (double shift : kDigitShifts)
      out[c].push_back(stretch.drawn(
          shape, digit_bars(k, digit_code(codes[c].second, codes[c].first), shift, backwards)));
  return out;
}

} // namespace

DigitCosts digit_costs(const FitLine &line, const Fitted &fit, std::string_view fitted_text,
                       bool backwards) {
  DigitCosts cost;
  for (auto &place : cost)
    for (auto &set : place)
      set.fill(kInfinity);
  const Modules read = modules_of(fitted_text);
  for (int k = 1; k < kEan13Digits; ++k) {
    const Stretch stretch(line, fit, digit_start(k) - 1, digit_start(k) + kDigitModules + 1,
                          backwards);
    // The read's pattern without digit k: its neighbours' blur reaches into k's modules.
    Modules frame = read;
    put_digit(frame, k, 0);
    const std::vector<double> base = stretch.drawn(fit.shape, bars_of(frame, backwards));
    // Each digit may sit a little off the fitted shape: the shape was fitted to the fitted text,
    // which must not keep another code from explaining the place.
    const auto codes = codes_at(k);
    const auto drawn = drawn_codes(stretch, fit.shape, k, backwards);
    for (size_t c = 0; c < codes.size(); ++c) {
      double least = kInfinity;
      for (const std::vector<double> &d : drawn[c])
        least = std::min(least, stretch.error(base, d));
      cost[static_cast<size_t>(k)][static_cast<size_t>(codes[c].first)]
          [static_cast<size_t>(codes[c].second)] = least;
    }
  }
  return cost;
}

DigitMargin digit_margin(const DigitCosts &costs, std::string_view text) {
  DigitMargin out{kInfinity, 0};
  const int first = text[0] - '0';
  for (int k = 1; k < kEan13Digits; ++k) {
    const auto &place = costs[static_cast<size_t>(k)];
    const auto own_set = static_cast<size_t>(digit_set(first, k));
    const auto own_digit = static_cast<size_t>(text[static_cast<size_t>(k)] - '0');
    double other = kInfinity;
    for (size_t set = 0; set < 3; ++set)
      for (size_t digit = 0; digit < 10; ++digit)
        if (set != own_set || digit != own_digit)
          other = std::min(other, place[set][digit]);
    const double margin = other - place[own_set][own_digit];
    if (margin < out.least)
      out = {margin, k};
  }
  return out;
}

PairMargins pair_margins(const FitLine &line, const Fitted &fit, std::string_view text,
                         bool backwards) {
  PairMargins out{};
  const int first = text[0] - '0';
  const Modules read = modules_of(text);
  for (int k = 1; k + 1 < kEan13Digits; ++k) {
    const Stretch stretch(line, fit, digit_start(k) - 1, digit_start(k + 1) + kDigitModules + 1,
                          backwards);
    Modules frame = read;
    put_digit(frame, k, 0);
    put_digit(frame, k + 1, 0);
    const std::vector<double> base = stretch.drawn(fit.shape, bars_of(frame, backwards));
    const auto codes_a = codes_at(k), codes_b = codes_at(k + 1);
    const std::pair own_a{digit_set(first, k), text[static_cast<size_t>(k)] - '0'};
    const std::pair own_b{digit_set(first, k + 1), text[static_cast<size_t>(k + 1)] - '0'};
    // Each code drawn once at each shift; a pair moves as one.
    const auto drawn_a = drawn_codes(stretch, fit.shape, k, backwards);
    const auto drawn_b = drawn_codes(stretch, fit.shape, k + 1, backwards);
    double own = kInfinity, other = kInfinity;
    for (size_t a = 0; a < codes_a.size(); ++a)
      for (size_t b = 0; b < codes_b.size(); ++b) {
        double least = kInfinity;
        for (size_t s = 0; s < kDigitShifts.size(); ++s)
          least = std::min(least, stretch.error(base, drawn_a[a][s], &drawn_b[b][s]));
        if (codes_a[a] == own_a && codes_b[b] == own_b)
          own = least;
        else
          other = std::min(other, least);
      }
    out[static_cast<size_t>(k)] = other - own;
  }
  return out;
}

std::vector<std::string> best_rivals(const DigitCosts &cost, std::string_view text) {
  // table[k][mod][changed]: the kRivals least costs of digits 1..k with that weighted sum mod 10,
  // each with the step it came from.
  struct Step {
    double cost = kInfinity;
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
    std::array<std::array<std::array<Best, 2>, 10>, kEan13Digits> table{};
    const int changed0 = first != text[0] - '0' ? 1 : 0;
    table[0][static_cast<size_t>(first)][static_cast<size_t>(changed0)][0].cost = 0;
    for (int k = 1; k < kEan13Digits; ++k) {
      const DigitSet set = digit_set(first, k);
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
      const Step &end = table[kEan13Digits - 1][0][1][static_cast<size_t>(rank)];
      if (!std::isfinite(end.cost))
        break;
      std::string out(kEan13Digits, '0');
      out[0] = static_cast<char>('0' + first);
      int mod = 0, ch = 1, r = rank;
      for (int k = kEan13Digits - 1; k >= 1; --k) {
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

} // namespace velunor::scan
