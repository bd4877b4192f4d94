#pragma once
// The building blocks of reading a GS1 element string as a scanner delivers it: cleaning the
// scanned text, finding where a variable-length value ends, and reading the six-digit expiry.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace velunor::domain {

// The group separator that ends a variable-length value.
inline constexpr char kGroupSeparator = '\x1d';

// Turns the separator's terminal escape sequences into GS, removes line ends and keeps only GS
// and printable ASCII (see normalise_scan_text in gs1.cpp for the exact order of the steps).
std::string normalise_scan_text(std::string_view text);

// Keeps GS and the printable ASCII characters 0x20..0x7E, in their order; drops the rest.
std::string keep_scan_chars(std::string_view text);

// The end of the variable-length value that starts at `start`: the first GS at or after `start`,
// or the first later position where one of `terminators` (tried in their order) counts as the
// next application identifier, or the text's length. A terminator never counts at `start`
// itself, so a value may begin with the digits of another identifier.
std::size_t find_field_end(std::string_view text, std::size_t start,
                           std::initializer_list<std::string_view> terminators);

// Reads six characters as two-digit year, month and day (years 00-69 are 2000-2069, 70-99 are
// 1970-1999). Day 00 means the last day of the month. The error is the reason only:
// "input contains invalid characters" or "input is out of range".
Expected<std::chrono::year_month_day, std::string> parse_expiry_date(std::string_view six);

} // namespace velunor::domain
