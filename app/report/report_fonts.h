#pragma once
// The fonts of the PDF report: a regular and a bold "Arial", found through fontconfig (which on
// a typical Linux desktop resolves the name to a metric-compatible or similar sans-serif font,
// e.g. DejaVu Sans). A kind that fontconfig cannot supply is absent and the report falls back to
// the PDF's built-in Helvetica for it.

#include <filesystem>
#include <optional>

namespace velunor::app {

struct ReportFontFiles {
  std::optional<std::filesystem::path> regular;
  std::optional<std::filesystem::path> bold;
};

// Loads the fontconfig configuration afresh (FONTCONFIG_FILE applies) and matches "Arial" in an
// upright regular and an upright bold weight. A bold match that is not at least semi-bold does
// not count as bold.
ReportFontFiles find_report_fonts();

} // namespace velunor::app
