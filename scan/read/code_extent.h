#pragma once
// Where a linear code lies when a reader's points say little of it: the second reader can give
// a few points in one column of the code (its scan lines crossed it there), which tell neither
// the direction of the bars nor the code's ends. The direction across the bars is taken from the
// picture's brightness gradients around the points, and the code's ends from its edges along that
// direction: the code goes on while edges follow each other closely and ends at its quiet zone.

#include <optional>

#include "scan/core/rgb_image.h"
#include "scan/read/symbol_area.h"

namespace velunor::scan {

// Whether a symbol found from a reader's points is too small or too narrow along its direction
// to be the whole code: shorter than `shortest` pixels, or no longer than it is high.
bool hint_is_partial(const SymbolQuad &symbol, float shortest);

// `symbol`, or where it is partial (shorter than `shortest` pixels or no longer than high) the
// code found around its middle, when one is found there.
SymbolQuad whole_code(const GrayImage &grey, const SymbolQuad &symbol, float shortest);

// The bars of the linear code that the picture shows around `centre` (as bars_around_scan_line
// gives them), or nothing when no clear bar pattern crosses that point.
std::optional<SymbolQuad> linear_code_around(const GrayImage &grey, PointF centre);

// Whether `a` and `b`, two reads of one text whose bars lie one above the other (parallel, over
// the same stretch along the code), are parts of one code: every line from inside the one to
// inside the other still crosses the bars, each like the line before it. A crease or a glare
// that hides part of the bars leaves them one code; two printed copies with paper between them
// stay two.
bool bars_join(const GrayImage &grey, const SymbolQuad &a, const SymbolQuad &b);

} // namespace velunor::scan
