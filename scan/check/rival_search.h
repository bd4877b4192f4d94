#pragma once
// What each digit's place in a fitted read says: how well every digit code explains the line
// there, the read's other digits drawn as they are. From these come how clearly each digit of
// the read beats the other codes at its place, and the valid texts that explain the line better
// than the read (the rivals), found over every valid text by dynamic programming.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "scan/check/bar_model.h"
#include "scan/check/ean13_symbol.h"

namespace velunor::scan {

// cost[k][set][digit]: the squared error over coded digit k's modules (and one either side)
// with that digit's code of that set drawn in (shifted by up to half a module, the best shift
// kept), on the fitted shape and lighting, the fitted text's other digits as they are. Only the
// sets that can stand at k are filled (L and G on the left, R on the right); the rest are
// infinite. Index 0 is unused.
using DigitCosts = std::array<std::array<std::array<double, 10>, 3>, kEan13Digits>;

DigitCosts digit_costs(const FitLine &line, const Fitted &fit, std::string_view fitted_text,
                       bool backwards);

// How clearly the read's digits beat every other code at their places: for the coded digit
// where it is least, the best other code's cost less the read's own (negative: another code
// explains that place better).
struct DigitMargin {
  double least = 0;
  int digit = 0; // 1..12
};
DigitMargin digit_margin(const DigitCosts &costs, std::string_view text);

// How clearly each pair of neighbouring digits of the read beats every other pair of codes at
// their places (a misread changes neighbouring digits together, and blur lets two wrong codes
// side by side explain each other's place): entry k (1..11) for digits k and k + 1, the best
// other pair's squared error there less the read's own, each pair shifted by up to half a
// module. Entry 0 is unused.
using PairMargins = std::array<double, kEan13Digits - 1>;
PairMargins pair_margins(const FitLine &line, const Fitted &fit, std::string_view text,
                         bool backwards);

// The valid texts other than `text` (check digit and the first digit's parity pattern held)
// whose digit costs sum least, best first: at most kRivals of them.
inline constexpr size_t kRivals = 3;
std::vector<std::string> best_rivals(const DigitCosts &costs, std::string_view text);

} // namespace velunor::scan
