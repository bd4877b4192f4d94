#pragma once
// The command-line scan: one picture file, scanned once, its medicine codes reported as log
// lines (target velunor_scan::cli) with their products' trade names when the database knows them.

#include <filesystem>
#include <optional>
#include <vector>

#include "app/core/app_error.h"
#include "common/expected.h"
#include "common/prescription_db.h"
#include "scan/read/barcode_decoder.h"

namespace velunor::app {

// Scans `image`: with `grid` or `yolo` every box the detector finds, in reading order (the
// whole-picture fallback when the detector cannot be loaded); otherwise one code of the whole
// picture. `db` may be null (no database). Finding nothing is a success; the error is that of
// the picture file, to be reported by the process.
Expected<void, AppError> run_cli_scan(const std::filesystem::path &image, bool grid, bool yolo,
                                      const std::optional<std::filesystem::path> &save_failed,
                                      const PrescriptionDb *db);

// The report of a scan: keeps the medicine codes in order (duplicates included) and logs
// "❌ No valid barcodes detected", or the count and one numbered line per code.
void report_cli_results(const std::vector<scan::BarcodeResult> &results, const PrescriptionDb *db);

} // namespace velunor::app
