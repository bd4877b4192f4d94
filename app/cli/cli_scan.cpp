#include "app/cli/cli_scan.h"

#include <string>

#include "app/cli/image_file.h"
#include "app/cli/scan_memory.h"
#include "common/logging.h"
#include "common/printable.h"
#include "model/domain/drug.h"

namespace velunor::app {

namespace {

// The product's trade name of a plain product code of the national range, when the database
// knows it. Element strings are never looked up here: only texts of 13 or 14 characters make
// a product code.
std::optional<std::string> trade_name_of(const std::string &text, const PrescriptionDb *db) {
  if (db == nullptr)
    return std::nullopt;
  auto code = domain::ProductCode::parse(text);
  if (!code)
    return std::nullopt;
  auto national = domain::national_code_from_gtin(*code);
  if (!national)
    return std::nullopt;
  auto product = lookup_product(*db, *national);
  if (!product)
    return std::nullopt;
  return std::move(product->trade_name);
}

} // namespace

void report_cli_results(const std::vector<scan::BarcodeResult> &results, const PrescriptionDb *db) {
  auto &log = log::logger(log::kCli);
  std::vector<const scan::BarcodeResult *> valid;
  for (const auto &result : results)
    if (domain::is_drug_code(result.text))
      valid.push_back(&result);

  if (valid.empty()) {
    log.warn("❌ No valid barcodes detected");
    return;
  }
  log.info("\n✅ Detected {} valid barcode(s):\n", valid.size());
  std::size_t number = 0;
  for (const scan::BarcodeResult *result : valid) {
    ++number;
    const std::string text = printable_code(result->text);
    const auto name = trade_name_of(result->text, db);
    if (const auto &box = result->position) {
      if (name)
        log.info("  {}. {} - {} (at {}x{}, {}×{})", number, text, printable(*name), box->x, box->y,
                 box->width, box->height);
      else
        log.info("  {}. {} (at {}x{}, {}×{})", number, text, box->x, box->y, box->width,
                 box->height);
    } else {
      if (name)
        log.info("  {}. {} - {}", number, text, printable(*name));
      else
        log.info("  {}. {}", number, text);
    }
  }
}

Expected<void, AppError> run_cli_scan(const std::filesystem::path &image, bool grid, bool yolo,
                                      const std::optional<std::filesystem::path> &save_failed,
                                      const PrescriptionDb *db) {
  auto &log = log::logger(log::kCli);
  log.info("📷 Scanning image: {}", printable(image.string()));
  keep_freed_memory();

  // The heap grown to the scan of this picture before the picture is decoded, so that its
  // pixels too take large pages; after it when its header does not tell its size.
  bool reserved = false;
  auto picture = read_image_file(image, [&reserved](const scan::PictureSize &size) {
    reserve_scan_memory(scan_memory_reserve(size.width, size.height));
    reserved = true;
  });
  if (!picture)
    return unexpected(std::move(picture).error());
  if (!reserved)
    reserve_scan_memory(scan_memory_reserve(picture->width, picture->height, false));

  const bool sheet_road = grid || yolo;
  scan::BarcodeDecoder decoder;
  if (sheet_road) {
    log.info("🧠 Loading YOLO/RT-DETR model...");
    auto loaded = scan::with_default_yolo(std::move(decoder));
    if (loaded) {
      decoder = std::move(loaded).value();
    } else {
      log.warn("⚠️ Failed to load YOLO model: {}. Falling back to standard detection.",
               printable(loaded.error().to_string()));
      decoder = scan::BarcodeDecoder();
    }
  }
  decoder = scan::with_save_failed(std::move(decoder), save_failed);

  std::vector<scan::BarcodeResult> results;
  if (sheet_road) {
    log.info("🧠 Using YOLO sheet scan (decode_sheet)");
    results = decoder.decode_sheet(*picture, std::nullopt);
  } else if (auto text = decoder.decode_image(*picture)) {
    // The plain road gives one text, with no angle and no position.
    results.push_back(scan::BarcodeResult{std::move(text).value(), std::nullopt, std::nullopt});
  }

  report_cli_results(results, db);
  return {};
}

} // namespace velunor::app
