#pragma once
// Medicine codes: the structured code of a pack's Data Matrix (a GS1 element string) and the
// decision whether a scanned text is a medicine code at all.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "model/domain/product_code.h"

namespace velunor::domain {

// The medicine code of a GS1 element string; every field is present in a parsed value.
struct DrugItemDto {
  std::string gtin;                   // 14 characters, AI 01 as ProductCode::parse gives it
  std::string ntin;                   // 6 characters: AI 712, or from a national-range gtin
  std::string serial;                 // AI 21, not empty
  std::string batch;                  // AI 10, not empty
  std::chrono::year_month_day expiry; // AI 17

  // Strict: all five fields are required, and a plain 13- or 14-digit product code is refused
  // (those are read with ProductCode::parse). The error is a text for people.
  static Expected<DrugItemDto, std::string> parse(std::string_view scanned);

  bool operator==(const DrugItemDto &) const = default;
};

// Whether a scanned text (as received) is a medicine code: a plain 13-digit product code, or a
// text of 13 bytes or more that parses as a DrugItemDto.
bool is_drug_code(std::string_view scanned);

// The national code carried by a scanned medicine code, or nothing.
std::optional<std::string> extract_national_code(std::string_view scanned);

} // namespace velunor::domain
