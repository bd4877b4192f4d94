#pragma once
// A point that a barcode reader reports, in pixels of the buffer it read.

#include <cstdint>

namespace velunor::scan {

struct ReaderPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const ReaderPoint &) const = default;
};

} // namespace velunor::scan
