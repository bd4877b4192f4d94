#pragma once
// The PDF report "Informe de Medicamentos": an A4 table of the medicines of one sheet.
//
// Page 1 carries the title, the sheet line "Hoja: {}" (only with a sheet identifier), the date
// line "Fecha: {}" and the column headings "#", "Medicamento" and "Código"; later pages carry
// the headings only. Rows are 7 mm apart and a row below 20 mm goes to a new page, so page 1
// holds 31 rows with a sheet identifier and 32 without, later pages 36, and there is never an
// empty trailing page. Positions are millimetres from the bottom-left corner of the page. A text
// too long for the room between its x and the right margin (10 mm from the edge), such as a GS1
// code with batch and serial in the code column, is wrapped onto two lines within its row.
//
// Texts are drawn with a regular and a bold TrueType font embedded in the document. A font that
// is missing or unusable is replaced by the built-in Helvetica (or Helvetica-Bold); without the
// regular font every text is folded to unaccented letters first.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/report/report_fonts.h"
#include "common/expected.h"

namespace velunor::app {

// One table row: the product's trade name (empty when unknown) and the code as scanned.
struct ExportItem {
  std::string name;
  std::string code;
  bool operator==(const ExportItem &) const = default;
};

// Stable sort by the lower-case form of the name, compared as UTF-8 bytes: equal names keep
// their order, empty names come first.
void sort_export_items(std::vector<ExportItem> &items);

// Removes the accents of the Spanish letters (Á→A, ñ→n, º→o, ...); other characters are kept.
std::string fold_accents(std::string_view text);

// The name as printed: "Desconocido" when empty, else its first 55 characters (Unicode scalar
// values, not bytes).
std::string report_name(std::string_view name);

// The local date and time as "%d/%m/%Y %H:%M".
std::string report_date_text();

// The file name the save dialog offers: the sheet identifier followed by ".pdf", or
// "medicamentos.pdf" without one. The identifier is made safe as a file name first: path
// separators, control characters and leading dots become "_", and it is cut to 200 bytes, so a
// crafted barcode cannot point the dialog at another folder.
std::string default_report_file_name(std::string_view sheet_id);

struct ReportText {
  std::string text;
  float size = 0; // points
  float x = 0;    // millimetres
  float y = 0;    // millimetres
  bool bold = false;
  bool operator==(const ReportText &) const = default;
};
using ReportPage = std::vector<ReportText>;

// The pages of the report in drawing order; `items` are already sorted.
std::vector<ReportPage> layout_report(std::string_view sheet_id,
                                      const std::vector<ExportItem> &items,
                                      std::string_view date_text);

// A UTF-8 text in Windows-1252, the encoding of the built-in fonts; characters it lacks become "?".
std::string to_cp1252(std::string_view text);

inline constexpr const char *kReportTitleMetadata = "Informe Medicamentos";

// The PDF document's bytes. Fails only when the PDF library reports an error.
Expected<std::string, std::string> render_report_pdf(const std::vector<ReportPage> &pages,
                                                     const ReportFontFiles &fonts);

// render_report_pdf written atomically to `path`; the error is the library's or the operating
// system's text.
Expected<void, std::string> write_report_pdf(const std::vector<ReportPage> &pages,
                                             const ReportFontFiles &fonts,
                                             const std::filesystem::path &path);

} // namespace velunor::app
