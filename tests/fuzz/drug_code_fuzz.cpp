// The medicine-code parsers on any scanned text: GS1 element strings, product codes and national
// codes. Besides not crashing, a parsed code must keep the parsers' promises.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "model/domain/drug.h"
#include "model/domain/gs1.h"
#include "model/domain/product_code.h"

using velunor::fuzz::require;
namespace drug = velunor::domain;

// Treats the raw bytes as one piece of text, without looking for a terminator or checking the
// encoding, and runs it through each medicine-code parser in turn. A parser may refuse the text by
// returning nothing, which passes; the promises about lengths and dates are checked on accepted
// results. The parsers get the raw text, while the cleaned copy serves the character check and the
// field search at the end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);

  const std::string clean = drug::normalise_scan_text(text);
  for (const char c : clean)
    require(c == drug::kGroupSeparator || (c >= 0x20 && c <= 0x7e),
            "normalised text holds only GS and printable ASCII");

  if (const auto item = drug::DrugItemDto::parse(text)) {
    require(item->gtin.size() == 14, "gtin has 14 characters");
    require(item->ntin.size() == 6, "ntin has 6 characters");
    require(!item->serial.empty() && !item->batch.empty(), "serial and batch are present");
    require(item->expiry.ok(), "expiry is a calendar date");
  }

  (void)drug::is_drug_code(text);
  const auto national = drug::extract_national_code(text);
  require(!national || national->size() == 6, "a national code has 6 characters");

  if (const auto code = drug::ProductCode::parse(text)) {
    require(code->as_str().size() == 14, "a product code has 14 characters");
    if (const auto from_gtin = drug::national_code_from_gtin(*code))
      require(from_gtin->size() == 6, "a national code has 6 characters");
  }
  if (const auto code = drug::parse_national_code(text))
    require(code->size() == 6, "a national code has 6 characters");
  // Shorter input is skipped because substr would quietly hand over fewer than six characters. The
  // offset in the next call is taken modulo the cleaned length plus one, so it may equal the
  // length but not pass it, and an empty cleaned text gives size % 1 = 0.
  if (size >= 6)
    (void)drug::parse_expiry_date(text.substr(0, 6));
  (void)drug::find_field_end(clean, size % (clean.size() + 1), {"10", "17", "21", "712"});
  return 0;
}
