#pragma once
// The bars of an EAN-13 as a grey line shows them: the 95-module pattern drawn as blurred bars
// along the line (where the code lies, how its module width changes along it, blur, ink spread)
// and lit by light that changes along it. Shared by the fit of a read (bar_fit.cpp) and the
// search for the texts that explain the line better (rival_search.cpp).

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "scan/check/ean13_symbol.h"

namespace velunor::scan {

// Places along the code where the pattern may shift locally (a crumpled or bent pack changes
// the module width more than smoothly).
inline constexpr int kWarpKnots = 8;

// Where the code lies along the line and how it is printed.
struct Shape {
  double start = 0; // line sample of module 0
  double width = 0; // samples from module 0 to module 95
  double bend = 0;  // quadratic change of the module width along the code
  double wave = 0;  // cubic change
  double blur = 0.5;
  double spread = 0; // modules of growth per bar; negative thins the bars
  // Local shifts (samples) at evenly spaced places along the code, linearly between them.
  std::array<double, kWarpKnots + 1> warp{};
};

// Line sample of module position m.
double sample_at(const Shape &s, double m);

// Adds the darkness (0 paper, 1 a full bar) of `bars` under `shape` to `dark`, whose first entry
// is line sample `lo`.
void render(const Shape &shape, const std::vector<Bar> &bars, size_t lo, std::vector<double> &dark);

// Lighting along the line: paper c0 + c1·t + c2·t², bars darker by c3 + c4·t + c5·t² (t along
// the line). A pack under a lamp is lit unevenly, and a curved one more so.
inline constexpr size_t kLightTerms = 6;
using Light = std::array<double, kLightTerms>;
double lit(const Light &light, double t, double dark);

// A grey line to be explained: its values, which of them the picture shows (a line may leave
// the picture), and running sums for the lighting's least squares.
class FitLine {
public:
  // `values`: NaN where the picture shows nothing. `hinted_start` and `hinted_width`: where the
  // code lies from its hint, in samples.
  FitLine(std::vector<double> values, double hinted_start, double hinted_width);

  size_t size() const { return values_.size(); }
  double hinted_start() const { return hinted_start_; }
  double hinted_width() const { return hinted_width_; }
  double value(size_t i) const { return values_[i]; }
  bool shown(size_t i) const { return shown_[i] != 0; }
  std::span<const double> values() const { return values_; }
  // Position of sample i along the line for the lighting, about −½ to ½.
  double t_of(size_t i) const;
  // The fit's window for a shape: the code and `quiet` modules either side, clipped to the line.
  // Empty when too little of it is left.
  std::pair<size_t, size_t> window(const Shape &s, double quiet) const;
  // Samples shown in [lo, lo + count).
  size_t shown_count(size_t lo, size_t count) const;
  // Sum of the squared deviations from their mean of the samples shown in [lo, lo + count).
  double variation(size_t lo, size_t count) const;
  // Best lighting for the darkness over [lo, lo + dark.size()); the sum of squared errors over
  // the samples shown, infinity when the lighting cannot be solved.
  double fit_light(const std::vector<double> &dark, size_t lo, Light &light) const;
  // Sum of squared errors over [lo, lo + dark.size()) of the given lighting.
  double squared_error(const std::vector<double> &dark, size_t lo, const Light &light) const;

private:
  std::vector<double> values_; // 0 where not shown
  std::vector<unsigned char> shown_;
  double hinted_start_, hinted_width_;
  // Running sums over the shown samples (entry i: the first i samples): of t⁰…t⁴, of v·t⁰…v·t²,
  // of v².
  std::array<std::vector<double>, 5> t_powers_;
  std::array<std::vector<double>, 3> value_t_powers_;
  std::vector<double> value_squares_;
};

// A pattern fitted to a line: its shape and lighting, and the error over its window.
struct Fitted {
  Shape shape;
  Light light{};
  double sse = std::numeric_limits<double>::infinity();
  size_t lo = 0, count = 0; // the window
  size_t shown = 0;         // samples of the window that the picture shows
  double mse() const { return shown ? sse / static_cast<double>(shown) : sse; }
  bool found() const { return count > 0 && sse < std::numeric_limits<double>::infinity(); }
};

// Modules of quiet zone either side of the code in a fit's window.
inline constexpr double kQuietModules = 6.0;

// Whether a shape is a plausible print of the code on the line: width near the hinted one,
// bounded bend, blur and ink spread, local shifts that keep every stretch at least half its width.
bool within_bounds(const Shape &s, const FitLine &line);

// The pattern `bars` drawn with shape `s` and lit as well as it can be; no fit (infinite error)
// when the shape is out of bounds or leaves too little of the line.
Fitted evaluate(const FitLine &line, const std::vector<Bar> &bars, const Shape &s);

} // namespace velunor::scan
