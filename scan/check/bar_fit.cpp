#include "scan/check/bar_fit.h"

#include "scan/check/bar_judgement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "scan/check/bar_model.h"
#include "scan/check/bar_profile.h"
#include "scan/check/ean13_symbol.h"
#include "scan/check/edge_decode.h"
#include "scan/check/rival_search.h"
#include "scan/core/solvers.h"

namespace velunor::scan {

namespace {

// The coarse search for the code's ends: start offsets (modules) and widths (share of the hint).
constexpr double kStartSearch = 8.0, kStartStep = 1.0;
constexpr double kWidthSearch = 0.16, kWidthStep = 0.04;
constexpr double kCoarseBend = 0.25;
// Rounds of local shifts at each refinement, and of the simplex's steps.
constexpr int kWarpSweeps = 3;
constexpr int kSimplexSteps = 120;
// The shifts tried for each stretch between two places (modules), and what a change of one
// module from one stretch to the next costs against the stretches' unexplained shares.
constexpr double kStretchSearch = 10.0, kStretchStep = 0.25;
constexpr double kDriftCost = 0.01;
// The other way along the profile is fitted too when its placement is at most this much worse.
constexpr double kOtherWay = 1.5;

// The best place and width of the pattern near the hint, with a fixed moderate blur.
Fitted coarse_place(const FitLine &p, const std::vector<Bar> &bars) {
  Fitted best;
  const double module = p.hinted_width() / kEan13Modules;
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
  search(p.hinted_start(), p.hinted_width(), kStartSearch, kStartStep, kWidthSearch, kWidthStep,
         {-kCoarseBend, 0.0, kCoarseBend});
  if (std::isfinite(best.sse))
    search(best.shape.start, best.shape.width, kStartStep, kStartStep / 4, kWidthStep,
           kWidthStep / 4, {best.shape.bend});
  return best;
}

// Each stretch of the code between two places, matched alone: the stretch's own pattern shifted
// over a range, with lighting of its own. The shifts of all stretches are chosen together, each
// change from one stretch to the next costing a little (a bent pack drifts, it does not jump), by
// dynamic programming over the grid of shifts. Finds the way along a code whose module width
// drifts by more than a local search can follow.
Fitted place_stretches(const FitLine &p, const std::vector<Bar> &bars, const Fitted &from) {
  const double module = from.shape.width / kEan13Modules;
  constexpr int kShifts = static_cast<int>(2 * kStretchSearch / kStretchStep) + 1;
  std::array<std::array<double, kShifts>, kWarpKnots> error{};
  for (int stretch = 0; stretch < kWarpKnots; ++stretch)
    for (int k = 0; k < kShifts; ++k) {
      Shape s = from.shape;
      const double shift = (-kStretchSearch + k * kStretchStep) * module;
      for (double &w : s.warp)
        w += shift;
      const double a =
          std::max(0.0, std::floor(sample_at(s, stretch * kEan13Modules / double(kWarpKnots))));
      const double b =
          std::min(static_cast<double>(p.size()),
                   std::ceil(sample_at(s, (stretch + 1) * kEan13Modules / double(kWarpKnots))));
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
  std::array<std::array<double, kShifts>, kWarpKnots> total{};
  std::array<std::array<int, kShifts>, kWarpKnots> came{};
  total[0] = error[0];
  for (size_t stretch = 1; stretch < kWarpKnots; ++stretch)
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
  std::array<int, kWarpKnots> chosen{};
  chosen[kWarpKnots - 1] = static_cast<int>(
      std::min_element(total[kWarpKnots - 1].begin(), total[kWarpKnots - 1].end()) -
      total[kWarpKnots - 1].begin());
  for (size_t stretch = kWarpKnots - 1; stretch > 0; --stretch)
    chosen[stretch - 1] = came[stretch][static_cast<size_t>(chosen[stretch])];
  // A place between two stretches takes the mean of their shifts; the ends their own.
  Shape s = from.shape;
  const auto shift_of = [&](size_t stretch) {
    return (-kStretchSearch + chosen[stretch] * kStretchStep) * module;
  };
  for (size_t j = 0; j <= kWarpKnots; ++j) {
    const double left = shift_of(j == 0 ? 0 : j - 1), right = shift_of(j == kWarpKnots ? j - 1 : j);
    s.warp[j] += (left + right) / 2;
  }
  const Fitted placed = evaluate(p, bars, s);
  return placed.mse() < from.mse() ? placed : from;
}

// The local shifts, one place at a time, by a pattern search of halving steps.
Fitted unwarp(const FitLine &p, const std::vector<Bar> &bars, Fitted best) {
  const double module = best.shape.width / kEan13Modules;
  for (int sweep = 0; sweep < kWarpSweeps; ++sweep) {
    const double before = best.mse();
    // Each place with all places after it (the code drifting from there on), then alone.
    for (const bool tail : {true, false})
      for (size_t j = 0; j <= kWarpKnots; ++j)
        for (double step : {1.0, 0.5, 0.25, 0.12})
          for (double sign : {1.0, -1.0}) {
            Shape s = best.shape;
            for (size_t k = j; k <= (tail ? size_t{kWarpKnots} : j); ++k)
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

// The six shape values by the simplex search, the local shifts kept as they are.
Fitted simplex_fit(const FitLine &p, const std::vector<Bar> &bars, const Shape &from) {
  using Point = std::array<double, 6>;
  const auto to_shape = [&](const Point &x) {
    return Shape{x[0], x[1], x[2], x[3], x[4], x[5], from.warp};
  };
  const double module = from.width / kEan13Modules;
  const Point start = {from.start, from.width, from.bend, from.wave, from.blur, from.spread};
  const Point steps = {0.5 * module, 1.0 * module, 0.05, 0.03, 0.15, 0.15};
  return evaluate(
      p, bars,
      to_shape(nelder_mead([&](const Point &x) { return evaluate(p, bars, to_shape(x)).mse(); },
                           start, steps, kSimplexSteps)));
}

// The six shape values by the simplex search, then the local shifts; `from` where that does not
// fit better.
Fitted refine(const FitLine &p, const std::vector<Bar> &bars, const Shape &from) {
  const Fitted best = evaluate(p, bars, from);
  const Fitted candidate = unwarp(p, bars, simplex_fit(p, bars, from));
  return candidate.mse() < best.mse() ? candidate : best;
}

// The fit of a pattern from its placement.
Fitted fit_placed(const FitLine &p, const Modules &modules, bool backwards, const Fitted &placed) {
  if (!std::isfinite(placed.sse))
    return placed;
  const std::vector<Bar> pattern = bars_of(modules, backwards);
  const Fitted best = refine(p, pattern, placed.shape);
  // Placed again with the blur and ink spread now known.
  return refine(p, pattern, place_stretches(p, pattern, best).shape);
}

// Where a pattern lies along the line before its fit: the smooth placement, then its stretches.
Fitted placed(const FitLine &p, const std::vector<Bar> &pattern) {
  return place_stretches(p, pattern, coarse_place(p, pattern));
}

// The whole fit of a pattern run one way along the line.
Fitted full_fit(const FitLine &p, const Modules &modules, bool backwards) {
  return fit_placed(p, modules, backwards, placed(p, bars_of(modules, backwards)));
}

// Each digit's place, and each pair of neighbouring digits, weighed on every band apart with the
// read's smooth fit moved to that band (its shift and scale against the middle band): a bent or
// creased pack shifts its bands against each other, and each band is as much evidence as the
// others. The digit costs and pair margins of every band the read explains well, in units of
// that band's own mean squared error, summed.
struct BandEvidence {
  DigitCosts digits{};
  PairMargins pairs{};
};
BandEvidence band_evidence(const BarProfile &profile, const Fitted &average, std::string_view text,
                           bool backwards, bool with_pairs) {
  BandEvidence sum{};
  const std::vector<Bar> pattern = bars_of(modules_of(text), backwards);
  const double centre = profile.hinted_start + profile.hinted_width / 2;
  for (size_t b = 0; b < profile.bands.size(); ++b) {
    const BarProfile::Alignment &a = profile.alignment[b];
    const FitLine band(profile.bands[b], profile.hinted_start, profile.hinted_width);
    Shape moved = average.shape;
    moved.start = centre + (moved.start - centre) * a.scale + a.shift;
    moved.width *= a.scale;
    for (double &w : moved.warp)
      w *= a.scale;
    const Fitted fit = evaluate(band, pattern, moved);
    if (!fit.found())
      continue;
    const double spread = band.variation(fit.lo, fit.count);
    if (spread <= 0 || 1.0 - fit.sse / spread < kWellExplained || fit.mse() <= 0)
      continue;
    const DigitCosts costs = digit_costs(band, fit, text, backwards);
    for (size_t k = 0; k < sum.digits.size(); ++k)
      for (size_t set = 0; set < 3; ++set)
        for (size_t d = 0; d < 10; ++d)
          sum.digits[k][set][d] += costs[k][set][d] / fit.mse();
    if (!with_pairs)
      continue;
    const PairMargins pairs = pair_margins(band, fit, text, backwards);
    for (size_t k = 1; k < pairs.size(); ++k)
      sum.pairs[k] += pairs[k] / fit.mse();
  }
  return sum;
}

} // namespace

std::optional<BarFit> fit_ean13_bars(const GrayImage &picture, const SymbolQuad &bars,
                                     std::string_view text, BarQuestion question) {
  if (!valid_ean13(text))
    return std::nullopt;
  std::optional<BarProfile> profile = bar_bands(picture, bars);
  if (!profile)
    return std::nullopt;
  BarFit out;
  out.read = std::string(text);
  // The edges of each band, read on their own.
  for (const std::vector<double> &band : profile->bands)
    for (const std::string &t : decode_ean13_edges(band, BarProfile::kSamplesPerModule))
      ++(t == text ? out.bands_read : out.bands_other);
  // Whether the bars contradict a read that a band decodes to by its edges, and none to another
  // text: no near miss or misread measured was ever decoded by a band, so they do not.
  const bool contradiction_only = question == BarQuestion::Contradiction;
  if (contradiction_only && out.bands_read > 0 && out.bands_other == 0)
    return out;
  align_bands(*profile);

  const FitLine line(profile->values, profile->hinted_start, profile->hinted_width);
  const Modules read = modules_of(text);
  // The read fitted each way along the profile: which way the code runs is not known, and a
  // misread may fit better the wrong way round than the true text's rivals do the right way.
  // Both ways are placed; a way whose placement is clearly worse is not fitted further.
  std::array<Fitted, 2> way;
  for (const bool b : {false, true})
    way[b] = placed(line, bars_of(read, b));
  const double placed_best = std::min(way[0].mse(), way[1].mse());
  for (const bool b : {false, true})
    way[b] = way[b].mse() <= kOtherWay * placed_best ? fit_placed(line, read, b, way[b]) : Fitted{};
  const bool backwards = way[1].mse() < way[0].mse();
  const Fitted &best = way[backwards];
  if (!best.found())
    return out; // the pattern found no place: only the edges speak
  out.fitted = true;
  out.error = best.mse();
  const double spread = line.variation(best.lo, best.count);
  out.explained = spread > 0 ? 1.0 - best.sse / spread : 0.0;
  if (out.explained < kWellExplained)
    return out; // the bars say nothing: no digit is weighed, no rival looked for

  // The read's pattern with no local shifts: a read can bend the pattern towards its own wrong
  // digits, so its digits are weighed, and other texts looked for, on the smooth fit: from the
  // bent fit straightened, and from a smooth placement of its own.
  const std::vector<Bar> pattern = bars_of(read, backwards);
  Shape unbent = best.shape;
  unbent.warp = {};
  Fitted smooth = simplex_fit(line, pattern, unbent);
  if (const Fitted coarse = coarse_place(line, pattern); coarse.found())
    if (const Fitted f = simplex_fit(line, pattern, simplex_fit(line, pattern, coarse.shape).shape);
        f.mse() < smooth.mse())
      smooth = f;
  const BandEvidence evidence =
      band_evidence(*profile, smooth.found() ? smooth : best, text, backwards, !contradiction_only);
  const DigitMargin digits = digit_margin(evidence.digits, text);
  out.digit_margin = digits.least;
  out.weakest_digit = digits.digit;
  if (contradiction_only) {
    // The bars contradict only where a place of the read is clearly better explained by another
    // code: elsewhere neither the pairs nor the rivals are needed.
    if (!place_lost(out))
      return out;
  } else {
    const auto weakest =
        std::min_element(evidence.pairs.begin() + 1, evidence.pairs.end()) - evidence.pairs.begin();
    out.pair_margin = evidence.pairs[static_cast<size_t>(weakest)];
    out.weakest_pair = static_cast<int>(weakest);
  }

  // The rivals: the best other texts on the read's fitted shape each way, then on the best
  // rival's own shape. Each gets the same fit as the read (from its own placement, and from the
  // read's shape): a fit that favoured the read would let a misread win.
  Fitted rival_fit;
  bool rival_way = backwards;
  const auto try_rival = [&](const std::string &rival, const Fitted &from, bool b, bool anew) {
    const Modules modules = modules_of(rival);
    Fitted f = refine(line, bars_of(modules, b), from.shape);
    if (anew)
      if (const Fitted g = full_fit(line, modules, b); g.mse() < f.mse())
        f = g;
    if (f.mse() < rival_fit.mse() || out.rival.empty()) {
      rival_fit = f, out.rival = rival, rival_way = b;
      return true;
    }
    return false;
  };
  for (const bool b : {false, true})
    if (way[b].found())
      for (const std::string &rival : best_rivals(digit_costs(line, way[b], text, b), text))
        // The first rival found is placed on its own like the read; the others start from the
        // shape they are found on.
        try_rival(rival, way[b], b, out.rival.empty());
  if (smooth.found())
    for (const std::string &rival : best_rivals(digit_costs(line, smooth, text, backwards), text))
      try_rival(rival, smooth, backwards, true);
  if (out.rival.empty())
    return out;
  // Once more from the best rival's own shape.
  if (std::isfinite(rival_fit.sse)) {
    const Fitted from = rival_fit;
    const std::string first = out.rival;
    for (const std::string &rival : best_rivals(digit_costs(line, from, first, rival_way), text))
      if (rival != first && try_rival(rival, from, rival_way, false))
        break;
  }
  out.rival_error = rival_fit.mse();
  out.margin =
      out.error > 0 ? (out.rival_error - out.error) / out.error : (out.rival_error > 0 ? 1.0 : 0.0);
  return out;
}

} // namespace velunor::scan
