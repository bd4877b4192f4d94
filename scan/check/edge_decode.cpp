#include "scan/check/edge_decode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "scan/check/ean13_symbol.h"

namespace velunor::scan {

namespace {

// The line is cut at the middle between its darkest and lightest within this many modules
// either side; where that range is below this share of the whole line's, the line counts as
// light (paper, no bars).
constexpr double kEnvelopeModules = 7.0;
constexpr double kFlatShare = 0.25;
// A distance between similar edges may lie at most this far (modules) from a whole number of
// modules; nearer the middle between two it is not read.
constexpr double kEdgeSlack = 0.38;
// 1 and 7, 2 and 8 differ by two modules of bar; the bars' width must lie this near the one
// taken (after the guards' ink spread is taken off).
constexpr double kBarSlack = 0.8;
// Quiet zone before the start and after the end guard (modules), and the bounds of a guard's
// width and of a digit's width against the next one.
constexpr double kQuietModules = 3.0;
constexpr double kGuardLow = 0.65, kGuardHigh = 1.35; // of the guard's modules
constexpr double kElementLow = 0.3, kElementHigh = 2.0;
constexpr double kNeighbourRatio = 1.4;

constexpr int kLeftStart = 3, kMiddle = 27, kRightStart = 32, kEnd = 56, kElements = 59;

// The element widths of each digit's code in the odd (L, also R) and the even (G) set.
constexpr std::array<std::array<std::array<int, 4>, 10>, 2> kDigitWidths = [] {
  std::array<std::array<std::array<int, 4>, 10>, 2> out{};
  for (size_t d = 0; d < 10; ++d) {
    out[0][d] = element_widths(digit_code(static_cast<int>(d), DigitSet::L));
    out[1][d] = element_widths(digit_code(static_cast<int>(d), DigitSet::G));
  }
  return out;
}();

struct Digit {
  int value = 0;
  bool even = false; // G parity (left half only)
};

struct Element {
  double width = 0;
  bool dark = false;
};

// The digit of four elements read from the start of a digit code; `left`: the code starts with
// a space (left half), else with a bar. `spread`: bars minus spaces in the guards (modules).
std::optional<Digit> read_digit(std::span<const Element> e, bool left, double spread) {
  const double total = e[0].width + e[1].width + e[2].width + e[3].width;
  if (total <= 0)
    return std::nullopt;
  const double n1 = 7 * (e[0].width + e[1].width) / total;
  const double n2 = 7 * (e[1].width + e[2].width) / total;
  const long e1 = std::lround(n1), e2 = std::lround(n2);
  if (e1 < 2 || e1 > 5 || e2 < 2 || e2 > 5 || std::abs(n1 - static_cast<double>(e1)) > kEdgeSlack ||
      std::abs(n2 - static_cast<double>(e2)) > kEdgeSlack)
    return std::nullopt;
  const double bars =
      7 * (left ? e[1].width + e[3].width : e[0].width + e[2].width) / total - spread;
  std::optional<Digit> found;
  double found_off = 0;
  for (int d = 0; d < 10; ++d)
    for (const bool even : {false, true}) {
      if (even && !left)
        continue;
      const std::array<int, 4> &w = kDigitWidths[even ? 1 : 0][static_cast<size_t>(d)];
      if (w[0] + w[1] != e1 || w[1] + w[2] != e2)
        continue;
      // In the left half the bars are the second and fourth element, in the right half (the L
      // code inverted) the first and third.
      const int ideal = left ? w[1] + w[3] : w[0] + w[2];
      const double off = std::abs(bars - ideal);
      if (!found || off < found_off)
        found = Digit{d, even}, found_off = off;
    }
  if (!found || found_off > kBarSlack)
    return std::nullopt;
  return found;
}

bool guard_holds(std::span<const Element> e, double module) {
  double sum = 0;
  for (const Element &x : e) {
    if (x.width < kElementLow * module || x.width > kElementHigh * module)
      return false;
    sum += x.width;
  }
  const auto n = static_cast<double>(e.size());
  return sum >= kGuardLow * n * module && sum <= kGuardHigh * n * module;
}

double digit_width(std::span<const Element> e) {
  return e[0].width + e[1].width + e[2].width + e[3].width;
}

// The code whose start guard's first bar is elements[s], read on to the end guard.
std::optional<std::string> read_from(const std::vector<Element> &elements, size_t s) {
  if (s == 0 || s + kElements >= elements.size())
    return std::nullopt;
  const std::span<const Element> code(elements.data() + s, kElements);
  std::array<double, 12> widths{};
  for (size_t k = 0; k < 12; ++k)
    widths[k] =
        digit_width(code.subspan(k < 6 ? kLeftStart + 4 * k : kRightStart + 4 * (k - 6), 4));
  for (size_t k = 0; k + 1 < 12; ++k) {
    const double ratio = widths[k] / widths[k + 1];
    if (ratio > kNeighbourRatio || ratio < 1 / kNeighbourRatio)
      return std::nullopt;
  }
  const double first_module = widths[0] / 7, last_module = widths[11] / 7;
  const double middle_module = (widths[5] + widths[6]) / 14;
  if (elements[s - 1].width < kQuietModules * first_module ||
      elements[s + kElements].width < kQuietModules * last_module)
    return std::nullopt;
  const auto start = code.subspan(0, 3), middle = code.subspan(kMiddle, 5),
             end = code.subspan(kEnd, 3);
  if (!guard_holds(start, first_module) || !guard_holds(middle, middle_module) ||
      !guard_holds(end, last_module))
    return std::nullopt;
  // Ink spread from the guards, whose bars and spaces are all one module wide.
  const double bars = (start[0].width / first_module + start[2].width / first_module +
                       middle[1].width / middle_module + middle[3].width / middle_module +
                       end[0].width / last_module + end[2].width / last_module) /
                      6;
  const double spaces = (start[1].width / first_module + middle[0].width / middle_module +
                         middle[2].width / middle_module + middle[4].width / middle_module +
                         end[1].width / last_module) /
                        5;
  const double spread = bars - spaces;

  std::string text(13, '0');
  unsigned parity = 0;
  for (size_t k = 0; k < 12; ++k) {
    const bool left = k < 6;
    const std::optional<Digit> d = read_digit(
        code.subspan(left ? kLeftStart + 4 * k : kRightStart + 4 * (k - 6), 4), left, spread);
    if (!d)
      return std::nullopt;
    text[k + 1] = static_cast<char>('0' + d->value);
    if (left)
      parity = (parity << 1) | (d->even ? 1u : 0u);
  }
  const auto first = std::find(kEan13Parity.begin(), kEan13Parity.end(), parity);
  if (first == kEan13Parity.end())
    return std::nullopt;
  text[0] = static_cast<char>('0' + (first - kEan13Parity.begin()));
  if (!valid_ean13(text))
    return std::nullopt;
  return text;
}

// The line cut into dark and light elements at a threshold that follows the local contrast.
std::vector<Element> elements_of(std::span<const double> line, double samples_per_module) {
  const size_t n = line.size();
  const auto [lowest, highest] = std::minmax_element(line.begin(), line.end());
  const double range = *highest - *lowest;
  const auto reach = static_cast<size_t>(std::max(2.0, kEnvelopeModules * samples_per_module));
  std::vector<double> level(n); // the line minus its threshold: below zero dark
  for (size_t i = 0; i < n; ++i) {
    const size_t a = i > reach ? i - reach : 0, b = std::min(n, i + reach + 1);
    const auto [lo, hi] = std::minmax_element(line.begin() + static_cast<long>(a),
                                              line.begin() + static_cast<long>(b));
    level[i] = *hi - *lo < kFlatShare * range ? 1.0 : line[i] - (*lo + *hi) / 2;
  }
  std::vector<Element> elements;
  double from = 0;
  bool dark = level[0] < 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    const bool next = level[i + 1] < 0;
    if (next == dark)
      continue;
    const double at = static_cast<double>(i) + level[i] / (level[i] - level[i + 1]);
    elements.push_back({at - from, dark});
    from = at, dark = next;
  }
  elements.push_back({static_cast<double>(n - 1) - from, dark});
  return elements;
}

} // namespace

std::vector<std::string> decode_ean13_edges(std::span<const double> line,
                                            double samples_per_module) {
  std::vector<std::string> texts;
  if (samples_per_module <= 0)
    return texts;
  // Each stretch the picture shows is read on its own: nothing beyond the picture's edge is
  // taken for a quiet zone.
  for (size_t from = 0; from < line.size();) {
    if (std::isnan(line[from])) {
      ++from;
      continue;
    }
    size_t to = from;
    while (to < line.size() && !std::isnan(line[to]))
      ++to;
    if (to - from >= 2) {
      std::vector<Element> elements =
          elements_of(line.subspan(from, to - from), samples_per_module);
      for (int way = 0; way < 2; ++way) {
        for (size_t s = 1; s < elements.size(); ++s)
          if (elements[s].dark)
            if (std::optional<std::string> text = read_from(elements, s))
              if (std::find(texts.begin(), texts.end(), *text) == texts.end())
                texts.push_back(std::move(*text));
        std::reverse(elements.begin(), elements.end());
      }
    }
    from = to;
  }
  return texts;
}

} // namespace velunor::scan
