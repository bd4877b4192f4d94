#pragma once
// The fonts of the PDF report: a regular and a bold "Arial", found through fontconfig (which on
// a typical Linux desktop resolves the name to a metric-compatible or similar sans-serif font,
// e.g. Liberation Sans or DejaVu Sans). Only a TrueType font can be embedded, so fontconfig's
// candidates are taken in its order until one passes the TrueType check: where the best match is
// a PostScript-outline font (e.g. Nimbus Sans), the next TrueType sans-serif font is used. A kind
// for which no candidate passes is absent and the report falls back to the PDF's built-in
// Helvetica for it.

#include <filesystem>
#include <optional>

namespace velunor::app {

struct ReportFontFiles {
  std::optional<std::filesystem::path> regular;
  std::optional<std::filesystem::path> bold;
};

// Loads the fontconfig configuration afresh (FONTCONFIG_FILE applies) and, for an upright regular
// and an upright bold weight, walks fontconfig's sorted candidates for "Arial" to the first whose
// file passes check_truetype_file. Only upright faces count, only the first face of a file, and
// for bold only faces at least semi-bold.
ReportFontFiles find_report_fonts();

} // namespace velunor::app
