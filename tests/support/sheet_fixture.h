#pragma once
// Pictures of pharmacy sheets for the tests and benchmarks, drawn at run time: 7 columns by
// 4 rows of medicine codes (EAN-13 and GS1 Data Matrix of the national range) below a header
// that carries the sheet identifier as Code 128 near the left edge. Every code comes with its
// true box, so that a test can build a localisation model that returns exactly those boxes.
//
//   auto sheet = make_sheet(default_sheet(1920, 1080));
//   auto turned = make_sheet(default_sheet(1920, 1080, /*upside_down=*/true));
//   sheet.codes  // in the sheet's reading order: columns left to right, each bottom to top

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scan/core/rgb_image.h"
#include "scan/read/barcode_decoder.h"

namespace velunor::testing {

enum class CodeKind { Ean13, DataMatrix, Code128 };

inline constexpr int kSheetColumns = 7;
inline constexpr int kSheetRows = 4;

// A 13-digit EAN-13 of the national range: "847000", the 6-digit national code, check digit.
std::string national_ean13(uint32_t national_code);
// The scanned form (0x1D separators) of a GS1 element string with the national product code of
// `national_code`, an expiry date, a batch and a serial number. For a text that must pass as a
// medicine code keep "10", "17", "21" and "712" out of the batch and serial.
std::string national_gs1(uint32_t national_code, std::string_view batch, std::string_view serial);

struct SheetCell {
  std::string text; // as a reader gives it back (13 digits, or the GS1 scanned form)
  CodeKind kind = CodeKind::Ean13;
};

struct SheetLayout {
  uint32_t width = 1920;
  uint32_t height = 1080;
  // Row by row from the top-left cell, up to 7 × 4; an empty text leaves its cell blank.
  std::vector<SheetCell> cells;
  std::string sheet_id = "QZ20250117"; // empty: no identifier
  bool upside_down = false;            // the whole picture turned by 180 degrees
  double blur_sigma = 0.0;             // Gaussian softening, as a camera gives
  uint8_t paper = 255;                 // grey level of the paper
};

// 28 distinct codes: EAN-13 and Data Matrix alternating like a chequerboard.
std::vector<SheetCell> default_cells();
SheetLayout default_sheet(uint32_t width, uint32_t height, bool upside_down = false);

struct PlacedCode {
  std::string text;
  CodeKind kind = CodeKind::Ean13;
  scan::PixelBox box; // the symbol's own area (without quiet zone) in the final picture
  int column = 0;     // on the sheet, 0 = left (as printed, whatever the picture's turn)
  int row = 0;        // on the sheet, 0 = top
};

struct SheetPicture {
  scan::RgbImage image;
  std::vector<PlacedCode> codes; // reading order: columns left to right, each bottom to top
  std::optional<PlacedCode> identifier;
};

SheetPicture make_sheet(const SheetLayout &layout);

// The texts of `codes` in their order.
std::vector<std::string> texts_of(const std::vector<PlacedCode> &codes);
// The true boxes of the sheet's codes (reading order).
std::vector<scan::PixelBox> boxes_of(const std::vector<PlacedCode> &codes);

} // namespace velunor::testing
