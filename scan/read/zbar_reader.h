#pragma once
// The second reader (ZBar) over 8-bit grey buffers, EAN-13 only. No ZBar header leaks out of
// here: ZXing's macros break it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scan/core/rgb_image.h"
#include "scan/read/reader_point.h"

namespace velunor::scan {

struct ZbarSymbol {
  std::string data;                // the symbol's bytes as the reader gives them
  std::vector<ReaderPoint> points; // the reader's location polygon, in buffer pixels
};

// Scans a grey buffer of exactly width × height bytes with only EAN-13 enabled and the inverted
// rescan on (when a scan finds nothing, the buffer is scanned again with every byte inverted).
// Gives the symbols in the reader's order. A buffer of another length, a zero-area picture and
// any failure of the reader give no symbols. Thread-safe: every call has its own scanner.
// `density` above 1 scans only every density-th row and column (for very large pictures, whose
// codes span many scan lines).
std::vector<ZbarSymbol> zbar_scan_ean13(std::span<const uint8_t> grey, uint32_t width,
                                        uint32_t height, uint32_t density = 1);
std::vector<ZbarSymbol> zbar_scan_ean13(const GrayImage &grey, uint32_t density = 1);

} // namespace velunor::scan
