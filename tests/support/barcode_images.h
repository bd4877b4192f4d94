#pragma once
// Real barcode pictures for the tests, drawn with libzint.
//
// Every render_* function gives black modules on white, `module` pixels per module, with a white
// quiet zone of `quiet` modules on every side, and no human-readable text. They throw
// std::invalid_argument when zint refuses the data.
//
//   auto pack = render_ean13(ean13_with_check("841234567890"));       // 13 digits
//   auto dm = render_gs1_datamatrix("0108412345678905\x1d" "10ABC");   // or "[01]...[10]ABC"
//   auto id = render_code128("QZ123456");
//   scan::RgbImage page = blank_canvas(800, 600);
//   place(page, rotated(dm, 90), 100, 50);
//
// The picture helpers (blank_canvas, place, rotated, inverted) work on their own and do not
// depend on the scanning library's pixel operations.

#include <cstdint>
#include <string>
#include <string_view>

#include "scan/core/rgb_image.h"

namespace velunor::testing {

struct CodeStyle {
  uint32_t module = 3;  // pixels per module (the narrowest bar, or one Data Matrix cell)
  uint32_t quiet = 10;  // white border in modules on every side
  uint32_t height = 50; // bar height in modules (linear codes only)
};

// The EAN-13 check digit of the first 12 digits of `digits` (12 or 13 digits given).
char ean13_check_digit(std::string_view digits);
// The 12 digits followed by their check digit.
std::string ean13_with_check(std::string_view twelve_digits);

// EAN-13 from 13 digits (the check digit must be right) or from 12 (zint adds it).
scan::RgbImage render_ean13(std::string_view digits, CodeStyle style = {});

// GS1 Data Matrix from an element string. Accepted forms:
//   - zint's bracket syntax "[01]08412345678905[17]261231[10]ABC";
//   - the scanned form: application identifiers and values run together, variable-length
//     values ended by the group separator 0x1D ("0108412345678905" "17261231" "10ABC\x1d" "21X").
// A reader gives the scanned form back (0x1D between a variable-length value and the next AI).
scan::RgbImage render_gs1_datamatrix(std::string_view element_string,
                                     CodeStyle style = {.module = 4, .quiet = 4});
// The scanned form of an element string given in bracket syntax (for comparing with reads).
std::string gs1_scanned_form(std::string_view bracketed);

// Code 128 of printable ASCII text.
scan::RgbImage render_code128(std::string_view text, CodeStyle style = {});

// A picture of one colour (white by default).
scan::RgbImage blank_canvas(uint32_t width, uint32_t height, uint8_t grey = 255);
// Copies `code` onto `canvas` with its top-left corner at (x, y); what falls outside is dropped.
void place(scan::RgbImage &canvas, const scan::RgbImage &code, int64_t x, int64_t y);
// The picture turned clockwise by 0, 90, 180 or 270 degrees (other values throw).
scan::RgbImage rotated(const scan::RgbImage &image, int degrees);
// Light and dark swapped: every byte b becomes 255 - b.
scan::RgbImage inverted(const scan::RgbImage &image);

} // namespace velunor::testing
