#pragma once
// The GS1 check digit of product codes (EAN-13, GTIN-14): the digits before it weighted 3, 1,
// 3, 1, … from the right, and the digit that brings their sum to a multiple of ten.

#include <string_view>

namespace velunor {

// The check digit (0..9) for `digits`, the code without its last digit. Characters that are not
// digits are skipped.
constexpr int gtin_check_digit(std::string_view digits) {
  int sum = 0;
  bool triple = true;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it < '0' || *it > '9')
      continue;
    sum += (*it - '0') * (triple ? 3 : 1);
    triple = !triple;
  }
  return (10 - sum % 10) % 10;
}

} // namespace velunor
