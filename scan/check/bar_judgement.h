#pragma once
// The bars' verdict on an EAN-13 read, from what the fit measured (bar_fit.h): the read's digits
// and pairs of digits at their places, the best rival text, the bands' edge decoding.

#include "scan/check/bar_fit.h"
#include "scan/check/opinion.h"

namespace velunor::scan {

// Contradicts: a rival close to the read explains a well-fitting profile clearly better and a
// digit of the read is clearly beaten at its place, or two bands decode by their edges to another
// text and none to the read. Agrees: every digit and every pair of neighbouring digits of the read
// clearly beats every other code at its place and no rival explains the profile better, or a band
// decodes to the read, none to another text, and (where only one band does) no rival close to
// the read explains a well-fitting profile clearly better (a band over a neighbouring code much
// like this one, which the place reaches into, reads the neighbour).
// Abstains otherwise (a blurred or tiny code, a place that misses the code). The thresholds and
// the measurements behind them: bar_judgement.cpp.
Opinion judge_bars(const BarFit &fit);

// Whether a place of the read is clearly better explained by another code (its weakest digit
// clearly beaten; measured only where the fit found the code): only then can the bars contradict
// a read, so a fit asked only whether they do (BarQuestion::Contradiction) stops where this does
// not hold.
bool place_lost(const BarFit &fit);

} // namespace velunor::scan
