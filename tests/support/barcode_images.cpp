/*
 * Turns barcode text into RGB pictures through libzint and reshapes such pictures pixel by pixel.
 * Each renderer checks or rewrites its input where needed, configures a symbol through make_symbol
 * and hands ownership to encode, which copies the bitmap out before the symbol is freed. GS1 text
 * travels both ways: to_bracketed parses the scanned form into zint's bracket syntax and
 * gs1_scanned_form goes back. Both consult fixed_element_length, so a change to that table affects
 * both directions.
 */
#include "support/barcode_images.h"

#include <zint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "common/check_digit.h"

namespace velunor::testing {
namespace {

constexpr char kGroupSeparator = '\x1d';

struct SymbolDeleter {
  void operator()(zint_symbol *symbol) const { ZBarcode_Delete(symbol); }
};
using Symbol = std::unique_ptr<zint_symbol, SymbolDeleter>;

// Common set-up for the renderers. A module of 3 becomes scale 1.5, and a module of 0 is treated
// as 1, so the scale is at least 0.5.
Symbol make_symbol(int symbology, const CodeStyle &style) {
  Symbol symbol(ZBarcode_Create());
  if (!symbol)
    throw std::runtime_error("zint: out of memory");
  symbol->symbology = symbology;
  // Raster output draws one module as 2 × scale pixels.
  symbol->scale = static_cast<float>(std::max<uint32_t>(style.module, 1)) / 2.0f;
  // This whitespace, counted in modules, is the whole quiet zone: the flag below keeps zint from
  // adding a symbology's own margin. With quiet 0 the image therefore ends at the code's edge.
  symbol->whitespace_width = static_cast<int>(style.quiet);
  symbol->whitespace_height = static_cast<int>(style.quiet);
  symbol->output_options |= BARCODE_NO_QUIET_ZONES;
  symbol->show_hrt = 0;
  return symbol;
}

scan::RgbImage encode(Symbol symbol, std::string_view data) {
  const int rc =
      ZBarcode_Encode_and_Buffer(symbol.get(), reinterpret_cast<const unsigned char *>(data.data()),
                                 static_cast<int>(data.size()), 0);
  // Codes below ZINT_ERROR are warnings, with a symbol still drawn, and are let through.
  if (rc >= ZINT_ERROR)
    throw std::invalid_argument(std::string("zint: ") + symbol->errtxt);
  const auto width = static_cast<uint32_t>(symbol->bitmap_width);
  const auto height = static_cast<uint32_t>(symbol->bitmap_height);
  // zint's bitmap is packed RGB, three bytes a pixel without row padding, so one copy fills an
  // image of the same size.
  scan::RgbImage image(width, height);
  std::memcpy(image.pixels.data(), symbol->bitmap, image.pixels.size());
  return image;
}

// Digits in the application identifier, from its first two digits.
size_t ai_length(std::string_view text) {
  // Later parsing relies on this check: fixed_element_length computes with the same two characters
  // without testing that they are digits.
  if (text.size() < 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
    throw std::invalid_argument("GS1: element string does not start with an AI");
  const int prefix = (text[0] - '0') * 10 + (text[1] - '0');
  switch (prefix) {
  case 23:
  case 24:
  case 25:
  case 40:
  case 41:
  case 42:
  case 71:
    return 3;
  case 31:
  case 32:
  case 33:
  case 34:
  case 35:
  case 36:
  case 39:
  case 43:
  case 70:
  case 72:
  case 80:
  case 81:
  case 82:
    return 4;
  default:
    return 2;
  }
}

// Length of AI plus value for the AIs of predefined length, by their first two digits.
std::optional<size_t> fixed_element_length(std::string_view text) {
  if (text.size() < 2)
    return std::nullopt;
  const int prefix = (text[0] - '0') * 10 + (text[1] - '0');
  switch (prefix) {
  // The AI is counted in: 00 carries 18 digits, so 2 + 18 = 20. The entries 31 to 36 have a
  // four-digit AI and six digits of value, 10 in all.
  case 0:
    return 20;
  case 1:
  case 2:
  case 3:
    return 16;
  case 4:
    return 18;
  case 11:
  case 12:
  case 13:
  case 14:
  case 15:
  case 16:
  case 17:
  case 18:
  case 19:
    return 8;
  case 20:
    return 4;
  case 31:
  case 32:
  case 33:
  case 34:
  case 35:
  case 36:
    return 10;
  case 41:
    return 16;
  default:
    return std::nullopt;
  }
}

// Walks the elements from left to right: "0108412345678905" has the fixed length 16 and yields
// [01]08412345678905, then "10ABC" runs to the separator or the end and yields [10]ABC.
std::string to_bracketed(std::string_view scanned) {
  std::string out;
  size_t i = 0;
  while (i < scanned.size()) {
    if (scanned[i] == kGroupSeparator) {
      ++i;
      continue;
    }
    const std::string_view rest = scanned.substr(i);
    const size_t ai = ai_length(rest);
    if (rest.size() < ai ||
        !std::all_of(rest.begin(), rest.begin() + ai, [](char c) { return c >= '0' && c <= '9'; }))
      throw std::invalid_argument("GS1: application identifier is not numeric");
    size_t end;
    // A fixed length wins over a separator found inside it; a shorter remainder is taken as it is,
    // and zint judges the value.
    if (auto fixed = fixed_element_length(rest))
      end = std::min(*fixed, rest.size());
    else
      end = std::min(rest.find(kGroupSeparator), rest.size());
    if (end <= ai)
      throw std::invalid_argument("GS1: application identifier without value");
    out += '[';
    out += rest.substr(0, ai);
    out += ']';
    out += rest.substr(ai, end - ai);
    i += end;
  }
  return out;
}

} // namespace

char ean13_check_digit(std::string_view digits) {
  if (digits.size() < 12)
    throw std::invalid_argument("EAN-13: need 12 digits");
  const std::string_view twelve = digits.substr(0, 12);
  if (!std::all_of(twelve.begin(), twelve.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw std::invalid_argument("EAN-13: not a digit");
  return static_cast<char>('0' + gtin_check_digit(twelve));
}

// Fewer than 12 characters throw in the check digit call; a 13th is dropped and replaced by the
// computed digit.
std::string ean13_with_check(std::string_view twelve_digits) {
  std::string out(twelve_digits.substr(0, 12));
  out += ean13_check_digit(twelve_digits);
  return out;
}

scan::RgbImage render_ean13(std::string_view digits, CodeStyle style) {
  if (digits.size() != 12 && digits.size() != 13)
    throw std::invalid_argument("EAN-13: need 12 or 13 digits");
  // zint is given 12 digits and computes the last one itself, so a wrong 13th digit has to be
  // caught here.
  if (digits.size() == 13 && digits[12] != ean13_check_digit(digits))
    throw std::invalid_argument("EAN-13: wrong check digit");
  auto symbol = make_symbol(BARCODE_EANX, style);
  symbol->height = static_cast<float>(style.height);
  return encode(std::move(symbol), digits.substr(0, 12));
}

scan::RgbImage render_gs1_datamatrix(std::string_view element_string, CodeStyle style) {
  auto symbol = make_symbol(BARCODE_DATAMATRIX, style);
  symbol->input_mode = GS1_MODE;
  symbol->option_3 = DM_SQUARE;
  const std::string bracketed = !element_string.empty() && element_string.front() == '['
                                    ? std::string(element_string)
                                    : to_bracketed(element_string);
  return encode(std::move(symbol), bracketed);
}

std::string gs1_scanned_form(std::string_view bracketed) {
  std::string out;
  // Set after a variable-length element and paid out before the next one, so the last value gets
  // no trailing separator: [10]ABC[21]X becomes 10ABC, 0x1D, 21X.
  bool pending_separator = false;
  size_t i = 0;
  while (i < bracketed.size()) {
    if (bracketed[i] != '[')
      throw std::invalid_argument("GS1: expected '['");
    const size_t close = bracketed.find(']', i);
    if (close == std::string_view::npos)
      throw std::invalid_argument("GS1: missing ']'");
    const std::string_view ai = bracketed.substr(i + 1, close - i - 1);
    const size_t next = std::min(bracketed.find('[', close), bracketed.size());
    const std::string_view value = bracketed.substr(close + 1, next - close - 1);
    if (pending_separator)
      out += kGroupSeparator;
    out += ai;
    out += value;
    pending_separator = !fixed_element_length(ai).has_value();
    i = next;
  }
  return out;
}

scan::RgbImage render_code128(std::string_view text, CodeStyle style) {
  auto symbol = make_symbol(BARCODE_CODE128, style);
  symbol->height = static_cast<float>(style.height);
  return encode(std::move(symbol), text);
}

scan::RgbImage blank_canvas(uint32_t width, uint32_t height, uint8_t grey) {
  return scan::RgbImage(width, height, grey);
}

void place(scan::RgbImage &canvas, const scan::RgbImage &code, int64_t x, int64_t y) {
  // Signed 64-bit coordinates let x and y be negative and keep the comparisons with unsigned sizes
  // from wrapping.
  for (int64_t row = 0; row < code.height; ++row) {
    const int64_t cy = y + row;
    if (cy < 0 || cy >= canvas.height)
      continue;
    for (int64_t col = 0; col < code.width; ++col) {
      const int64_t cx = x + col;
      if (cx < 0 || cx >= canvas.width)
        continue;
      std::memcpy(canvas.pixel(static_cast<uint32_t>(cx), static_cast<uint32_t>(cy)),
                  code.pixel(static_cast<uint32_t>(col), static_cast<uint32_t>(row)), 3);
    }
  }
}

scan::RgbImage rotated(const scan::RgbImage &image, int degrees) {
  const uint32_t w = image.width, h = image.height;
  switch (degrees) {
  case 0:
    return image;
  case 180: {
    scan::RgbImage out(w, h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        std::memcpy(out.pixel(w - 1 - x, h - 1 - y), image.pixel(x, y), 3);
    return out;
  }
  // Width and height swap. Source row y becomes column h - 1 - y, so in a 4 × 2 picture the
  // top-left pixel goes to (1, 0), the top right.
  case 90: {
    scan::RgbImage out(h, w);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        std::memcpy(out.pixel(h - 1 - y, x), image.pixel(x, y), 3);
    return out;
  }
  case 270: {
    scan::RgbImage out(h, w);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        std::memcpy(out.pixel(y, w - 1 - x), image.pixel(x, y), 3);
    return out;
  }
  default:
    throw std::invalid_argument("rotated: degrees must be 0, 90, 180 or 270");
  }
}

scan::RgbImage inverted(const scan::RgbImage &image) {
  scan::RgbImage out = image;
  for (auto &b : out.pixels)
    b = static_cast<uint8_t>(255 - b);
  return out;
}

} // namespace velunor::testing
