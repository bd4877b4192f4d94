/*
 * Converts between UTF-8 bytes and Unicode scalars. Validation, lossy decoding and trimming all
 * walk their input through next_scalar, which moves the shared position forward on success and
 * failure alike, so their loops always end. Encoding goes the other way through append_utf8, and
 * path conversion joins both directions, but only for ill-formed input.
 */
#include "common/utf8.h"

#include <cstdint>
#include <optional>

namespace velunor {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

} // namespace

std::optional<char32_t> next_scalar(std::string_view s, size_t &pos) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length = 0;
  char32_t value = 0;
  uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
  // C0 and C1 could only begin overlong two-byte forms, so they fall to the last branch together
  // with stray continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0)
      low = 0xA0; // no overlong forms
    if (lead == 0xED)
      high = 0x9F; // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    // A second byte below 0x90 would give a value under U+10000, which fits in three bytes.
    if (lead == 0xF0)
      low = 0x90;
    if (lead == 0xF4)
      high = 0x8F; // at most U+10FFFF
  } else {
    ++pos;
    return std::nullopt;
  }
  size_t i = pos + 1;
  for (size_t k = 1; k < length; ++k, ++i) {
    if (i >= s.size())
      break;
    const uint8_t b = byte(i);
    const uint8_t lo = k == 1 ? low : 0x80;
    const uint8_t hi = k == 1 ? high : 0xBF;
    // The byte that does not fit is left unread: for E2 82 41 the loop stops at 41, so the next
    // call still returns "A".
    if (b < lo || b > hi)
      break;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    value = (value << 6) | (b & 0x3F);
    if (k == length - 1) {
      pos = i + 1;
      return value;
    }
  }
  pos = i; // the lead byte and the continuation bytes that were valid so far
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size())
    if (!next_scalar(bytes, pos))
      return false;
  return true;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  // A scalar or a replacement uses up at least one byte, so the byte count is an upper bound.
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size())
    out.push_back(next_scalar(bytes, pos).value_or(kReplacement));
  return out;
}

// The value alone decides the length. Surrogates and values above U+10FFFF are not filtered, so
// the caller must pass real scalar values.
void append_utf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars)
    append_utf8(out, c);
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Find the first and the end of the last non-space scalar; ill-formed bytes count as text.
  size_t pos = 0, first = text.size(), end = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const auto scalar = next_scalar(text, pos);
    if (!scalar || !is_white_space(*scalar)) {
      // text.size() marks "nothing found yet"; a real start is always smaller.
      if (first == text.size())
        first = start;
      end = pos;
    }
  }
  // Holds for an empty text and for one of white space only, where `end` is still 0.
  if (first >= end)
    return {};
  return text.substr(first, end - first);
}

std::string path_to_utf8_lossy(const std::filesystem::path &path) {
  const std::string &native = path.native();
  return is_valid_utf8(native) ? native : encode_utf8(decode_utf8_lossy(native));
}

} // namespace velunor
