#include "common/printable.h"

#include <cstddef>

#include <fmt/format.h>

#include "common/utf8.h"

namespace velunor {

namespace {

constexpr char32_t kGroupSeparator = 0x1D;

// The controls of the Unicode bidirectional algorithm and the two separators that end a line or
// a paragraph: each changes the order or the lines in which the characters around it are shown.
bool reorders_or_breaks(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string shown(std::string_view text, bool keep_group_separator) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const auto scalar = next_scalar(text, pos);
    if (!scalar) {
      for (size_t i = start; i < pos; ++i)
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      continue;
    }
    const char32_t c = *scalar;
    if ((c < 0x20 && !(keep_group_separator && c == kGroupSeparator)) || c == 0x7F)
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    else if ((c >= 0x80 && c < 0xA0) || reorders_or_breaks(c))
      out += fmt::format("\\u{{{:02X}}}", static_cast<unsigned>(c));
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

} // namespace

std::string printable(std::string_view text) { return shown(text, false); }

std::string printable_code(std::string_view code) { return shown(code, true); }

} // namespace velunor
