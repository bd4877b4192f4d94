// All barcodes of a whole picture with their positions: the multi-format reader's codes with
// angle and box, then the EAN-13 codes that only the second reader found, with a zero box.

#include <set>
#include <string>

#include <tbb/parallel_invoke.h>

#include "scan/barcode_decoder.h"
#include "scan/box_geometry.h"
#include "common/utf8.h"
#include "scan/decoder.h"
#include "scan/image_ops.h"
#include "scan/multiple_read.h"
#include "scan/zbar_reader.h"

namespace velunor::scan {

namespace {

// On pictures of camera-sensor size (over 4 megapixels) the second reader scans every other row
// and column: every code there spans dozens of lines, and the time of the pass halves.
uint32_t second_reader_density(const GrayImage &gray) {
  return static_cast<uint64_t>(gray.width) * gray.height > 4'000'000 ? 2 : 1;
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

  // The two readers are independent: run them side by side.
  std::vector<CodeRead> codes;
  std::vector<ZbarSymbol> symbols;
  tbb::parallel_invoke([&] { codes = read_all_codes(gray, format_hint); },
                       [&] {
                         try {
                           symbols = zbar_scan_ean13(gray, second_reader_density(gray));
                         } catch (...) {
                           symbols.clear();
                         }
                       });

  std::vector<BarcodeResult> results;
  std::set<std::string> seen;
  for (CodeRead &code : codes) {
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
    if (!is_valid_utf8(symbol.data) || seen.contains(symbol.data))
      continue;
    results.push_back({std::move(symbol.data), std::nullopt, PixelBox{0, 0, 0, 0}});
  }
  return results;
}

} // namespace velunor::scan
