#pragma once
// The EAN-13 symbol: the 7-module codes of the digits and the parity pattern that carries the
// first digit, shared by everything that draws or decodes the bars; and the check digit.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace velunor::scan {

// Left-half digit codes of odd parity (L), most significant bit first, a set bit a bar; even
// parity (G) is the R code mirrored, R the L code inverted.
inline constexpr std::array<uint8_t, 10> kEan13CodeL = {0b0001101, 0b0011001, 0b0010011, 0b0111101,
                                                        0b0100011, 0b0110001, 0b0101111, 0b0111011,
                                                        0b0110111, 0b0001011};
// Parity of the six left digits for each first digit, bit 5 the first of them; a set bit: G.
inline constexpr std::array<uint8_t, 10> kEan13Parity = {0b000000, 0b001011, 0b001101, 0b001110,
                                                         0b010011, 0b011001, 0b011100, 0b010101,
                                                         0b010110, 0b011010};

// Thirteen ASCII digits.
inline bool is_ean13_text(std::string_view text) {
  return text.size() == 13 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Thirteen digits whose check digit holds.
inline bool valid_ean13(std::string_view text) {
  if (!is_ean13_text(text))
    return false;
  int sum = 0;
  for (size_t i = 0; i < text.size(); ++i)
    sum += (text[i] - '0') * (i % 2 ? 3 : 1);
  return sum % 10 == 0;
}

} // namespace velunor::scan
