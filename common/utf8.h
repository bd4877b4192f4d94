#pragma once
// Small UTF-8 helpers for the texts that go into files, reports and dialogs: scanned codes and
// product names arrive as bytes that are meant to be UTF-8 but are not checked anywhere else.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velunor {

// The one UTF-8 decoder of the program, one scalar at a time. Decodes the scalar that starts at
// `pos` and moves `pos` past it. An ill-formed sequence (a stray or invalid byte, an overlong
// form, a surrogate, a value above U+10FFFF, a sequence cut short) gives nothing and moves `pos`
// past its maximal subpart: the lead byte and the continuation bytes that were valid so far, at
// least one byte. `pos` must be before the end of `bytes`.
std::optional<char32_t> next_scalar(std::string_view bytes, std::size_t &pos);

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The Unicode scalar values of the bytes; every maximal ill-formed subsequence becomes U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);

void append_utf8(std::string &out, char32_t scalar);
std::string encode_utf8(std::u32string_view scalars);

// Removes Unicode white space (the White_Space property) at both ends of a UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path &path);

} // namespace velunor
