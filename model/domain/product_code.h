#pragma once
// Product codes (GTIN-14) and the six-character national codes of the national range.

#include <optional>
#include <string>
#include <string_view>

#include "common/check_digit.h"
#include "common/expected.h"

namespace velunor::domain {

// Product codes of the national range begin with this prefix, followed by the national code and
// the check digit.
inline constexpr std::string_view kNationalPrefix = "0847000";

// A 14-character product code. Its characters need not be digits, and a wrong check digit is
// only reported in the log.
class ProductCode {
public:
  // 13 bytes get a leading "0", 14 bytes are taken as they are; any other length is refused.
  static Expected<ProductCode, std::string> parse(std::string_view text);

  const std::string &as_str() const noexcept { return code_; }
  bool operator==(const ProductCode &) const = default;

private:
  explicit ProductCode(std::string code) : code_(std::move(code)) {}
  std::string code_;
};

// The GS1 modulo-10 check digit of the decimal digits in `text` (other characters are skipped).
using velunor::gtin_check_digit;

// A 6-byte text is the national code; of a 7-byte text the first six characters are.
Expected<std::string, std::string> parse_national_code(std::string_view text);

// The national code inside a product code of the national range, or nothing.
std::optional<std::string> national_code_from_gtin(const ProductCode &code);

} // namespace velunor::domain
