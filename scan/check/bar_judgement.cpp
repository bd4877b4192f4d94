#include "scan/check/bar_judgement.h"

#include <cstddef>
#include <string_view>

namespace velunor::scan {

namespace {

// Each value was chosen on bench/bar_fit_study (docs/read-quality.md, "How a product code is
// confirmed"): its sweep of 408 drawn codes at 1 to 3 pixels a module, blur σ 0.5 to 2 pixels, ink
// spread up to ±30 % of a module and noise, each with 25 near-miss texts asked as the read of
// either reader (20,400 checks), and every read either reader makes of the given photos and
// misread pictures in every view, with ten near misses at each right read's place.
//
// How clearly the read's digits, and pairs of neighbouring digits, must beat every other code at
// their places, in units of the fit's own unexplained error per sample, summed over the bands. In
// the sweep no near miss reached 134 for a digit or 21 for a pair, while right reads of sharp
// codes reach several thousand. A digit's margin this far below zero shows a place that the
// read explains clearly worse than another code does: the bars then may contradict.
constexpr double kSeparated = 200.0;
constexpr double kPairSeparated = 150.0;
// A rival that differs from the read in at most this many digits can be what was misread; it
// contradicts the read when it explains the profile by this much better (relative error).
constexpr size_t kMisreadDigits = 5;
constexpr double kClearMargin = 0.10;
// An agreeing read explains the profile better than every rival (refitted on its own) by this
// much (relative error). The agreement rests on the digits and pairs: no near miss of the sweep
// passed them at once, whatever this margin.
constexpr double kWinningMargin = 0.0;
// Bands that decode to the read by their edges and agree, none decoding another text: in the
// sweep and on the photos no band ever decoded a near miss or a misread.
constexpr int kAgreeingBands = 1;
// Bands that decode to the read and agree even where a rival close to the read explains the
// profile clearly better: one band can lie over a neighbouring code that the place reaches into
// (a code stacked close, 4 % of its height away, gave one band), while a round pack that the fit
// follows poorly is read whole on two or three.
constexpr int kOutvotingBands = 2;
// Bands decoding another text, none the read, that contradict.
constexpr int kContradictingBands = 2;

// How many digits two texts differ in, place by place.
size_t digits_apart(std::string_view a, std::string_view b) {
  size_t differ = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    differ += a[i] != b[i];
  return differ;
}

} // namespace

bool place_lost(const BarFit &fit) { return fit.digit_margin && *fit.digit_margin <= -kSeparated; }

Opinion judge_bars(const BarFit &fit) {
  const bool fitted = fit.found_code();
  // A place of the read clearly better explained by another code, and a rival close to the read
  // that explains the whole profile clearly better: the read is what was misread. Where blur
  // leaves every code alike, no place is clearly better explained and the bars cannot tell.
  if (fitted && place_lost(fit) && !fit.rival.empty() && fit.margin < -kClearMargin &&
      digits_apart(fit.rival, fit.read) <= kMisreadDigits)
    return Opinion::Contradicts;
  // Bands that decode another text by their edges, and none the read, show another code there.
  if (fit.bands_other >= kContradictingBands && fit.bands_read == 0)
    return Opinion::Contradicts;
  // A band that reads another text keeps the bars from agreeing.
  if (fit.bands_other > 0)
    return Opinion::Abstains;
  // Each digit and each pair of neighbouring digits of a right read explains its place better
  // than any other code, clearly beyond what the fit leaves unexplained, and no rival comes near;
  // a digit or two wrong leave those places better explained by the right codes, and blur leaves
  // every code alike.
  if (fitted && fit.digit_margin && *fit.digit_margin >= kSeparated && fit.pair_margin &&
      *fit.pair_margin >= kPairSeparated && (fit.rival.empty() || fit.margin > kWinningMargin))
    return Opinion::Agrees;
  // A bent or creased code that the fit cannot follow can still read whole along its bands;
  // but where the fit does follow the bars and a text close to the read explains them clearly
  // better, the band read something else than the code at the place (a neighbouring code, much
  // like this one, that the place reaches into). A rival far from the read that explains a bent
  // code's profile better only shows how little of it the fit follows.
  // Several bands decoding the read whole are not outvoted by the fit.
  const bool close_rival_better = fitted && !fit.rival.empty() && fit.margin < -kClearMargin &&
                                  digits_apart(fit.rival, fit.read) <= kMisreadDigits;
  if (fit.bands_read >= kOutvotingBands ||
      (fit.bands_read >= kAgreeingBands && !close_rival_better))
    return Opinion::Agrees;
  return Opinion::Abstains;
}

} // namespace velunor::scan
