/*
 * Draws a sheet of codes and records where each symbol landed, so that the picture and the
 * expected answers come from one calculation. make_sheet sizes the symbols as fractions of the
 * picture, places the header symbol and the cells, then sorts the records into reading order. Blur
 * and the half turn are applied last, to the finished picture; the turn also moves the recorded
 * boxes, but not their columns, rows or order.
 */
#include "support/sheet_fixture.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "support/barcode_images.h"

namespace velunor::testing {

std::string national_ean13(uint32_t national_code) {
  // The remainder keeps the national code within six digits, so the check digit is worked out from
  // 12 digits: 42 gives "847000000042".
  return ean13_with_check(fmt::format("847000{:06}", national_code % 1000000));
}

std::string national_gs1(uint32_t national_code, std::string_view batch, std::string_view serial) {
  // The leading zero makes the 14 digits that GS1 element 01 requires. Element 17 is the expiry
  // date as YYMMDD, here 31 December 2027.
  const std::string gtin = "0" + national_ean13(national_code);
  return gs1_scanned_form(fmt::format("[01]{}[17]271231[10]{}[21]{}", gtin, batch, serial));
}

namespace {

// Two capital letters naming a number below 676.
std::string letters(int n) {
  return {static_cast<char>('A' + (n / 26) % 26), static_cast<char>('A' + n % 26)};
}

} // namespace

std::vector<SheetCell> default_cells() {
  std::vector<SheetCell> cells;
  for (int row = 0; row < kSheetRows; ++row)
    for (int col = 0; col < kSheetColumns; ++col) {
      const int index = row * kSheetColumns + col;
      // Steps of 7 give each cell its own code, 650011 to 650200. Cell 1, a Data Matrix, gets
      // 650018 with batch "LTAB" and serial "SNAIQ".
      const uint32_t national = 650011 + 7 * static_cast<uint32_t>(index);
      if ((row + col) % 2 == 0)
        cells.push_back({national_ean13(national), CodeKind::Ean13});
      else
        // Letters only: digits such as "21" or "17" inside a batch or serial would read as the
        // start of the next element when the separator is missing.
        cells.push_back({national_gs1(national, fmt::format("LT{}", letters(index)),
                                      fmt::format("SN{}Q", letters(index + 7))),
                         CodeKind::DataMatrix});
    }
  return cells;
}

SheetLayout default_sheet(uint32_t width, uint32_t height, bool upside_down) {
  SheetLayout layout;
  layout.width = width;
  layout.height = height;
  layout.cells = default_cells();
  layout.upside_down = upside_down;
  return layout;
}

namespace {

// Rounds down, but never to 0, so a small picture still gets modules of one pixel.
uint32_t at_least_one(double v) { return std::max<uint32_t>(1, static_cast<uint32_t>(v)); }

scan::PixelBox turned_box(const scan::PixelBox &b, uint32_t width, uint32_t height) {
  // After a half turn the old right edge is the new left one: x 100 and width 200 in a 1920-pixel
  // picture give 1920 - 100 - 200 = 1620.
  return {width - b.x - b.width, height - b.y - b.height, b.width, b.height};
}

} // namespace

SheetPicture make_sheet(const SheetLayout &layout) {
  const uint32_t W = layout.width, H = layout.height;
  SheetPicture out;
  out.image = blank_canvas(W, H, layout.paper);

  // Header band with the identifier near the left edge.
  const double band = 0.14 * H;
  if (!layout.sheet_id.empty()) {
    CodeStyle style{.module = at_least_one(W / 960.0), .quiet = 0, .height = 0};
    // The height is counted in modules, hence the division: at 1920 × 1080 the module is 2 and the
    // height 0.55 * 151.2 / 2, cut to 41.
    style.height = at_least_one(0.55 * band / style.module);
    const auto symbol = render_code128(layout.sheet_id, style);
    const auto x = static_cast<uint32_t>(0.02 * W);
    const auto y = static_cast<uint32_t>((band - symbol.height) / 2 + 0.02 * H);
    place(out.image, symbol, x, y);
    out.identifier =
        PlacedCode{layout.sheet_id, CodeKind::Code128, {x, y, symbol.width, symbol.height}, 0, 0};
  }

  // The grid of cells, each code centred in its cell.
  const double gx0 = 0.03 * W, gx1 = 0.97 * W, gy0 = 0.17 * H, gy1 = 0.97 * H;
  const double cell_w = (gx1 - gx0) / kSheetColumns, cell_h = (gy1 - gy0) / kSheetRows;
  // An EAN-13 is 95 modules wide and is meant to fill up to 80% of its cell. At 1920 × 1080 a cell
  // is about 257.8 × 216, which gives an EAN module of 2 (190 pixels in all), a height of 59
  // modules and a Data Matrix module of 4.
  const uint32_t ean_module = at_least_one(cell_w * 0.8 / 95.0);
  const uint32_t ean_height = at_least_one(0.55 * cell_h / ean_module);
  const uint32_t dm_module = at_least_one(0.55 * std::min(cell_w, cell_h) / 26.0);

  std::vector<PlacedCode> placed;
  for (size_t i = 0; i < layout.cells.size() && i < size_t{kSheetColumns * kSheetRows}; ++i) {
    const SheetCell &cell = layout.cells[i];
    // The place follows from the index in `layout.cells`, so a blank cell does not shift the later
    // ones.
    if (cell.text.empty())
      continue;
    const int row = static_cast<int>(i) / kSheetColumns;
    const int col = static_cast<int>(i) % kSheetColumns;
    scan::RgbImage symbol;
    switch (cell.kind) {
    case CodeKind::Ean13:
      symbol = render_ean13(cell.text, {.module = ean_module, .quiet = 0, .height = ean_height});
      break;
    case CodeKind::DataMatrix:
      symbol = render_gs1_datamatrix(cell.text, {.module = dm_module, .quiet = 0});
      break;
    case CodeKind::Code128:
      symbol = render_code128(cell.text, {.module = ean_module, .quiet = 0, .height = ean_height});
      break;
    }
    const auto x = static_cast<uint32_t>(gx0 + (col + 0.5) * cell_w - symbol.width / 2.0);
    const auto y = static_cast<uint32_t>(gy0 + (row + 0.5) * cell_h - symbol.height / 2.0);
    place(out.image, symbol, x, y);
    placed.push_back({cell.text, cell.kind, {x, y, symbol.width, symbol.height}, col, row});
  }

  // Reading order: columns left to right, each from the bottom row up.
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedCode &a, const PlacedCode &b) {
    // Sorting uses places on the sheet, not pixels, so the order is the same for a turned picture.
    return a.column != b.column ? a.column < b.column : a.row > b.row;
  });
  out.codes = std::move(placed);

  if (layout.blur_sigma > 0) {
    // The Mat shares the picture's buffer, so the blur changes it in place; the zero size lets
    // OpenCV derive the kernel from sigma.
    cv::Mat mat(static_cast<int>(H), static_cast<int>(W), CV_8UC3, out.image.pixels.data());
    cv::GaussianBlur(mat, mat, cv::Size(0, 0), layout.blur_sigma);
  }
  if (layout.upside_down) {
    out.image = rotated(out.image, 180);
    // The boxes must follow the pixels; a half turn keeps the picture's size, so W and H still
    // hold.
    for (PlacedCode &code : out.codes)
      code.box = turned_box(code.box, W, H);
    if (out.identifier)
      out.identifier->box = turned_box(out.identifier->box, W, H);
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<PlacedCode> &codes) {
  std::vector<std::string> out;
  for (const PlacedCode &code : codes)
    out.push_back(code.text);
  return out;
}

std::vector<scan::PixelBox> boxes_of(const std::vector<PlacedCode> &codes) {
  std::vector<scan::PixelBox> out;
  for (const PlacedCode &code : codes)
    out.push_back(code.box);
  return out;
}

} // namespace velunor::testing
