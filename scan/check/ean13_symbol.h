#pragma once
// The EAN-13 symbol, for everything that draws or decodes its bars: 95 modules of a start guard
// (bar, space, bar), six left digits, a middle guard (space, bar, space, bar, space), six right
// digits and an end guard. Each digit is a 7-module code of two bars and two spaces, from one of
// three sets: L and G on the left (the pattern of L and G carries the first digit), R on the
// right. Everything here is derived from the L codes and the parity patterns.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/check_digit.h"

namespace velunor::scan {

inline constexpr int kEan13Modules = 95;
inline constexpr int kEan13Digits = 13;
inline constexpr int kDigitModules = 7;

// Left-half digit codes of odd parity (L), most significant bit first, a set bit a bar.
inline constexpr std::array<uint8_t, 10> kEan13CodeL = {0b0001101, 0b0011001, 0b0010011, 0b0111101,
                                                        0b0100011, 0b0110001, 0b0101111, 0b0111011,
                                                        0b0110111, 0b0001011};
// Parity of the six left digits for each first digit, bit 5 the first of them; a set bit: G.
inline constexpr std::array<uint8_t, 10> kEan13Parity = {0b000000, 0b001011, 0b001101, 0b001110,
                                                         0b010011, 0b011001, 0b011100, 0b010101,
                                                         0b010110, 0b011010};

enum class DigitSet { L, G, R };

// The 7-module code of `digit` in `set`: R is L inverted, G is R mirrored.
constexpr uint8_t digit_code(int digit, DigitSet set) {
  const uint8_t l = kEan13CodeL[static_cast<size_t>(digit)];
  if (set == DigitSet::L)
    return l;
  const auto r = static_cast<uint8_t>(~l & 0x7f);
  if (set == DigitSet::R)
    return r;
  uint8_t g = 0;
  for (int b = 0; b < kDigitModules; ++b)
    if (r & (1 << b))
      g = static_cast<uint8_t>(g | (1 << (6 - b)));
  return g;
}

// First module of coded digit k (1..12; digit 0 is carried by the parity of digits 1..6).
constexpr int digit_start(int k) { return k <= 6 ? 3 + 7 * (k - 1) : 50 + 7 * (k - 7); }

// The set of coded digit k when the first digit is `first`.
constexpr DigitSet digit_set(int first, int k) {
  if (k > 6)
    return DigitSet::R;
  return (kEan13Parity[static_cast<size_t>(first)] >> (6 - k)) & 1 ? DigitSet::G : DigitSet::L;
}

// The four element widths (modules) of a 7-module code, from its first module.
constexpr std::array<int, 4> element_widths(uint8_t code) {
  std::array<int, 4> w{};
  size_t element = 0;
  for (int bit = 6; bit >= 0; --bit) {
    if (bit < 6 && ((code >> bit) & 1) != ((code >> (bit + 1)) & 1))
      ++element;
    ++w[element];
  }
  return w;
}

using Modules = std::array<bool, kEan13Modules>;

// Draws `code` as coded digit k into `m`.
constexpr void put_digit(Modules &m, int k, uint8_t code) {
  for (int b = 0; b < kDigitModules; ++b)
    m[static_cast<size_t>(digit_start(k) + b)] = (code >> (6 - b)) & 1;
}

// The guards alone, every digit blank.
constexpr Modules guard_modules() {
  Modules m{};
  for (int i : {0, 2, 46, 48, 92, 94})
    m[static_cast<size_t>(i)] = true;
  return m;
}

// The modules of a 13-digit text (the check digit is drawn as given).
constexpr Modules modules_of(std::string_view text) {
  Modules m = guard_modules();
  const int first = text[0] - '0';
  for (int k = 1; k < kEan13Digits; ++k)
    put_digit(m, k, digit_code(text[static_cast<size_t>(k)] - '0', digit_set(first, k)));
  return m;
}

// A bar as the module interval it covers.
struct Bar {
  double from, to;
};

// The bars of a module pattern, mirrored when the code runs backwards along the line.
inline std::vector<Bar> bars_of(const Modules &m, bool backwards) {
  std::vector<Bar> out;
  for (int i = 0; i < kEan13Modules;) {
    if (!m[static_cast<size_t>(i)]) {
      ++i;
      continue;
    }
    int j = i;
    while (j < kEan13Modules && m[static_cast<size_t>(j)])
      ++j;
    out.push_back(backwards ? Bar{double(kEan13Modules - j), double(kEan13Modules - i)}
                            : Bar{double(i), double(j)});
    i = j;
  }
  return out;
}

// Thirteen ASCII digits.
constexpr bool is_ean13_text(std::string_view text) {
  return text.size() == 13 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Thirteen digits whose check digit holds.
constexpr bool valid_ean13(std::string_view text) {
  return is_ean13_text(text) && text[12] - '0' == gtin_check_digit(text.substr(0, 12));
}

} // namespace velunor::scan
