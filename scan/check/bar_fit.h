#pragma once
// The fit of an EAN-13 read to its bars. An EAN-13 is wholly fixed by its 13 digits: the 95
// modules of guards and digit codes follow from the text. So the grey profile across the code
// (bar_profile.h) can be asked whether the read explains it, without either reader:
//
//   1. the fit: the read's ideal pattern drawn as blurred bars, with free ends, a smooth change
//      of module width along the code (perspective, a curved pack) and a local drift (a bent
//      one), blur, ink spread (bars grown or thinned) and lighting that changes along the code,
//      fitted by least squares (bar_model.h);
//   2. each digit at its place: every other digit code drawn in its stead, the read's other
//      digits as they are. The read's digits must each explain their place clearly better than
//      any other code, by a margin measured in the fit's own unexplained error: where blur,
//      too few pixels a module or noise leave two codes alike, the bars cannot tell;
//   3. the rivals: the best other valid texts on the fitted shape (rival_search.h), each then
//      fitted on its own like the read. A rival that explains the bars clearly better is what
//      the read should have been.
//
// Ink spread, which makes a reader take a bar one module too wide, is one of the fitted
// quantities and does not favour the misread.
//
// What the fit measures is judged in bar_judgement.h.
//
// Where the fit cannot follow the bars (a crumpled or creased pack bends them differently from
// band to band), each band is also decoded by its edges (edge_decode.h), which needs every
// digit, the guards, the quiet zones and the check digit to hold on the band's line.

#include <optional>
#include <string>
#include <string_view>

#include "scan/check/symbol_quad.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

// Below this share of the profile explained the fit has not found the code: the bars neither
// agree nor contradict, and neither digits nor rivals are weighed. (The read of a sharp code
// explains over 0.95; a code the place misses, or one far too blurred, below 0.5.)
inline constexpr double kWellExplained = 0.6;

struct BarFit {
  std::string read;     // the text fitted
  bool fitted = false;  // whether the read's pattern found a place on the profile
  double error = 0;     // mean squared error of the read's pattern
  double explained = 0; // share of the profile's variance the read's pattern explains
  // How clearly the read's digits beat every other digit code at their places: at the digit
  // where it is least (1..12), the best other code's squared error there less the read's own,
  // in units of the fit's mean squared error per sample. Below zero another code explains that
  // place better. Measured only when the fit explains enough of the profile.
  std::optional<double> digit_margin;
  int weakest_digit = 0;
  // The same for pairs of neighbouring digits (weakest_pair: the pair's first digit).
  std::optional<double> pair_margin;
  int weakest_pair = 0;
  std::string rival;      // the best other valid text; empty when none was looked for
  double rival_error = 0; // mean squared error of the rival's pattern, fitted on its own
  // (rival_error − error) / error: below zero the rival explains the bars better.
  double margin = 0;
  // Bands of the bars whose edges decode to the read, and to another valid text.
  int bands_read = 0;
  int bands_other = 0;

  // Whether the fit found the code: its pattern placed and explaining the profile well.
  bool found_code() const { return fitted && explained >= kWellExplained; }
};

// What the bars are asked of a read: their whole opinion, or only whether they contradict it
// (a read another witness agrees with). The latter measures no more than that needs: nothing
// beyond the bands' edges where a band decodes to the read and none to another text, no pairs
// of digits, and rivals only where a place of the read is clearly lost to another code. Its
// contradiction is the whole opinion's.
enum class BarQuestion { Opinion, Contradiction };

// Fits `text` (13 digits) to the bars of the code lying in `bars` (as bars_around_scan_line
// gives them; the code may run either way along them, and its ends need not be exact). Nothing
// when the text is not a valid EAN-13 or the code is too small or leaves the picture.
std::optional<BarFit> fit_ean13_bars(const GrayImage &picture, const SymbolQuad &bars,
                                     std::string_view text,
                                     BarQuestion question = BarQuestion::Opinion);

} // namespace velunor::scan
