#pragma once
// Float to unsigned conversions that never wrap or invoke undefined behaviour: not-a-number and
// negative values give 0, values beyond the type's range give its maximum.

#include <cmath>
#include <cstdint>
#include <limits>

namespace velunor::scan {

// Truncation toward zero, saturated to 0 .. 4294967295.
inline uint32_t saturate_u32(double value) {
  if (!(value > 0.0)) // also not-a-number
    return 0;
  if (value >= 4294967295.0)
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// Nearest whole number, halves away from zero, saturated like saturate_u32.
inline uint32_t round_u32(float value) {
  return saturate_u32(std::round(static_cast<double>(value)));
}

} // namespace velunor::scan
