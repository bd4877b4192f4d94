#pragma once
// EAN-13 decoded from one grey line across the bars by the distances between similar edges:
// for each digit, from the leading edge of a bar to the leading edge of the next bar and from
// the leading edge of a space to that of the next space, both measured against the digit's
// whole width. Ink spread (every bar grown, every space shrunk by the same amount) moves both
// edges of such a pair alike, so it does not change the digit; a reader that measures single
// bars and spaces takes a grown bar one module too wide. Only the two digit pairs these
// distances cannot tell apart (1/7 and 2/8) look at the bars' widths.
//
// The line is read both ways; every start of a guard is tried. A text is given only when all
// twelve coded digits, the parity of the first digit, the three guards and the check digit hold,
// and no distance lies near the middle between two module counts.

#include <span>
#include <string>
#include <vector>

namespace velunor::scan {

// The distinct valid texts that decode from `line` (dark low, light high), sampled evenly with
// about `samples_per_module` samples a module. Usually none or one. NaN marks samples off the
// picture: each stretch between them is read on its own, so a code cut by the picture's edge,
// whose quiet zone lies beyond it, does not decode.
std::vector<std::string> decode_ean13_edges(std::span<const double> line,
                                            double samples_per_module);

} // namespace velunor::scan
