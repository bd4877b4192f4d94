/*
 * Produces a printable medicine table in two stages: sorted items first become pages of positioned
 * texts, with no PDF library involved, and those pages are then drawn with libharu into a byte
 * string. Font, encoding and line breaks are chosen text by text while drawing, so the layout
 * stage counts rows without knowing which codes will wrap. Library failures reach one error record
 * through a callback and come back to the caller as text. Writing to disk is a separate last step
 * that starts only once the whole document exists in memory.
 */
#include "app/report/pdf_report.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <QString>
#include <fmt/format.h>
#include <hpdf.h>
#include <hpdf_objects.h>

#include "app/report/truetype_check.h"
#include "common/atomic_file.h"
#include "common/utf8.h"

namespace velunor::app {

namespace {

// Counted on decoded text, so a letter stored as a base letter plus a combining mark uses up two
// of these.
constexpr size_t kNameScalars = 55;
// Limits the stem alone; ".pdf" brings the name to at most 204 bytes, below the 255 that common
// Linux file systems allow.
constexpr size_t kMaxFileNameBytes = 200;
constexpr float kPointsPerMm = 2.834646f;
constexpr float kPageWidth = 595.2756f;  // 210 mm
constexpr float kPageHeight = 841.8898f; // 297 mm

// Rows: 7 mm apart; a row whose y would fall below this starts a new page.
constexpr int kRowStep = 7;
// A row exactly at this height still stays on its page: from 265 in steps of 7, the 36th row lands
// on 265 - 35 * 7 = 20.
constexpr int kLowestRow = 20;
constexpr int kHeadingsLaterPages = 274;
constexpr int kFirstRowLaterPages = 265;

// Lies inside the 16-bit range itself, so for_truetype can put it in place of a character beyond
// that range.
constexpr char32_t kReplacement = 0xFFFD;

// Texts end at this x (millimetres), 10 mm before the page's right edge. A longer text (a GS1
// code of 40 and more characters in the code column) is wrapped onto two lines, set a little
// smaller so that both lines stay within its 7 mm row, and smaller still when two lines are not
// enough.
constexpr float kRightMarginMm = 200;
constexpr size_t kMaxWrappedLines = 2;
constexpr float kWrappedScale = 0.85f; // of the text's own size
constexpr float kLineSpacing = 1.2f;   // baseline to baseline, in sizes
constexpr float kSmallestWrappedSize = 4;

// The accented letters that fold, and the plain letter each group folds to.
struct AccentFold {
  std::u32string_view accented;
  char32_t plain;
};
// Letters outside these groups pass through unchanged; "ã", for example, keeps its accent and
// still has a Windows-1252 byte.
constexpr AccentFold kAccentFolds[] = {
    {U"ÀÁÂÄ", U'A'}, {U"ÈÉÊË", U'E'}, {U"ÌÍÎÏ", U'I'},  {U"Ñ", U'N'},
    {U"ÒÓÔÖ", U'O'}, {U"ÙÚÛÜ", U'U'}, {U"àáâä", U'a'},  {U"èéêë", U'e'},
    {U"ìíîï", U'i'}, {U"ñ", U'n'},    {U"òóôöº", U'o'}, {U"ùúûü", U'u'},
};

char32_t fold(char32_t c) {
  for (const AccentFold &group : kAccentFolds)
    if (group.accented.find(c) != std::u32string_view::npos)
      return group.plain;
  return c;
}

// Lower-cases through QString so that letters beyond ASCII are covered too: "Ñ" and "ñ" give the
// same key. The keys are compared as bytes, which puts "ácido" after "zinc", because "á" begins
// with 0xC3 and "z" is 0x7A.
std::string lower_case_key(const std::string &name) {
  const QByteArray lower =
      QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower().toUtf8();
  return std::string(lower.constData(), static_cast<size_t>(lower.size()));
}

// Windows-1252 bytes 0x80-0x9F.
std::optional<char> cp1252_special(char32_t c) {
  // Bytes that the code page leaves undefined, such as 0x81, have no entry.
  static constexpr std::pair<char32_t, unsigned char> kTable[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85},
      {0x2020, 0x86}, {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A},
      {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92},
      {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97},
      {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C},
      {0x017E, 0x9E}, {0x0178, 0x9F}};
  for (const auto &[scalar, byte] : kTable)
    if (scalar == c)
      return static_cast<char>(byte);
  return std::nullopt;
}

// The text as the embedded font's UTF-8 encoding takes it: well-formed, within the Basic
// Multilingual Plane (the library maps only 16-bit characters) and without NUL.
std::string for_truetype(std::string_view text) {
  // Works on decoded scalars so that each replacement swaps one whole character. A NUL has to go
  // because add_text passes the line as a C string, which would end there.
  std::u32string scalars = decode_utf8_lossy(text);
  for (char32_t &c : scalars)
    if (c > 0xFFFF || c == 0)
      c = kReplacement;
  return encode_utf8(scalars);
}

std::string safe_file_stem(std::string_view sheet_id) {
  std::u32string scalars = decode_utf8_lossy(sheet_id);
  // Stays true across replaced characters, so a dot behind them counts as leading as well: "../x"
  // becomes "___x", while the dot in "a.b" is kept.
  bool leading = true;
  for (char32_t &c : scalars) {
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (c == U'/' || c == U'\\' || control || (leading && c == U'.'))
      c = U'_';
    else
      leading = false;
  }
  std::string stem;
  for (char32_t c : scalars) {
    std::string next;
    append_utf8(next, c);
    // Tests the whole encoded character before adding it, so the cut cannot split a UTF-8
    // sequence: with 199 bytes collected, a two-byte "ñ" is left out.
    if (stem.size() + next.size() > kMaxFileNameBytes)
      break;
    stem += next;
  }
  return stem;
}

// ---- PDF writing ----

struct LibraryError {
  HPDF_STATUS status = HPDF_OK;
  HPDF_STATUS detail = 0;
};

// Keeps the first error only, since later ones are often mere consequences of it. It returns
// normally, so the failing library call still hands its status to the code that made it.
void record_error(HPDF_STATUS status, HPDF_STATUS detail, void *user_data) {
  auto *error = static_cast<LibraryError *>(user_data);
  if (error->status == HPDF_OK) {
    error->status = status;
    error->detail = detail;
  }
}

std::string library_error_text(const LibraryError &error) {
  return fmt::format("PDF library error 0x{:04X} (detail {})", static_cast<unsigned>(error.status),
                     static_cast<unsigned>(error.detail));
}

// HPDF_Free also releases the pages, fonts and other objects made from the document, which is why
// those are held as plain handles.
struct DocDeleter {
  void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};

// A null TrueType handle means that set_text uses Helvetica for that weight. fold_text depends on
// the regular font alone: without it bold texts are folded too, but a missing bold font leaves the
// accents in place.
struct Fonts {
  HPDF_Font regular = nullptr; // embedded TrueType, UTF-8
  HPDF_Font bold = nullptr;
  HPDF_Font helvetica = nullptr;
  HPDF_Font helvetica_bold = nullptr;
  bool fold_text = false;
};

// Loads a checked TrueType font; null when the file is not usable.
HPDF_Font load_truetype(HPDF_Doc doc, const std::optional<std::filesystem::path> &path,
                        LibraryError &error) {
  if (!path)
    return nullptr;
  const auto checked = check_truetype_file(*path);
  if (!checked)
    return nullptr;
  // The library gets the path supplied by the checked file object, not the original one, and
  // `checked` stays in scope until loading is over.
  const std::string file = checked->file.reopen_path();
  // Index 0 matches the check, which examines the first face of a collection.
  const char *name = checked->face.collection
                         ? HPDF_LoadTTFontFromFile2(doc, file.c_str(), 0, HPDF_TRUE)
                         : HPDF_LoadTTFontFromFile(doc, file.c_str(), HPDF_TRUE);
  HPDF_Font font = name ? HPDF_GetFont(doc, name, "UTF-8") : nullptr;
  // An unusable font must not end the report. Both records are cleared: the document's, because
  // the library keeps its error state, and ours, because record_error would otherwise hold on to
  // this error and a later failure would be reported with it.
  if (!font) {
    HPDF_ResetError(doc);
    error = {};
  }
  return font;
}

// Sets the page's boxes: media, crop and trim box all cover the whole A4 page.
bool set_boxes(HPDF_Page page) {
  if (HPDF_Page_SetWidth(page, kPageWidth) != HPDF_OK ||
      HPDF_Page_SetHeight(page, kPageHeight) != HPDF_OK)
    return false;
  const HPDF_Box whole_page{0, 0, kPageWidth, kPageHeight};
  for (const char *key : {"CropBox", "TrimBox"}) {
    // The array comes from the page's own memory manager, so it is released with the document.
    // Reaching that field is what needs the library's object header.
    HPDF_Array box = HPDF_Box_Array_New(page->mmgr, whole_page);
    if (!box || HPDF_Dict_Add(page, key, box) != HPDF_OK)
      return false;
  }
  return true;
}

// A text as drawn: the font, the size and one or more lines in the font's encoding.
struct SetText {
  HPDF_Font font = nullptr;
  float size = 0;
  std::vector<std::string> lines;
};

// The library measures in thousandths of the font size: 5000 units at 9 points are 45 points.
// `shown` must already be in the font's own encoding.
float width_in_points(HPDF_Font font, const std::string &shown, float size) {
  const HPDF_TextWidth width =
      HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE *>(shown.data()),
                          static_cast<HPDF_UINT>(shown.size()));
  return static_cast<float>(width.width) * size / 1000.0f;
}

// Splits the text into lines no wider than `room` points at `size`, filling each line with as
// many characters as fit (at least one).
std::vector<std::string> wrap(HPDF_Font font, const std::u32string &scalars, float size, float room,
                              const std::function<std::string(std::u32string)> &encode) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < scalars.size()) {
    // Taking one character without measuring it guarantees progress even where the room is
    // narrower than a single character. Breaks fall between any two characters, not at spaces,
    // since codes often have none.
    size_t end = start + 1;
    // Slices the decoded text and encodes each slice anew, because cutting encoded UTF-8 could
    // split a character.
    while (end < scalars.size() &&
           width_in_points(font, encode(scalars.substr(start, end + 1 - start)), size) <= room)
      ++end;
    lines.push_back(encode(scalars.substr(start, end - start)));
    start = end;
  }
  return lines;
}

// Fits the text between its x and the right margin: unchanged when it fits; else wrapped onto
// two lines, set smaller as far as two lines need. Only a text that cannot fit even at the
// smallest size takes more lines.
SetText set_text(const Fonts &fonts, const ReportText &text) {
  const std::string folded = fonts.fold_text ? fold_accents(text.text) : text.text;
  SetText out{text.bold ? fonts.bold : fonts.regular, text.size, {}};
  std::function<std::string(std::u32string)> encode = [](std::u32string scalars) {
    return for_truetype(encode_utf8(scalars));
  };
  // Font and encoder have to change together: the built-in fonts read one byte per character, the
  // embedded ones UTF-8.
  if (!out.font) {
    out.font = text.bold ? fonts.helvetica_bold : fonts.helvetica;
    encode = [](std::u32string scalars) { return to_cp1252(encode_utf8(scalars)); };
  }
  const std::string whole = encode(decode_utf8_lossy(folded));
  // For the code column at x = 150 this gives 50 mm, or about 141.7 points.
  const float room = (kRightMarginMm - text.x) * kPointsPerMm;
  // A text starting at or beyond the margin is drawn whole, since wrapping it would put one
  // character on each line.
  if (room <= 0 || width_in_points(out.font, whole, text.size) <= room) {
    out.lines = {whole};
    return out;
  }
  const std::u32string scalars = decode_utf8_lossy(folded);
  // A 9-point text is tried at 7.65, 7.40 and so on down to 4.15 points. If no size needs two
  // lines or fewer, the result of the last try stays in `out`.
  for (float size = text.size * kWrappedScale; size >= kSmallestWrappedSize; size -= 0.25f) {
    out.size = size;
    out.lines = wrap(out.font, scalars, size, room, encode);
    if (out.lines.size() <= kMaxWrappedLines)
      break;
  }
  return out;
}

// The first move counts from the origin of a new text object and is therefore a page position;
// later moves count from the start of the previous line. A failure returns without closing the
// text object, as the caller then gives up the whole document.
bool add_text(HPDF_Page page, const Fonts &fonts, const ReportText &text) {
  const SetText set = set_text(fonts, text);
  if (HPDF_Page_GSave(page) != HPDF_OK || HPDF_Page_BeginText(page) != HPDF_OK ||
      HPDF_Page_MoveTextPos(page, text.x * kPointsPerMm, text.y * kPointsPerMm) != HPDF_OK ||
      HPDF_Page_SetFontAndSize(page, set.font, set.size) != HPDF_OK)
    return false;
  for (size_t i = 0; i < set.lines.size(); ++i) {
    if (i > 0 && HPDF_Page_MoveTextPos(page, 0, -kLineSpacing * set.size) != HPDF_OK)
      return false;
    if (HPDF_Page_ShowText(page, set.lines[i].c_str()) != HPDF_OK)
      return false;
  }
  return HPDF_Page_EndText(page) == HPDF_OK && HPDF_Page_GRestore(page) == HPDF_OK;
}

} // namespace

void sort_export_items(std::vector<ExportItem> &items) {
  std::vector<std::pair<std::string, ExportItem>> keyed;
  keyed.reserve(items.size());
  // The key is built before the item moves: std::move is only a cast here, and the move itself
  // happens inside emplace_back.
  for (auto &item : items)
    keyed.emplace_back(lower_case_key(item.name), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  items.clear();
  for (auto &[key, item] : keyed)
    items.push_back(std::move(item));
}

std::string fold_accents(std::string_view text) {
  std::u32string scalars = decode_utf8_lossy(text);
  for (char32_t &c : scalars)
    c = fold(c);
  return encode_utf8(scalars);
}

std::string report_name(std::string_view name) {
  if (name.empty())
    return "Desconocido";
  std::u32string scalars = decode_utf8_lossy(name);
  // The test is needed because resize would pad a shorter name with NUL characters. Cutting
  // scalars instead of bytes keeps the last letter whole.
  if (scalars.size() > kNameScalars)
    scalars.resize(kNameScalars);
  return encode_utf8(scalars);
}

std::string report_date_text() {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills this local structure, not the static one that localtime shares between
  // callers.
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%d/%m/%Y %H:%M", &local);
  return std::string(text, length);
}

std::string default_report_file_name(std::string_view sheet_id) {
  if (sheet_id.empty())
    return "medicamentos.pdf";
  return safe_file_stem(sheet_id) + ".pdf";
}

std::vector<ReportPage> layout_report(std::string_view sheet_id,
                                      const std::vector<ExportItem> &items,
                                      std::string_view date_text) {
  const auto headings = [](ReportPage &page, int y) {
    const float fy = static_cast<float>(y);
    page.push_back({"#", 10, 20, fy, true});
    page.push_back({"Medicamento", 10, 34, fy, true});
    page.push_back({"Código", 10, 150, fy, true});
  };

  // Page 1 exists even without items, so an empty list still gives a title, a date and headings.
  std::vector<ReportPage> pages(1);
  ReportPage &first = pages.front();
  first.push_back({"Informe de Medicamentos", 18, 20, 274, true});
  int date_y = 262;
  if (!sheet_id.empty()) {
    first.push_back({"Hoja: " + std::string(sheet_id), 11, 20, 262, false});
    date_y = 254;
  }
  first.push_back({"Fecha: " + std::string(date_text), 10, 20, static_cast<float>(date_y), false});
  // With a sheet identifier the headings sit at 240 and the first row at 231; without one they sit
  // at 248 and 239.
  const int heading_y = date_y - 14;
  headings(first, heading_y);

  int y = heading_y - 9;
  int number = 1;
  for (const auto &item : items) {
    // Tested before a row is placed, not after, so a page is added only when another item needs
    // it.
    if (y < kLowestRow) {
      pages.emplace_back();
      headings(pages.back(), kHeadingsLaterPages);
      y = kFirstRowLaterPages;
    }
    // Fetched anew for each row, because adding a page can reallocate the vector and leave older
    // references, `first` included, dangling.
    ReportPage &page = pages.back();
    const float fy = static_cast<float>(y);
    page.push_back({std::to_string(number), 9, 20, fy, false});
    page.push_back({report_name(item.name), 9, 34, fy, false});
    page.push_back({item.code, 9, 150, fy, false});
    ++number;
    y -= kRowStep;
  }
  return pages;
}

// Gives exactly one byte per character. U+20AC becomes 0x80, while the control character U+0080
// has no entry in the special table and becomes "?".
std::string to_cp1252(std::string_view text) {
  std::string out;
  for (char32_t c : decode_utf8_lossy(text)) {
    if (c == 0)
      out.push_back('?');
    else if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
      out.push_back(static_cast<char>(c));
    else
      out.push_back(cp1252_special(c).value_or('?'));
  }
  return out;
}

Expected<std::string, std::string> render_report_pdf(const std::vector<ReportPage> &pages,
                                                     const ReportFontFiles &files) {
  // Declared before the document so that it outlives it: the library keeps this address for
  // record_error.
  LibraryError error;
  std::unique_ptr<HPDF_Doc_Rec, DocDeleter> doc(HPDF_New(record_error, &error));
  if (!doc)
    return unexpected(std::string("the PDF library could not start"));
  HPDF_Doc pdf = doc.get();
  // Prefers the error recorded by the callback and asks the document only when nothing was
  // recorded.
  const auto failed = [&] {
    if (error.status == HPDF_OK)
      error.status = HPDF_GetError(pdf);
    return unexpected(library_error_text(error));
  };

  // The UTF encodings have to be enabled before load_truetype asks for a font in "UTF-8".
  if (HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL) != HPDF_OK ||
      HPDF_SetInfoAttr(pdf, HPDF_INFO_TITLE, kReportTitleMetadata) != HPDF_OK ||
      HPDF_UseUTFEncodings(pdf) != HPDF_OK)
    return failed();

  Fonts fonts;
  fonts.regular = load_truetype(pdf, files.regular, error);
  // The library loads a file once per document.
  fonts.bold = files.bold && files.bold == files.regular ? fonts.regular
                                                         : load_truetype(pdf, files.bold, error);
  fonts.fold_text = fonts.regular == nullptr;
  // Fetched even when both TrueType fonts loaded. Nothing is left to fall back to after these, so
  // a failure here ends the report.
  fonts.helvetica = HPDF_GetFont(pdf, "Helvetica", "WinAnsiEncoding");
  fonts.helvetica_bold = HPDF_GetFont(pdf, "Helvetica-Bold", "WinAnsiEncoding");
  if (!fonts.helvetica || !fonts.helvetica_bold)
    return failed();

  for (const auto &content : pages) {
    HPDF_Page page = HPDF_AddPage(pdf);
    if (!page || !set_boxes(page))
      return failed();
    for (const auto &text : content)
      if (!add_text(page, fonts, text))
        return failed();
  }

  if (HPDF_SaveToStream(pdf) != HPDF_OK)
    return failed();
  std::string bytes;
  bytes.reserve(HPDF_GetStreamSize(pdf));
  for (;;) {
    HPDF_BYTE buffer[64 * 1024];
    // Set again in every round, since the library overwrites it with the number of bytes it
    // delivered.
    HPDF_UINT32 size = sizeof buffer;
    const HPDF_STATUS status = HPDF_ReadFromStream(pdf, buffer, &size);
    // Appended before the status is examined, because the last piece of data can arrive together
    // with the end-of-stream status.
    bytes.append(reinterpret_cast<const char *>(buffer), size);
    if (status == HPDF_STREAM_EOF)
      break;
    if (status != HPDF_OK)
      return failed();
  }
  return bytes;
}

Expected<void, std::string> write_report_pdf(const std::vector<ReportPage> &pages,
                                             const ReportFontFiles &fonts,
                                             const std::filesystem::path &path) {
  // Rendering finishes in memory first, so a library error returns before anything is written to
  // `path`.
  auto bytes = render_report_pdf(pages, fonts);
  if (!bytes)
    return unexpected(std::move(bytes).error());
  return write_file_atomically(path, *bytes);
}

} // namespace velunor::app
