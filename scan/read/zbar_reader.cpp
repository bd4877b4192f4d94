/*
 * Runs one ZBar scan per call over a grey buffer the caller owns. A scanner is configured, the
 * buffer is wrapped in a ZBar image, and the symbols found are copied into plain strings and
 * points before both ZBar objects are destroyed. A failure gives an empty list, just like a
 * picture without codes.
 */
#include "scan/read/zbar_reader.h"

#include <zbar.h>

#include <algorithm>
#include <memory>

namespace velunor::scan {
namespace {

// The sparsest scan the reader is asked for: every this many rows and columns at most.
constexpr uint32_t kSparsestDensity = 64;

struct ScannerDeleter {
  void operator()(zbar::zbar_image_scanner_t *s) const { zbar::zbar_image_scanner_destroy(s); }
};
struct ImageDeleter {
  void operator()(zbar::zbar_image_t *i) const { zbar::zbar_image_destroy(i); }
};

} // namespace

std::vector<ZbarSymbol> zbar_scan_ean13(std::span<const uint8_t> grey, uint32_t width,
                                        uint32_t height, uint32_t density) {
  std::vector<ZbarSymbol> symbols;
  // The cast widens the product before it can wrap at 32 bits; a buffer shorter than width ×
  // height would be read past its end.
  if (width == 0 || height == 0 || grey.size() != static_cast<size_t>(width) * height)
    return symbols;
  try {
    std::unique_ptr<zbar::zbar_image_scanner_t, ScannerDeleter> scanner(
        zbar::zbar_image_scanner_create());
    if (!scanner)
      return symbols;
    // ZBAR_NONE addresses every symbology at once, so this comes first: after the next call it
    // would switch EAN-13 off again.
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_EAN13, zbar::ZBAR_CFG_ENABLE, 1);
    zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE,
                                        zbar::ZBAR_CFG_TEST_INVERTED, 1);
    if (density > 1) {
      // A density of 100 is held to 64; 0 and 1 skip this block and keep the scanner's default.
      const int every = static_cast<int>(std::min<uint32_t>(density, kSparsestDensity));
      zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_X_DENSITY,
                                          every);
      zbar::zbar_image_scanner_set_config(scanner.get(), zbar::ZBAR_NONE, zbar::ZBAR_CFG_Y_DENSITY,
                                          every);
    }

    std::unique_ptr<zbar::zbar_image_t, ImageDeleter> image(zbar::zbar_image_create());
    if (!image)
      return symbols;
    // Y800 is one grey byte per pixel, matching the length checked above.
    zbar::zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar::zbar_image_set_size(image.get(), width, height);
    // The reader only reads the buffer; no clean-up handler, the caller owns it.
    zbar::zbar_image_set_data(image.get(), grey.data(), grey.size(), nullptr);

    // Negative means an error and zero means no symbols.
    if (zbar::zbar_scan_image(scanner.get(), image.get()) <= 0)
      return symbols;
    // The symbols belong to the image, so their text and points are copied while it is alive.
    for (const zbar::zbar_symbol_t *s = zbar::zbar_image_first_symbol(image.get()); s;
         s = zbar::zbar_symbol_next(s)) {
      ZbarSymbol symbol;
      const char *data = zbar::zbar_symbol_get_data(s);
      if (data)
        symbol.data.assign(data, zbar::zbar_symbol_get_data_length(s));
      const unsigned n = zbar::zbar_symbol_get_loc_size(s);
      for (unsigned i = 0; i < n; ++i)
        symbol.points.push_back(
            {zbar::zbar_symbol_get_loc_x(s, i), zbar::zbar_symbol_get_loc_y(s, i)});
      symbols.push_back(std::move(symbol));
    }
  } catch (...) {
    // Symbols gathered before the exception are dropped, so a partial list is not returned.
    symbols.clear();
  }
  return symbols;
}

std::vector<ZbarSymbol> zbar_scan_ean13(const GrayImage &grey, uint32_t density) {
  return zbar_scan_ean13(std::span<const uint8_t>(grey.pixels), grey.width, grey.height, density);
}

} // namespace velunor::scan
