#pragma once
// Where a linear code lies, from the points a reader gave. The code is looked at across its bars,
// the direction of the picture's brightness gradients around the points: a reader's scan line
// can cross the bars slanted (a code turned in a phone photo), and the second reader's points are
// ends of its scan lines that often cover only part of the code (some lines give only one of
// their ends, a column of the code; on a slanted pack they lie anywhere along it). Where the
// points do not tell the code's ends, they are found from its edges across the bars: the code
// goes on while edges follow each other closely and ends at its quiet zone.

#include <optional>
#include <span>

#include "scan/core/rgb_image.h"
#include "scan/read/symbol_area.h"

namespace velunor::scan {

// The direction across the bars around `points` (a unit vector), or nothing where the gradients
// there disagree.
std::optional<PointF> across_bars_at(const GrayImage &grey, std::span<const PointF> points);

// The bars of the code that the multi-format reader read on the scan line p0 → p1 (as
// bars_around_scan_line gives them): the line's ends seen across the bars through its middle,
// or the line as it is where the bars' direction is not clear.
SymbolQuad bars_of_scan_line(const GrayImage &grey, PointF p0, PointF p1);

// The bars of the code that the second reader read at `points` (as bars_around_scan_line gives
// them): the code across the bars at the points' middle, walked out to its ends, when it holds
// every point; else the bars around the points as they are (bars_around_points). At least one
// point is needed.
SymbolQuad bars_of_scan_points(const GrayImage &grey, std::span<const PointF> points);

// Whether `a` and `b`, two reads of one text whose bars lie one above the other (parallel, over
// the same stretch along the code), are parts of one code: every line from inside the one to
// inside the other still crosses the bars, each like the line before it. A crease or a glare
// that hides part of the bars leaves them one code; two printed copies with paper between them
// stay two.
bool bars_join(const GrayImage &grey, const SymbolQuad &a, const SymbolQuad &b);

} // namespace velunor::scan
