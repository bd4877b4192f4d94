// All barcodes of a whole picture with their positions: the multi-format reader's codes with
// angle and box, then the EAN-13 codes that only the second reader found, with a zero box. Every
// product code reported has passed the check of read_check.h.

#include <algorithm>
#include <set>
#include <string>

#include <tbb/task_group.h>

#include "common/thread_handoff.h"
#include "common/utf8.h"
#include "scan/check/ean13_symbol.h"
#include "scan/check/read_check.h"
#include "scan/check/symbol_quad.h"
#include "scan/core/image_ops.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/box_geometry.h"
#include "scan/read/decoder.h"
#include "scan/read/multiple_read.h"
#include "scan/read/witness_readers.h"
#include "scan/read/zbar_reader.h"

namespace velunor::scan {

namespace {

// On pictures of camera-sensor size (over 4 megapixels) the second reader scans every other row
// and column: every code there spans dozens of lines, and the time of the pass halves.
// Pictures above this many pixels are of camera-sensor size.
constexpr uint64_t kSensorSizePixels = 4'000'000;
// The second reader's density there: every this many rows and columns.
constexpr uint32_t kSensorSizeDensity = 2;

uint32_t second_reader_density(const GrayImage &gray) {
  return static_cast<uint64_t>(gray.width) * gray.height > kSensorSizePixels ? kSensorSizeDensity
                                                                             : 1;
}

} // namespace

std::vector<BarcodeResult> BarcodeDecoder::decode_with_positions(const RgbImage &image) const {
  if (image.empty())
    return {};
  GrayImage gray;
  try {
    gray = to_luma(image);
  } catch (...) {
    return {};
  }

  // The two readers are independent: run them side by side, the second on the pool (its body
  // is copied into the task, so that reading its captures is part of oneTBB's hand-off).
  std::vector<CodeRead> codes;
  std::vector<ZbarSymbol> symbols;
  const HandOff to_pool, from_pool;
  tbb::task_group second_reader;
  to_pool.give();
  second_reader.run([&] {
    to_pool.take();
    try {
      symbols = zbar_scan_ean13(gray, second_reader_density(gray));
    } catch (...) {
      symbols.clear();
    }
    from_pool.give();
  });
  codes = read_all_codes(gray, format_hint);
  second_reader.wait();
  from_pool.take();

  std::vector<BarcodeResult> results;
  std::set<std::string> seen;
  std::vector<SymbolQuad> places; // of the first reader's product codes
  for (CodeRead &code : codes) {
    if (is_ean13_text(code.text) && code.points.size() == 4)
      places.push_back({code.points[0], code.points[1], code.points[2], code.points[3]});
    BarcodeResult result;
    if (code.points.size() >= 2) {
      result.angle = points_angle(code.points[0], code.points[1]);
      result.position = points_box(code.points, image.width, image.height);
    }
    seen.insert(code.text);
    result.text = std::move(code.text);
    results.push_back(std::move(result));
  }
  for (ZbarSymbol &symbol : symbols) {
    if (!is_valid_utf8(symbol.data) || seen.contains(symbol.data) || symbol.points.empty())
      continue;
    std::vector<PointF> points;
    for (const ReaderPoint &p : symbol.points)
      points.push_back(to_point(p));
    const SymbolQuad place = place_of_read(gray, EanReader::Second, points);
    // A code the first reader read differently at the same place was already checked against
    // this reader; a code of its own must pass the check.
    const bool read_elsewhere = std::none_of(
        places.begin(), places.end(), [&](const SymbolQuad &q) { return same_place(q, place); });
    if (read_elsewhere &&
        confirm_ean13(gray, symbol.data, EanReader::Second, place, platform_witness_readers()))
      results.push_back({std::move(symbol.data), std::nullopt, PixelBox{0, 0, 0, 0}});
  }
  return results;
}

} // namespace velunor::scan
