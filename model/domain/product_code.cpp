/*
 * Brings product codes to one 14-character form and extracts the national code from those in the
 * national range. Parsing enforces the length alone, so later steps can rely on the size but not
 * on the characters being digits.
 */
#include "model/domain/product_code.h"

#include <fmt/format.h>

#include "common/logging.h"
#include "common/printable.h"

namespace velunor::domain {

Expected<ProductCode, std::string> ProductCode::parse(std::string_view text) {
  auto &log = velunor::log::logger(velunor::log::kDrug);
  log.debug("Trying to parse: ->{}<-", printable_code(text));
  std::string code;
  // The added zero lets both lengths share the check below, where the check digit is at index 13.
  if (text.size() == 13)
    code.append(1, '0').append(text);
  else if (text.size() == 14)
    code.assign(text);
  else
    return unexpected(fmt::format("{} has invalid length (expected 13 or 14 digits)", text));

  const int expected = gtin_check_digit(std::string_view(code).substr(0, 13));
  if (code[13] != static_cast<char>('0' + expected))
    log.warn("Checksum {} differs from {} last digit", expected, printable_code(code));
  return ProductCode(std::move(code));
}

Expected<std::string, std::string> parse_national_code(std::string_view text) {
  if (text.size() == 6 || text.size() == 7)
    return std::string(text.substr(0, 6));
  return unexpected(
      fmt::format("{} has invalid length (expected 6 or 7 digits, got {})", text, text.size()));
}

std::optional<std::string> national_code_from_gtin(const ProductCode &code) {
  const std::string_view text = code.as_str();
  if (text.size() < kNationalPrefix.size() || !text.starts_with(kNationalPrefix))
    return std::nullopt;
  // Fourteen characters less the seven of the prefix leave seven: the national code and the check
  // digit, which is dropped.
  auto national = parse_national_code(text.substr(kNationalPrefix.size()));
  if (!national)
    return std::nullopt;
  return std::move(national).value();
}

} // namespace velunor::domain
