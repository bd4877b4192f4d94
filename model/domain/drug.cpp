#include "model/domain/drug.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/printable.h"
#include "model/domain/gs1.h"

namespace velunor::domain {

namespace {

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view flag(bool present) { return present ? "true" : "false"; }

} // namespace

Expected<DrugItemDto, std::string> DrugItemDto::parse(std::string_view scanned) {
  auto &log = velunor::log::logger(velunor::log::kDrug);
  const std::string text = normalise_scan_text(scanned);
  const std::string_view view = text;

  if ((text.size() == 13 || text.size() == 14) && all_digits(text))
    return unexpected(fmt::format(
        "Cannot parse simple barcode '{}' as DrugItemDto. Simple barcodes only contain product "
        "code and lack required fields (expiry date, batch, serial number). Use "
        "ProductCode::parse() instead.",
        text));

  std::optional<std::string> gtin, ntin, serial, batch;
  std::optional<std::chrono::year_month_day> expiry;

  const std::size_t n = text.size();
  std::size_t p = 0;
  while (true) {
    while (p < n && text[p] == kGroupSeparator)
      ++p;
    if (n - p < 2)
      break; // the end, or one last character that is ignored
    const std::string_view ai =
        view.substr(p).starts_with("712") ? view.substr(p, 3) : view.substr(p, 2);
    p += ai.size();
    log.debug("Processing AI: {}", printable(ai));
    const std::size_t remaining = n - p;

    if (ai == "01") {
      if (remaining < 14)
        return unexpected(fmt::format("Invalid GTIN length at position {}", p));
      auto code = ProductCode::parse(view.substr(p, 14));
      if (!code)
        return unexpected(std::move(code).error());
      gtin = code->as_str();
      p += 14;
    } else if (ai == "17") {
      if (remaining < 6)
        return unexpected(fmt::format("Invalid expiry date length at position {}", p));
      const std::string_view six = view.substr(p, 6);
      auto date = parse_expiry_date(six);
      if (!date)
        return unexpected(fmt::format("Failed to parse date '{}': {}", six, date.error()));
      expiry = *date;
      p += 6;
    } else if (ai == "10") {
      const std::size_t end = find_field_end(text, p, {"17", "21", "712"});
      if (end == p)
        return unexpected(fmt::format("Empty batch number at position {}", p));
      batch = text.substr(p, end - p);
      p = end;
    } else if (ai == "21") {
      const std::size_t end = find_field_end(text, p, {"10", "17", "712"});
      if (end == p)
        return unexpected(fmt::format("Empty serial number at position {}", p));
      serial = text.substr(p, end - p);
      p = end;
    } else if (ai == "712") {
      if (remaining < 6)
        return unexpected(fmt::format("Invalid national number length at position {}", p));
      ntin = text.substr(p, 6);
      p += 6;
    } else {
      log.warn("Unknown AI code: {}", printable(ai));
      const std::size_t gs = text.find(kGroupSeparator, p);
      if (gs == std::string::npos)
        break; // nothing tells where the unknown value ends
      p = gs;
    }
  }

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
  auto code = ProductCode::parse(scanned);
  if (!code)
    return std::nullopt;
  return national_code_from_gtin(*code);
}

} // namespace velunor::domain
