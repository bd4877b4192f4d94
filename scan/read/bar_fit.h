#pragma once
// The bars' own opinion of an EAN-13 read. An EAN-13 is wholly fixed by its 13 digits: the 95
// modules of guards and digit codes follow from the text. So the grey profile across the code
// can be asked which valid text explains it best, without either reader:
//
//   1. the profile: the picture sampled along the code, averaged across the middle of its bars;
//   2. the fit: the read's ideal pattern drawn as blurred bars, with free ends, a smooth change
//      of module width along the code (perspective, a curved pack), blur, ink spread (bars grown
//      or thinned) and lighting that changes along the code, fitted by least squares;
//   3. the rival: the best of every other valid EAN-13 text (check digit and the parity pattern
//      of the first digit enforced) on the fitted geometry, found by dynamic programming over the
//      twelve coded digits, then fitted on its own like the read.
//
// The margin is how much worse the rival explains the profile than the read, relative to the
// read's own error. A misread loses to the true text (its margin is negative); a right read
// wins clearly. Bar growth from ink spread, which makes a reader take a bar one module too wide,
// is one of the fitted quantities and does not favour the misread.
//
// Where the fit cannot follow the bars (a crumpled or creased pack bends them differently from
// band to band), each band and the averaged profile are also decoded by their edges
// (edge_decode.h), which needs every digit, the guards and the check digit to hold on one line.

#include <optional>
#include <string>
#include <string_view>

#include "scan/core/rgb_image.h"
#include "scan/read/symbol_area.h"

namespace velunor::scan {

struct BarFit {
  std::string read;       // the text fitted
  double error = 0;       // mean squared error of the read's pattern
  double explained = 0;   // share of the profile's variance the read's pattern explains
  std::string rival;      // the best other valid text; empty when the read explains too little
                          // of the profile for the bars to say anything
  double rival_error = 0; // mean squared error of the rival's pattern, fitted on its own
  // (rival_error − error) / error: above zero the read explains the bars better than any other
  // valid text.
  double margin = 0;
  // Lines across the bars (each band and the averaged profile) whose edges decode to the read,
  // and to another valid text.
  int edge_lines_read = 0;
  int edge_lines_other = 0;
};

// Fits `text` (13 digits) to the bars of the code lying in `bars` (as bars_around_scan_line
// gives them; the code may run either way along them, and its ends need not be exact). Nothing
// when the text is not a valid EAN-13 or the code is too small or leaves the picture; no rival
// when the pattern finds no place or explains too little of the profile.
std::optional<BarFit> fit_ean13_bars(const GrayImage &picture, const SymbolQuad &bars,
                                     std::string_view text);

// What the bars say of a read.
enum class BarOpinion { Nothing, Agrees, Contradicts };

// Contradicts: a rival explains a well-fitting profile clearly better. Agrees: the fit explains
// the profile fully and the read beats every rival, or lines decode by their edges to the read
// and none to another text. Nothing otherwise (a blurred or tiny code, or a hint that misses the
// code).
BarOpinion judge_bars(const BarFit &fit);

} // namespace velunor::scan
