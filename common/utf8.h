#pragma once
// Small UTF-8 helpers for the texts that go into files, reports and dialogs: scanned codes and
// product names arrive as bytes that are meant to be UTF-8 but are not checked anywhere else.

#include <filesystem>
#include <string>
#include <string_view>

namespace velunor {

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
