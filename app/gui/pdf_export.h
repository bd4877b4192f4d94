#pragma once
// "Exportar PDF": the medicines of the last sheet scan, sorted by name, written as the PDF
// report to a file chosen in a save dialog that opens in the folder of the last export.
//
// The controller collects the items under its state lock (collect_export_items) and calls
// handle_export_pdf on the UI thread. The dialog does not block the window; the chosen folder is
// remembered at once (also when writing fails later) and the report is built and written through
// the background runner. Log lines (target velunor_scan::gui): WARN "No drugs to export",
// INFO "📄 PDF saved to: {}", ERROR "Failed to save PDF: {}". A cancelled dialog does nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui/background_runner.h"
#include "app/gui/save_dialog.h"
#include "app/report/pdf_report.h"
#include "app/report/report_fonts.h"

namespace velunor::app {

// The items of a sheet in reading order: every cell whose text passes `is_drug_code`, with the
// trade name found for its text (empty when none). A code read twice gives two items.
// `cells` is a range of records with a `text` member (scan::BarcodeResult); `products` maps a
// scanned text to its trade name (any map with find/end).
template <class Cells, class Products, class IsDrugCode>
std::vector<ExportItem> collect_export_items(const Cells &cells, const Products &products,
                                             IsDrugCode &&is_drug_code) {
  std::vector<ExportItem> items;
  for (const auto &cell : cells) {
    if (!is_drug_code(cell.text))
      continue;
    const auto found = products.find(cell.text);
    items.push_back(ExportItem{found != products.end() ? std::string(found->second) : std::string(),
                               std::string(cell.text)});
  }
  return items;
}

struct ExportServices {
  std::shared_ptr<SaveDialog> dialog;
  BackgroundRunner run_in_background;
  std::function<ReportFontFiles()> find_fonts = find_report_fonts;
  std::function<std::string()> date_text = report_date_text;
};

// The dialog of one export: "Exportar lista de medicamentos", one filter "PDF" (pdf), the
// default file name of the sheet and the remembered folder, if any.
SaveDialogRequest export_dialog_request(std::string_view sheet_id);

// The handler of the window's `export_pdf` callback (UI thread), given the sheet identifier and
// the collected items. Returns without waiting for the dialog or the writing.
void handle_export_pdf(std::string sheet_id, std::vector<ExportItem> items,
                       const ExportServices &services);

// The blocking part once a file is chosen: remembers its folder, builds the report with the
// current date and writes it, and logs the outcome. `items` are sorted.
void write_export(const std::string &sheet_id, const std::vector<ExportItem> &items,
                  const std::filesystem::path &chosen, const ExportServices &services);

} // namespace velunor::app
