/*
 * Turns a scanned GS1 element string into a medicine code and decides whether a text is one.
 * DrugItemDto::parse normalises the text, then read_fields walks it identifier by identifier while
 * read_value fills one shared Fields. A missing national code is derived from the product code
 * before all five fields are demanded. The other two functions build on that parse and turn to
 * ProductCode for plain product codes, which the parse refuses.
 */
#include "model/domain/drug.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/printable.h"
#include "model/domain/gs1.h"

namespace velunor::domain {

namespace {

// An empty text counts as all digits, so the callers check the length themselves.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view flag(bool present) { return present ? "true" : "false"; }

// The fields of an element string, each present once its AI was read.
struct Fields {
  // The order matters: DrugItemDto::parse unpacks these members by position, and since four share
  // a type, a swap would still compile.
  std::optional<std::string> gtin, ntin, serial, batch;
  std::optional<std::chrono::year_month_day> expiry;
};

// Reads the value of `ai`, which starts at `p`, into `fields` and moves `p` past it. False when
// nothing tells where the value ends (an unknown AI with no group separator after it).
Expected<bool, std::string> read_value(std::string_view ai, const std::string &text, std::size_t &p,
                                       Fields &fields) {
  const std::string_view view = text;
  // Cannot wrap around: the caller moved `p` past an identifier inside the text, so `p` is at most
  // text.size().
  const std::size_t remaining = text.size() - p;
  if (ai == "01") {
    if (remaining < 14)
      return unexpected(fmt::format("Invalid GTIN length at position {}", p));
    auto code = ProductCode::parse(view.substr(p, 14));
    if (!code)
      return unexpected(std::move(code).error());
    fields.gtin = code->as_str();
    p += 14;
  } else if (ai == "17") {
    if (remaining < 6)
      return unexpected(fmt::format("Invalid expiry date length at position {}", p));
    const std::string_view six = view.substr(p, 6);
    auto date = parse_expiry_date(six);
    if (!date)
      return unexpected(fmt::format("Failed to parse date '{}': {}", six, date.error()));
    fields.expiry = *date;
    p += 6;
  } else if (ai == "10") {
    // Without a separator, only these identifiers can end a batch. In "10AB17261231" the value is
    // "AB", because 261231 after the 17 looks like a date.
    const std::size_t end = find_field_end(text, p, {"17", "21", "712"});
    // Happens only when the text ends or a separator stands right after the identifier, as a
    // terminator never counts at the start.
    if (end == p)
      return unexpected(fmt::format("Empty batch number at position {}", p));
    fields.batch = text.substr(p, end - p);
    p = end;
  } else if (ai == "21") {
    // "10" replaces "21" in this list: each value stops at the other's identifier, not at its own.
    const std::size_t end = find_field_end(text, p, {"10", "17", "712"});
    if (end == p)
      return unexpected(fmt::format("Empty serial number at position {}", p));
    fields.serial = text.substr(p, end - p);
    p = end;
  } else if (ai == "712") {
    if (remaining < 6)
      return unexpected(fmt::format("Invalid national number length at position {}", p));
    fields.ntin = text.substr(p, 6);
    p += 6;
  } else {
    velunor::log::logger(velunor::log::kDrug).warn("Unknown AI code: {}", printable_code(ai));
    const std::size_t gs = text.find(kGroupSeparator, p);
    if (gs == std::string::npos)
      return false;
    // Stops on the separator, not after it; read_fields skips separators before the next
    // identifier.
    p = gs;
  }
  return true;
}

// The element strings of a normalised text, AI after AI; group separators between them are
// skipped, and one last character alone is ignored.
Expected<Fields, std::string> read_fields(const std::string &text) {
  auto &log = velunor::log::logger(velunor::log::kDrug);
  const std::string_view view = text;
  // An identifier that occurs twice overwrites its earlier value, so the last one counts.
  Fields fields;
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (true) {
    while (p < n && text[p] == kGroupSeparator)
      ++p;
    if (n - p < 2)
      break;
    // "712" has to be tried first; cut to two characters it would be the unknown identifier "71"
    // and its value would be lost.
    const std::string_view ai =
        view.substr(p).starts_with("712") ? view.substr(p, 3) : view.substr(p, 2);
    p += ai.size();
    log.debug("Processing AI: {}", printable_code(ai));
    auto more = read_value(ai, text, p, fields);
    if (!more)
      return unexpected(std::move(more).error());
    // The fields read so far are kept, and the caller decides whether they are enough.
    if (!*more)
      break;
  }
  return fields;
}

} // namespace

Expected<DrugItemDto, std::string> DrugItemDto::parse(std::string_view scanned) {
  const std::string text = normalise_scan_text(scanned);

  // Tested on the normalised text, so a plain code followed by a line end is still recognised as
  // plain.
  if ((text.size() == 13 || text.size() == 14) && all_digits(text))
    return unexpected(fmt::format(
        "Cannot parse simple barcode '{}' as DrugItemDto. Simple barcodes only contain product "
        "code and lack required fields (expiry date, batch, serial number). Use "
        "ProductCode::parse() instead.",
        text));

  auto read = read_fields(text);
  if (!read)
    return unexpected(std::move(read).error());
  auto &[gtin, ntin, serial, batch, expiry] = *read;

  // An explicit AI 712 value takes precedence. Otherwise the gtin "08470006543214" leaves
  // "6543214" after the prefix, from which parse_national_code keeps "654321".
  if (gtin && !ntin && std::string_view(*gtin).starts_with(kNationalPrefix)) {
    auto national = parse_national_code(std::string_view(*gtin).substr(kNationalPrefix.size()));
    if (!national)
      return unexpected(std::move(national).error());
    ntin = std::move(national).value();
  }

  if (!(gtin && ntin && serial && batch && expiry))
    return unexpected(fmt::format(
        "Missing required fields - GTIN: {}, NTIN: {}, Serial: {}, Batch: {}, Expiry: {}",
        flag(gtin.has_value()), flag(ntin.has_value()), flag(serial.has_value()),
        flag(batch.has_value()), flag(expiry.has_value())));

  return DrugItemDto{std::move(*gtin), std::move(*ntin), std::move(*serial), std::move(*batch),
                     *expiry};
}

bool is_drug_code(std::string_view scanned) {
  if (scanned.size() < 13)
    return false;
  // The raw text is tested here, so a separator or a line end is enough to send it to the full
  // parse.
  if (!all_digits(scanned))
    return DrugItemDto::parse(scanned).has_value();
  if (scanned.size() != 13)
    return false;
  // A 13-digit code is always accepted; the parse reports a wrong check digit in the log.
  (void)ProductCode::parse(scanned);
  return true;
}

std::optional<std::string> extract_national_code(std::string_view scanned) {
  if (auto item = DrugItemDto::parse(scanned))
    return std::move(item->ntin);
  // Reached by plain product codes, which the strict parse refuses; one outside the national range
  // still gives nothing.
  auto code = ProductCode::parse(scanned);
  if (!code)
    return std::nullopt;
  return national_code_from_gtin(*code);
}

} // namespace velunor::domain
