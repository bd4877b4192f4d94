#pragma once
// The grey profile across a linear code's bars, as the bars' own opinion of a read looks at
// them. The bars are read in bands over the middle of their height, each band along its own line
// from one side of the code's place to the other: in perspective or on a curve the bars' far
// ends lie closer together than their near ends, and a band halfway up runs halfway between
// them. Bands of a bent or creased pack are shifted and stretched against each other, so each is
// aligned to the middle band (shift and scale about the code's middle) before they are averaged.

#include <optional>
#include <vector>

#include "scan/check/symbol_quad.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

struct BarProfile {
  // Samples per module of the code as its place gives it.
  static constexpr double kSamplesPerModule = 4.0;

  // The bands aligned to the middle one and averaged; NaN where the picture shows nothing.
  std::vector<double> values;
  // Each band as sampled along its own line (NaN off the picture).
  std::vector<std::vector<double>> bands;
  // How each band lies against the middle one: sample x of the average is sample
  // centre + (x − centre)·scale + shift of the band (centre: the hinted code's middle); and
  // whether it is like the middle one and went into the average.
  struct Alignment {
    double shift = 0, scale = 1;
    bool averaged = false;
  };
  std::vector<Alignment> alignment;
  // How many bands went into the average.
  int bands_averaged = 1;
  // Where the code lies from its place, in samples of every line.
  double hinted_start = 0, hinted_width = 0;
};

// The profile of the code lying in `place` (as bars_around_scan_line gives it; the code may run
// either way along it, and its ends need not be exact), from a quarter of its length before it
// to as far after it. Nothing when the code is too short to judge or its middle band leaves the
// picture for more than a quarter of its length.
std::optional<BarProfile> bar_profile(const GrayImage &grey, const SymbolQuad &place);

// The same in two steps: the bands alone (the values are the middle band's, no band aligned),
// which is all that decoding each band by its edges needs, and then their alignment and average.
std::optional<BarProfile> bar_bands(const GrayImage &grey, const SymbolQuad &place);
void align_bands(BarProfile &profile);

} // namespace velunor::scan
