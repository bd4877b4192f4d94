// The PDF report: sorting, text folding, layout and page breaks, the default file name, the
// font check that keeps malformed fonts away from the PDF library, the written documents (read
// back with poppler's tools) and the export handler with its dialog and remembered folder.

#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "app/gui/background_runner.h"
#include "app/gui/pdf_export.h"
#include "app/report/pdf_report.h"
#include "app/report/report_fonts.h"
#include "app/report/truetype_check.h"
#include "common/config_dir.h"
#include "support/captured_log.h"
#include "support/fake_save_dialog.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sheet_fixture.h"
#include "support/test_fonts.h"

using namespace velunor::app;
using velunor::kConfigDirVariable;
using velunor::read_remembered_export_dir;
using velunor::testing::FakeDialog;
using velunor::testing::ScopedEnv;
namespace fs = std::filesystem;
using velunor::testing::CapturedLog;
using velunor::testing::font_file;
using velunor::testing::FontMachine;
using velunor::testing::kDejaVuSans;
using velunor::testing::kDejaVuSansBold;
using velunor::testing::kLiberationSans;
using velunor::testing::kLiberationSansBold;
using velunor::testing::kNimbusSans;
using velunor::testing::kNimbusSansBold;
using velunor::testing::TempDir;
using velunor::testing::TestFont;

namespace {

// Collects what the shell command prints. The exit status is not looked at and a pipe that cannot
// be opened gives an empty string, so a failing tool shows up as a missing text in the caller's
// expectations.
std::string run(const std::string &command) {
  std::string out;
  // poppler warns about the character map the PDF library writes for embedded fonts; the text
  // itself is read correctly.
  if (FILE *pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    // fread returns 0 at the end of the output as well as on an error, which ends the loop.
    // Appending exactly n bytes keeps a short last block right, since the buffer has no
    // terminator.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool have_poppler() { return std::system("command -v pdftotext pdfinfo pdffonts >/dev/null") == 0; }

// Single quotes keep the shell from splitting or expanding the path, so the path must not hold a
// single quote itself.
std::string quoted(const fs::path &path) { return "'" + path.string() + "'"; }

// The -layout option keeps number, name and code of one row on one text line, which the row
// patterns of the tests rely on. The lone dash sends the text to standard output, where run()
// picks it up.
std::string pdf_text(const fs::path &pdf) {
  return run("pdftotext -q -layout " + quoted(pdf) + " -");
}

// A file that cannot be opened gives an empty string rather than an error, hence the checks for an
// empty font in the tests that damage one.
std::string read_all(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// can be read as soon as this returns. An existing file is replaced.
void write_all(const fs::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> names(const std::vector<ExportItem> &items) {
  std::vector<std::string> out;
  for (const auto &item : items)
    out.push_back(item.name);
  return out;
}

// Numbers below 10 get a leading zero, so that up to 99 items the order by name is also the order
// by number. Item 4 is "Medicamento 04" with the code 8470010000004.
std::vector<ExportItem> numbered_items(int count) {
  std::vector<ExportItem> items;
  for (int i = 1; i <= count; ++i)
    items.push_back({"Medicamento " + std::string(i < 10 ? "0" : "") + std::to_string(i),
                     "84700" + std::to_string(10000000 + i)});
  return items;
}

// The TrueType fonts of the tests, the same on every machine.
const ReportFontFiles &test_fonts() {
  // Built on the first call and shared by the later ones; the caller gets a reference to the
  // static object.
  static const ReportFontFiles fonts{font_file(kDejaVuSans), font_file(kDejaVuSansBold)};
  return fonts;
}

// Writes a configuration that names no font folder, so fontconfig finds no font while
// FONTCONFIG_FILE points to the returned path. The folder has to outlive that setting.
std::string empty_fontconfig(const fs::path &folder) {
  const fs::path file = folder / "empty-fonts.conf";
  write_all(file, "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                  "<fontconfig></fontconfig>\n");
  return file.string();
}

} // namespace

// ---- Sorting ----

TEST(SortExportItems, ByLowerCaseNameWhateverTheInputOrder) {
  std::vector<std::string> input = {"beta", "Alfa", "ALFA B"};
  // next_permutation visits all orders only when it starts from the sorted one; here that makes 3!
  // = 6 rounds, after which it returns false.
  std::sort(input.begin(), input.end());
  do {
    std::vector<ExportItem> items;
    for (const auto &name : input)
      items.push_back({name, "code-" + name});
    sort_export_items(items);
    // "alfa" is a prefix of "alfa b" and so comes first. Comparing the names without lowering them
    // would put "ALFA B" first, because "L" is a smaller byte than "l".
    EXPECT_EQ(names(items), (std::vector<std::string>{"Alfa", "ALFA B", "beta"}));
  } while (std::next_permutation(input.begin(), input.end()));
}

TEST(SortExportItems, StableWithEmptyNamesFirstAndBytewiseUnicode) {
  // The codes number the items in reading order, so the expected list shows directly which of the
  // equal names came first: 2 and 6 for the empty names, then 3, 5 and 7 for the three spellings
  // of "alfa".
  std::vector<ExportItem> items = {
      {"zeta", "1"}, {"", "2"}, {"ALFA", "3"}, {"Ñandú", "4"},
      {"alfa", "5"}, {"", "6"}, {"Alfa", "7"}, {"Éter", "8"},
  };
  sort_export_items(items);
  std::vector<std::string> codes;
  for (const auto &item : items)
    codes.push_back(item.code);
  // Equal keys keep reading order; "é" and "ñ" (0xC3 ...) sort after every ASCII letter.
  EXPECT_EQ(codes, (std::vector<std::string>{"2", "6", "3", "5", "7", "1", "8", "4"}));
}

TEST(CollectExportItems, KeepsDrugCodesInReadingOrderWithTheirNames) {
  // A type local to this test is accepted, so collecting needs no more of a cell than its text
  // member.
  struct Cell {
    std::string text;
  };
  const std::vector<Cell> cells = {{"8470001"}, {"QZ123"}, {"8470002"}, {""}, {"8470001"}};
  const std::map<std::string, std::string> products = {{"8470001", "Ibuprofeno"}};
  const auto items = collect_export_items(
      cells, products, [](const std::string &text) { return text.rfind("847", 0) == 0; });
  // "QZ123" and the empty cell fail the predicate. 8470002 has no product and gets an empty name
  // instead of being dropped, and 8470001 stays twice because it was read twice.
  EXPECT_EQ(items, (std::vector<ExportItem>{
                       {"Ibuprofeno", "8470001"}, {"", "8470002"}, {"Ibuprofeno", "8470001"}}));
}

// ---- Texts ----

TEST(FoldAccents, Table) {
  // Each pair is input and expected output. The ordinal "º" folds to "o" along with the accented
  // letters, while "ª" is among the characters that stay.
  const std::pair<const char *, const char *> cases[] = {
      {"ÀÁÂÄ", "AAAA"},
      {"ÈÉÊË", "EEEE"},
      {"ÌÍÎÏ", "IIII"},
      {"Ñ", "N"},
      {"ÒÓÔÖ", "OOOO"},
      {"ÙÚÛÜ", "UUUU"},
      {"àáâä", "aaaa"},
      {"èéêë", "eeee"},
      {"ìíîï", "iiii"},
      {"ñ", "n"},
      {"òóôöº", "ooooo"},
      {"ùúûü", "uuuu"},
      // Left unchanged.
      {"ÃÕãõÅåÇçÝªß", "ÃÕãõÅåÇçÝªß"},
      {"Código 10 mg/ml €", "Codigo 10 mg/ml €"},
      {"", ""},
  };
  for (const auto &[from, to] : cases)
    EXPECT_EQ(fold_accents(from), to) << from;
}

TEST(ReportName, CutAfter55CharactersNotBytes) {
  // An empty name is replaced by a placeholder, so a row for an unknown product still has text in
  // the name column.
  EXPECT_EQ(report_name(""), "Desconocido");
  EXPECT_EQ(report_name(std::string(60, 'x')), std::string(55, 'x'));
  EXPECT_EQ(report_name(std::string(55, 'x')), std::string(55, 'x'));
  // 60 letters of two bytes make 120 bytes. A cut after 55 bytes would split the 28th letter; the
  // cut after 55 characters falls at byte 110, between two letters.
  std::string accented;
  for (int i = 0; i < 60; ++i)
    accented += "á";
  const std::string cut = report_name(accented);
  EXPECT_EQ(cut.size(), 110u); // 55 two-byte letters
  EXPECT_EQ(cut, accented.substr(0, 110));
  // The first emoji is character 55 and stays whole with its four bytes; the second is character
  // 56 and goes.
  EXPECT_EQ(report_name(std::string(54, 'a') + "😀😀"), std::string(54, 'a') + "😀");
}

TEST(DefaultReportFileName, IdentifierMadeSafeAsAFileName) {
  // The six characters of "../../" become six underscores, yet the single dot inside "QZ.12"
  // stays. U+0085 takes two bytes but gives one underscore, and a byte that is not UTF-8 becomes
  // the replacement character.
  const std::pair<std::string, std::string> cases[] = {
      {"", "medicamentos.pdf"},
      {"QZ0001234", "QZ0001234.pdf"},
      {"QZ.12", "QZ.12.pdf"},
      {"../../etc/passwd", "______etc_passwd.pdf"},
      {"/tmp/x", "_tmp_x.pdf"},
      {".hidden", "_hidden.pdf"},
      {"QZ\\1", "QZ_1.pdf"},
      {"QZ\n1\x1b[2J", "QZ_1_[2J.pdf"},
      {"QZ\x1d"
       "01",
       "QZ_01.pdf"},
      {"QZ\xc2\x85z", "QZ_z.pdf"},
      {"QZ\xff", "QZ\xef\xbf\xbd.pdf"},
  };
  for (const auto &[id, name] : cases)
    EXPECT_EQ(default_report_file_name(id), name) << id;
  // The stem is limited to 200 bytes, and the extension is added after the cut, so a long
  // identifier cannot push ".pdf" off the name.
  EXPECT_EQ(default_report_file_name(std::string(300, 'Q')), std::string(200, 'Q') + ".pdf");
  std::string long_accented;
  for (int i = 0; i < 150; ++i)
    long_accented += "ñ";
  // 150 letters of two bytes are 300 bytes; the limit leaves 200, which is 100 whole letters, so
  // it counts bytes here and not characters as report_name does.
  EXPECT_EQ(default_report_file_name(long_accented), long_accented.substr(0, 200) + ".pdf");
}

TEST(ToCp1252, ConvertsWhatTheEncodingHasAndMarksTheRest) {
  // The expected literal is split after \xf3 because a hexadecimal escape takes all hex digits
  // that follow, and the "d" of "digo" is one.
  EXPECT_EQ(to_cp1252("Código Ñ ü"), "C\xf3"
                                     "digo \xd1 \xfc");
  EXPECT_EQ(to_cp1252("€ – “x” …"), "\x80 \x96 \x93x\x94 \x85");
  // One question mark stands for one character and not for one byte: the two three-byte letters
  // give two, the four-byte emoji one and the stray byte one.
  EXPECT_EQ(to_cp1252("日本 😀 \xff"), "?? ? ?");
}

TEST(ReportDateText, DayMonthYearHourMinute) {
  // The text comes from the clock, so just its shape can be checked. Tests that need a known date
  // pass their own text.
  EXPECT_TRUE(std::regex_match(report_date_text(), std::regex(R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2})")));
}

// ---- Layout ----

TEST(LayoutReport, FirstPageWithoutSheetIdentifier) {
  const auto pages = layout_report("", {{"Alfa", "8470001"}}, "01/02/2025 09:05");
  ASSERT_EQ(pages.size(), 1u);
  // The members are text, size in points, x and y in millimetres, and bold. y is measured from the
  // bottom of the page, so it falls from 274 for the title to 239 for the first row.
  EXPECT_EQ(pages[0], (ReportPage{
                          {"Informe de Medicamentos", 18, 20, 274, true},
                          {"Fecha: 01/02/2025 09:05", 10, 20, 262, false},
                          {"#", 10, 20, 248, true},
                          {"Medicamento", 10, 34, 248, true},
                          {"Código", 10, 150, 248, true},
                          {"1", 9, 20, 239, false},
                          {"Alfa", 9, 34, 239, false},
                          {"8470001", 9, 150, 239, false},
                      }));
}

TEST(LayoutReport, FirstPageWithSheetIdentifier) {
  const auto pages = layout_report("QZ42", {{"", "8470001"}}, "d");
  ASSERT_EQ(pages.size(), 1u);
  // The sheet line takes the date's place at 262 and pushes the date 8 mm down to 254. The
  // headings and rows move by the same 8 mm, from 248 to 240 and from 239 to 231.
  EXPECT_EQ(pages[0], (ReportPage{
                          {"Informe de Medicamentos", 18, 20, 274, true},
                          {"Hoja: QZ42", 11, 20, 262, false},
                          {"Fecha: d", 10, 20, 254, false},
                          {"#", 10, 20, 240, true},
                          {"Medicamento", 10, 34, 240, true},
                          {"Código", 10, 150, 240, true},
                          {"1", 9, 20, 231, false},
                          {"Desconocido", 9, 34, 231, false},
                          {"8470001", 9, 150, 231, false},
                      }));
}

// rows_per_page has one entry per expected page, so it fixes the number of pages as well as how
// the rows are spread over them.
struct BreakCase {
  bool sheet_id;
  int items;
  std::vector<int> rows_per_page;
};

class PageBreaks : public ::testing::TestWithParam<BreakCase> {};

// Test names may hold just letters, digits and underscores and must differ within the suite. The
// suffix keeps the two cases with 32 items and the two with 68 items apart.
std::string break_case_name(const BreakCase &c) {
  return std::to_string(c.items) + (c.items == 1 ? "_item" : "_items") +
         (c.sheet_id ? "_with_sheet_id" : "");
}
void PrintTo(const BreakCase &c, std::ostream *os) { *os << break_case_name(c); }

TEST_P(PageBreaks, RowsFitAndNoEmptyLastPage) {
  const auto &c = GetParam();
  // The identifier matters here because its line takes room on the first page, which costs one
  // row.
  const auto pages = layout_report(c.sheet_id ? "QZ1" : "", numbered_items(c.items), "d");
  std::vector<int> rows;
  // Declared outside the page loop on purpose: restarting it per page would accept a table whose
  // numbers begin again on page 2.
  int number = 0;
  for (size_t p = 0; p < pages.size(); ++p) {
    int on_page = 0;
    for (const auto &text : pages[p]) {
      // Size 9 at x = 20 is the number cell of a row. The name and code cells have another x and
      // the "#" heading has size 10, so a row is counted once.
      if (text.size != 9 || text.x != 20)
        continue;
      ++on_page;
      EXPECT_EQ(text.text, std::to_string(++number)); // numbering runs on across pages
      // 20 mm is the lower limit for a row; one that would lie lower has to go to the next page.
      EXPECT_GE(text.y, 20);
    }
    rows.push_back(on_page);
    if (p > 0) {
      // Later pages: the three headings at 274 mm, the first row at 265 mm, no title.
      ASSERT_GE(pages[p].size(), 4u);
      EXPECT_EQ(pages[p][0], (ReportText{"#", 10, 20, 274, true}));
      EXPECT_EQ(pages[p][1], (ReportText{"Medicamento", 10, 34, 274, true}));
      EXPECT_EQ(pages[p][2], (ReportText{"Código", 10, 150, 274, true}));
      EXPECT_EQ(pages[p][3].y, 265);
    }
  }
  // Comparing the whole list also catches an extra page without rows. With no items the list is
  // {0}: there is still a first page with its title and headings.
  EXPECT_EQ(rows, c.rows_per_page);
}

// The limits follow from rows 7 mm apart. Without an identifier, row 32 lies at 239 - 31 * 7 = 22
// and the next would be at 15. With one, row 31 lies at 231 - 30 * 7 = 21. A later page starts at
// 265 and ends with row 36 at 265 - 35 * 7 = 20. Each limit is tested full and with one row more.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageBreaks,
    ::testing::Values(BreakCase{false, 0, {0}}, BreakCase{false, 1, {1}},
                      BreakCase{false, 32, {32}}, BreakCase{false, 33, {32, 1}},
                      BreakCase{false, 40, {32, 8}}, BreakCase{false, 68, {32, 36}},
                      BreakCase{false, 69, {32, 36, 1}}, BreakCase{true, 31, {31}},
                      BreakCase{true, 32, {31, 1}}, BreakCase{true, 67, {31, 36}},
                      BreakCase{true, 68, {31, 36, 1}}),
    [](const auto &info) { return break_case_name(info.param); });

TEST(LayoutReport, LastRowOfAFullLaterPageLiesAt20AndThe33rdRowStartsPage2) {
  const auto pages = layout_report("", numbered_items(68), "d");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].back().y, 20);
  // Index 3 is the first cell after the three headings that later pages repeat.
  EXPECT_EQ(pages[1][3], (ReportText{"33", 9, 20, 265, false}));
  EXPECT_EQ(pages[0].back().y, 22); // the 32nd row without identifier
}

// ---- The font check ----

namespace {

std::string dejavu_bytes() { return read_all(font_file(kDejaVuSans)); }

// Both the record's place and the table's place are kept, because some mutations change the
// directory entry and others the table it points to. offset counts from the start of the file.
struct TableRecord {
  size_t record; // position of the directory record
  uint32_t offset;
  uint32_t length;
};

// Font files store numbers with the high byte first. Each char goes through uint8_t, since a
// negative char would otherwise fill the upper bits with ones. The position is not checked: four
// bytes must exist at it.
uint32_t get32(const std::string &b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
// Overwrites bytes in place, so the file keeps its length and the other tables keep their offsets.
// Both bytes must lie within the string.
void put16(std::string &b, size_t at, uint16_t v) {
  b[at] = char(v >> 8);
  b[at + 1] = char(v & 0xFF);
}
void put32(std::string &b, size_t at, uint32_t v) {
  put16(b, at, uint16_t(v >> 16));
  put16(b, at + 2, uint16_t(v & 0xFFFF));
}

// Walks the table directory: the count is in bytes 4 and 5, and records of 16 bytes follow from
// byte 12 on with tag, checksum, offset and length. The third record, for example, starts at 44,
// with its offset at 52 and its length at 56.
TableRecord find_table(const std::string &font, const char *tag) {
  const size_t count = (uint8_t(font[4]) << 8) | uint8_t(font[5]);
  for (size_t i = 0; i < count; ++i) {
    const size_t record = 12 + 16 * i;
    if (font.compare(record, 4, tag) == 0)
      return {record, get32(font, record + 8), get32(font, record + 12)};
  }
  // This marks the test as failed without stopping it, and the caller goes on with a record of
  // zeros.
  ADD_FAILURE() << "no table " << tag;
  return {};
}

// apply takes the font by value and returns the damaged copy, so a mutation cannot influence the
// next one. The lambdas capture nothing, as they have to convert to a plain function pointer.
struct Mutation {
  const char *label;
  std::string (*apply)(std::string);
  const char *fault; // part of the check's error text
};

// The label also serves as the name of the font file written for the case, so it has to be a valid
// file name and unique in the table.
const Mutation kMutations[] = {
    {"ten_bytes_of_text", [](std::string) { return std::string("hello worl"); }, "too short"},
    {"random_bytes",
     [](std::string) {
       // The fixed seed gives the same bytes in each run, so the outcome cannot change from one
       // run to the next.
       std::mt19937 engine(7);
       std::string b(4096, '\0');
       for (auto &c : b)
         c = char(engine());
       return b;
     },
     "not a TrueType font"},
    {"truncated", [](std::string b) { return b.substr(0, 4096); }, "outside the file"},
    {"postscript_outlines",
     [](std::string b) {
       // "OTTO" in the first four bytes is the OpenType signature for a font with PostScript
       // outlines. The tables stay as they were, so the signature alone leads to the rejection.
       b.replace(0, 4, "OTTO");
       return b;
     },
     "PostScript"},
    {"table_beyond_the_end",
     [](std::string b) {
       // Byte 12 of a directory record is the table's length. The offset stays valid, so it is the
       // end of the table that lies outside the file.
       put32(b, find_table(b, "glyf").record + 12, 0x7FFFFFFF);
       return b;
     },
     "outside the file"},
    {"zero_units_per_em",
     [](std::string b) {
       // Byte 18 of "head" holds the units per em, by which glyph measures are scaled; zero cannot
       // serve as that divisor.
       put16(b, find_table(b, "head").offset + 18, 0);
       return b;
     },
     "units per em"},
    {"more_metrics_than_glyphs",
     [](std::string b) {
       // Byte 4 of "maxp" holds the number of glyphs. Lowering it to 10 leaves the larger metrics
       // count in "hhea" standing, and the two contradict each other.
       put16(b, find_table(b, "maxp").offset + 4, 10);
       return b;
     },
     "horizontal metrics"},
    {"character_map_beyond_the_glyphs",
     [](std::string b) {
       put16(b, find_table(b, "maxp").offset + 4, 100);
       // The metrics count is lowered along with the glyph count. Otherwise the fault of the case
       // above would be reported first and the character map would not be tested.
       put16(b, find_table(b, "hhea").offset + 34, 100);
       return b;
     },
     "glyph the font does not have"},
    {"glyph_locations_decreasing",
     [](std::string b) {
       const auto loca = find_table(b, "loca");
       // Bytes 4 to 7 are entries 2 and 3 in the short form with two bytes each, or entry 1 in the
       // long form with four. Either way, the entries after them are smaller.
       put16(b, loca.offset + 4, 0xFFFF); // short or long form: a huge location mid-table
       put16(b, loca.offset + 6, 0xFFFF);
       return b;
     },
     "glyph"},
    {"missing_cmap",
     [](std::string b) {
       // Just the tag in the directory changes. The table's bytes are still there, but no record
       // leads to them by the name that is looked for.
       b.replace(find_table(b, "cmap").record, 4, "cmaq");
       return b;
     },
     "missing table cmap"},
    {"embedding_forbidden",
     [](std::string b) {
       // Byte 8 of "OS/2" holds the embedding permissions, and the value 2 means that the licence
       // restricts embedding. The font is well formed otherwise.
       put16(b, find_table(b, "OS/2").offset + 8, 0x0002);
       return b;
     },
     "embedding"},
};

} // namespace

TEST(TrueTypeCheck, AcceptsTheTestFont) {
  const std::string font = dejavu_bytes();
  ASSERT_FALSE(font.empty());
  const auto checked =
      check_truetype_font(std::span(reinterpret_cast<const uint8_t *>(font.data()), font.size()));
  EXPECT_TRUE(checked) << (checked ? "" : checked.error());
  // A file that cannot be read is a failed check like a malformed one, not an exception.
  EXPECT_FALSE(check_truetype_file("/nonexistent/font.ttf"));
}

TEST(TrueTypeCheck, RejectsMalformedFontsAndTheReportFallsBackWithoutCrashing) {
  const std::string font = dejavu_bytes();
  ASSERT_FALSE(font.empty());
  TempDir dir;
  // The pages are laid out once for all mutations, since the layout does not depend on the fonts.
  const auto pages = layout_report("QZ1", {{"Ñandú", "8470001"}}, "d");
  for (const auto &mutation : kMutations) {
    SCOPED_TRACE(mutation.label);
    const std::string bytes = mutation.apply(font);
    const auto checked = check_truetype_font(
        std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
    ASSERT_FALSE(checked);
    // The reason is checked too, so that a mutation rejected for some other fault does not pass as
    // a test of its own.
    EXPECT_NE(checked.error().find(mutation.fault), std::string::npos) << checked.error();
    // Handed to the report as both fonts: built-in fonts, no embedded font, no crash.
    const fs::path file = dir.path() / (std::string(mutation.label) + ".ttf");
    write_all(file, bytes);
    const auto pdf = render_report_pdf(pages, {file, file});
    ASSERT_TRUE(pdf) << pdf.error();
    // The font dictionaries are searched as plain bytes of the document. /FontFile2 is the key
    // under which a PDF embeds a TrueType program, so its absence shows that the rejected font was
    // not put in.
    EXPECT_NE(pdf->find("/BaseFont /Helvetica-Bold"), std::string::npos);
    EXPECT_EQ(pdf->find("/FontFile2"), std::string::npos);
  }
}

TEST(TrueTypeCheck, DamagedFontsNeverReachTheLibraryInAStateThatFailsIt) {
  const std::string font = dejavu_bytes();
  ASSERT_FALSE(font.empty());
  // Random damage to the tables the library reads: each font is either rejected by the check
  // or loads, embeds and renders (a crash ends the test program).
  TempDir dir;
  const fs::path file = dir.path() / "damaged.ttf";
  const auto pages = layout_report("", {{"Código ÑÁ 123", "8470001"}}, "d");
  const char *tables[] = {"head", "maxp", "hhea", "hmtx", "loca", "cmap", "name", "OS/2", "post"};
  // With a fixed seed the 60 rounds damage the same bytes in each run, so the round number in a
  // failure message is enough to find the case again.
  std::mt19937 engine(20250301);
  int accepted = 0;
  for (int round = 0; round < 60; ++round) {
    // Each round starts from the intact font. Damage therefore does not add up, and find_table
    // reads a sound directory.
    std::string bytes = font;
    const auto table = find_table(bytes, tables[engine() % std::size(tables)]);
    ASSERT_GT(table.length, 0u);
    for (int k = 0; k < 3; ++k) {
      // The position stays within the table and within its first 600 bytes, so that in a large
      // table the damage falls near its beginning.
      const size_t at = table.offset + engine() % std::min<uint32_t>(table.length, 600);
      bytes[at] = char(engine());
    }
    // About one round in four also changes a byte between 12 and 331, the range of the first 20
    // directory records, such as a tag, an offset or a length.
    if (engine() % 4 == 0) // sometimes the directory itself
      bytes[12 + engine() % (16 * 20)] = char(engine());
    // A rejected font ends the round: the library is handed a font only after the check has
    // accepted it, and that agreement is what this test guards.
    if (!check_truetype_font(
            std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())))
      continue;
    ++accepted;
    write_all(file, bytes);
    // No bold font is given, so the damaged file is the one font that gets embedded.
    const auto pdf = render_report_pdf(pages, {file, std::nullopt});
    ASSERT_TRUE(pdf) << "round " << round << ": " << pdf.error();
  }
  EXPECT_GT(accepted, 0); // damage to unused bytes is harmless
}

// ---- Written documents ----

class ReportFile : public ::testing::Test {
protected:
  // Skipping in SetUp also keeps the test body from running, so the tests of this fixture may use
  // the tools without asking again.
  void SetUp() override {
    if (!have_poppler())
      GTEST_SKIP() << "poppler-utils are not installed";
  }
  TempDir dir_;
};

TEST_F(ReportFile, A4WithTitleEmbeddedFontsAndTheTable) {
  const fs::path pdf = dir_.path() / "QZ1.pdf";
  const auto pages = layout_report(
      "QZ0001234", {{"Alfa 500 mg", "8470001234567"}, {"Ñandú Éter", "8470007654321"}},
      "07/03/2025 14:05");
  ASSERT_TRUE(write_report_pdf(pages, test_fonts(), pdf));

  const std::string info = run("pdfinfo " + quoted(pdf));
  EXPECT_NE(info.find("Title:           Informe Medicamentos"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  // A4 is 210 by 297 mm; at 72 / 25.4 points per millimetre that is 595.276 by 841.890 points. The
  // last digits are left open for rounding.
  EXPECT_TRUE(
      std::regex_search(info, std::regex(R"(Page size:\s+595\.27\d* x 841\.89\d* pts \(A4\))")))
      << info;

  const std::string fonts = run("pdffonts " + quoted(pdf));
  // In the list from pdffonts these are the columns for type, encoding and "embedded". The
  // iterators count the matches, one for the regular and one for the bold font.
  const std::regex embedded_font(R"(CID TrueType\s+Identity-H\s+yes)");
  const auto embedded = std::distance(
      std::sregex_iterator(fonts.begin(), fonts.end(), embedded_font), std::sregex_iterator());
  EXPECT_EQ(embedded, 2) << fonts;
  EXPECT_EQ(fonts.find("Helvetica"), std::string::npos) << fonts;

  const std::string text = pdf_text(pdf);
  for (const char *expected :
       {"Informe de Medicamentos", "Hoja: QZ0001234", "Fecha: 07/03/2025 14:05"})
    EXPECT_NE(text.find(expected), std::string::npos) << text;
  // \s+ stands between the columns because the number of spaces depends on the fonts' widths.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(#\s+Medicamento\s+Código)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(1\s+Alfa 500 mg\s+8470001234567)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(2\s+Ñandú Éter\s+8470007654321)"))) << text;
}

TEST_F(ReportFile, TextsSitAtTheirMillimetrePositions) {
  const fs::path pdf = dir_.path() / "r.pdf";
  ASSERT_TRUE(
      write_report_pdf(layout_report("QZ9", {{"Alfa", "8470001"}}, "d"), test_fonts(), pdf));
  // With -bbox each word comes with its box in points, measured from the top left corner of the
  // page, while the layout measures in millimetres from the bottom.
  const std::string boxes = run("pdftotext -q -bbox " + quoted(pdf) + " -");
  // Finds a word and compares its left edge and lower edge with the layout. For "Informe" at 20
  // and 274 mm that means 56.7 points from the left and a baseline 841.89 - 776.69 = 65.2 points
  // from the top; the box should then end near 65.2 + 0.2 * 18 = 68.8.
  const auto check = [&](const std::string &word, float x_mm, float y_mm, float size) {
    const std::regex pattern(
        "xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"[0-9.]+\" yMax=\"([0-9.]+)\">" + word + "<");
    std::smatch m;
    // The pattern ties the word to the tags on both sides, so "Medicamento" does not match the
    // "Medicamentos" of the title. A failure here leaves just the lambda, and the remaining words
    // are still checked.
    ASSERT_TRUE(std::regex_search(boxes, m, pattern)) << word << "\n" << boxes;
    EXPECT_NEAR(std::stof(m[1]), x_mm * 2.834646f, 1.0f) << word;
    // The box's lower edge lies a little below the baseline (the font's descent).
    const float baseline_from_top = 841.8898f - y_mm * 2.834646f;
    // Descents differ between fonts, so the tolerance grows with the size: 4.5 points at size 18
    // and 2.25 at size 9.
    EXPECT_NEAR(std::stof(m[2]), baseline_from_top + 0.2f * size, 0.25f * size) << word;
  };
  check("Informe", 20, 274, 18);
  check("Hoja:", 20, 262, 11);
  check("Fecha:", 20, 254, 10);
  check("Medicamento", 34, 240, 10);
  check("Alfa", 34, 231, 9);
  check("8470001", 150, 231, 9);
}

TEST_F(ReportFile, FortyMedicinesMakeTwoA4Pages) {
  // Kept in the build folder so that a person can render and look at it:
  //   pdftoppm -png -r 60 build/tests/output/report_40.pdf /tmp/report
  const fs::path folder = velunor::testing::binary_dir() / "tests" / "output";
  fs::create_directories(folder);
  const fs::path pdf = folder / "report_40.pdf";
  auto items = numbered_items(40);
  items[3].name = "Paracetamol con un nombre muy largo que no cabe en la columna del informe";
  items[5].name = "";
  items[7].name = "Ñandú jarabe pediátrico";
  // After sorting, the empty name is row 1, the 37 remaining "Medicamento" names are rows 2 to 38,
  // "Paracetamol" is row 39 and "Ñandú" row 40, as its first byte is above the ASCII letters. The
  // first 32 rows fill page 1 and the last 8 go to page 2.
  sort_export_items(items);
  ASSERT_TRUE(write_report_pdf(layout_report("", items, "07/03/2025 14:05"), test_fonts(), pdf));

  EXPECT_NE(run("pdfinfo " + quoted(pdf)).find("Pages:           2\n"), std::string::npos);
  const std::string page1 = run("pdftotext -q -layout -f 1 -l 1 " + quoted(pdf) + " -");
  const std::string page2 = run("pdftotext -q -layout -f 2 -l 2 " + quoted(pdf) + " -");
  EXPECT_NE(page1.find("Informe de Medicamentos"), std::string::npos);
  EXPECT_EQ(page1.find("Hoja:"), std::string::npos);
  EXPECT_TRUE(std::regex_search(page1, std::regex(R"(\n\s*1\s+Desconocido)"))) << page1;
  EXPECT_TRUE(std::regex_search(page1, std::regex(R"(\n\s*32\s+Medicamento)"))) << page1;
  EXPECT_EQ(page2.find("Informe de Medicamentos"), std::string::npos);
  EXPECT_TRUE(std::regex_search(page2, std::regex(R"(#\s+Medicamento\s+Código)"))) << page2;
  EXPECT_TRUE(std::regex_search(page2, std::regex(R"(\n\s*33\s+)"))) << page2;
  EXPECT_TRUE(std::regex_search(page2, std::regex(R"(\n\s*40\s+Ñandú jarabe pediátrico)")))
      << page2;
  // The long name is cut after 55 characters.
  EXPECT_TRUE(std::regex_search(
      page2,
      std::regex(
          R"(\n\s*39\s+Paracetamol con un nombre muy largo que no cabe en la c\s+8470010000004)")))
      << page2;
}

TEST_F(ReportFile, WithoutFontsHelveticaAndFoldedTexts) {
  // The variable has to be set before find_report_fonts runs, and it stays set until the end of
  // the test.
  ScopedEnv config("FONTCONFIG_FILE", empty_fontconfig(dir_.path()));
  const ReportFontFiles none = find_report_fonts();
  EXPECT_FALSE(none.regular);
  EXPECT_FALSE(none.bold);

  const fs::path pdf = dir_.path() / "helvetica.pdf";
  ASSERT_TRUE(
      write_report_pdf(layout_report("QZ1", {{"Ñandú Pingüino", "8470001"}}, "d"), none, pdf));
  const std::string fonts = run("pdffonts " + quoted(pdf));
  // WinAnsi is the encoding to_cp1252 produces, and "no" in the next column means that the font is
  // not embedded. The space after the name keeps Helvetica-Bold from matching here.
  EXPECT_TRUE(std::regex_search(fonts, std::regex(R"(\nHelvetica\s+Type 1\s+WinAnsi\s+no)")))
      << fonts;
  EXPECT_TRUE(std::regex_search(fonts, std::regex(R"(\nHelvetica-Bold\s+Type 1\s+WinAnsi\s+no)")))
      << fonts;
  const std::string text = pdf_text(pdf);
  // The heading is bold and the name regular, so the two checks show folding in both fonts.
  EXPECT_NE(text.find("Codigo"), std::string::npos) << text;
  EXPECT_NE(text.find("Nandu Pinguino"), std::string::npos) << text;
  EXPECT_EQ(text.find("Código"), std::string::npos) << text;
}

// Folding depends on the regular font alone. With that one present, the bold heading keeps its
// accent even though its own font had to be replaced.
TEST_F(ReportFile, RegularFontWithoutBoldKeepsAccentsInHelveticaBold) {
  write_all(dir_.path() / "garbage.ttf", "hello worl");
  const fs::path pdf = dir_.path() / "mixed.pdf";
  ASSERT_TRUE(write_report_pdf(layout_report("", {{"Ñandú € 10", "8470001"}}, "d"),
                               {test_fonts().regular, dir_.path() / "garbage.ttf"}, pdf));
  const std::string fonts = run("pdffonts " + quoted(pdf));
  EXPECT_NE(fonts.find("CID TrueType"), std::string::npos) << fonts;
  EXPECT_TRUE(std::regex_search(fonts, std::regex(R"(\nHelvetica-Bold\s+Type 1\s+WinAnsi\s+no)")))
      << fonts;
  const std::string text = pdf_text(pdf);
  EXPECT_NE(text.find("Código"), std::string::npos) << text; // bold, converted, not folded
  EXPECT_NE(text.find("Ñandú € 10"), std::string::npos) << text;
}

TEST_F(ReportFile, GarbageFontFilesFallBackToHelvetica) {
  write_all(dir_.path() / "garbage.ttf", "not a font at all");
  const fs::path pdf = dir_.path() / "garbage.pdf";
  const fs::path garbage = dir_.path() / "garbage.ttf";
  ASSERT_TRUE(
      write_report_pdf(layout_report("", {{"Éter", "8470001"}}, "d"), {garbage, garbage}, pdf));
  // Files that exist but fail the check lead to the same report as no files at all, folded names
  // included.
  const std::string text = pdf_text(pdf);
  EXPECT_NE(text.find("Eter"), std::string::npos) << text;
  EXPECT_EQ(run("pdffonts " + quoted(pdf)).find("TrueType"), std::string::npos);
}

TEST_F(ReportFile, OddTextsDoNotBreakTheReport) {
  // Characters outside the fonts' plane, bytes that are not UTF-8, control characters and the
  // PDF's own string delimiters, with the embedded fonts and with the built-in ones.
  const auto pages = layout_report("QZ\x1d\xff",
                                   {{"Emoji 😀 y \xff (500) \\ mg", "0847000\x1d"
                                                                   "21ABC"}},
                                   "d");
  const fs::path embedded = dir_.path() / "embedded.pdf";
  ASSERT_TRUE(write_report_pdf(pages, test_fonts(), embedded));
  // Parentheses delimit a string in PDF and the backslash escapes, so an unescaped one would end
  // or change the text. Finding the part unchanged shows that they were escaped.
  EXPECT_NE(pdf_text(embedded).find("(500) \\ mg"), std::string::npos) << pdf_text(embedded);
  const fs::path builtin = dir_.path() / "builtin.pdf";
  ASSERT_TRUE(write_report_pdf(pages, {}, builtin));
  // Helvetica has no glyph for the emoji or the stray byte, and each of them is printed as one
  // question mark.
  EXPECT_NE(pdf_text(builtin).find("Emoji ? y ? (500) \\ mg"), std::string::npos)
      << pdf_text(builtin);
}

// ---- The fonts the report finds ----

namespace {

// fontconfig's own best match for "Arial" in the weight, as taking it unchecked would give.
std::optional<fs::path> best_arial_match(int weight) {
  // Loads a configuration of its own instead of using the one fontconfig keeps for the process, so
  // the answer fits the fonts installed at the moment of the call. The unique_ptrs release the
  // fontconfig objects on each way out.
  std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> config(FcInitLoadConfigAndFonts(),
                                                               &FcConfigDestroy);
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> wanted(
      FcNameParse(reinterpret_cast<const FcChar8 *>("Arial")), &FcPatternDestroy);
  if (!config || !wanted)
    return std::nullopt;
  // The weight has to be in the pattern before the substitutions, as FcDefaultSubstitute fills in
  // what is still missing. Both substitutions have to run before FcFontMatch.
  FcPatternAddInteger(wanted.get(), FC_WEIGHT, weight);
  FcConfigSubstitute(config.get(), wanted.get(), FcMatchPattern);
  FcDefaultSubstitute(wanted.get());
  FcResult result = FcResultNoMatch;
  std::unique_ptr<FcPattern, decltype(&FcPatternDestroy)> found(
      FcFontMatch(config.get(), wanted.get(), &result), &FcPatternDestroy);
  FcChar8 *file = nullptr;
  // The string belongs to the found pattern and is valid only as long as that is. The path
  // returned below is a copy, so it outlives the pattern.
  if (!found || FcPatternGetString(found.get(), FC_FILE, 0, &file) != FcResultMatch)
    return std::nullopt;
  return fs::path(reinterpret_cast<const char *>(file));
}

// Forbids embedding in a font of the machine (its OS/2 table's type flags).
void forbid_embedding(const fs::path &file) {
  std::string bytes = read_all(file);
  put16(bytes, find_table(bytes, "OS/2").offset + 8, 0x0002);
  write_all(file, bytes);
}

// best_regular and best_bold describe the machine and regular and bold the report's choice. Where
// they differ, the best match failed the font check.
struct FontChoiceCase {
  std::string name;
  std::vector<TestFont> installed;
  // fontconfig's own best matches for a regular and a bold "Arial".
  TestFont best_regular, best_bold;
  // The fonts the report takes; none means Helvetica.
  std::optional<TestFont> regular, bold;
  // Changes the installed files before fonts are looked up; null where the machine is used as
  // installed.
  void (*prepare)(const fs::path &font_dir) = nullptr;
  friend void PrintTo(const FontChoiceCase &c, std::ostream *os) { *os << c.name; }
};

class FontChoice : public ::testing::TestWithParam<FontChoiceCase> {
protected:
  void SetUp() override {
    if (!have_poppler())
      GTEST_SKIP() << "poppler-utils are not installed";
  }
  TempDir dir_;
};

// Turns a test font into the path it has on the machine. An absent font stays absent, so the
// result can be compared directly with what find_report_fonts returns.
std::optional<fs::path> installed_as(const FontMachine &machine, const std::optional<TestFont> &f) {
  if (!f)
    return std::nullopt;
  return machine.font_dir() / fs::path(f->file).filename();
}

} // namespace

// Each machine offers "Arial" in its own way; the report takes the first TrueType font that
// passes the check, in fontconfig's order, and keeps the accents whenever it has one.
TEST_P(FontChoice, FirstCandidateThatPassesTheTrueTypeCheck) {
  const FontChoiceCase &c = GetParam();
  // Has to live until the report is written, because the paths found below point into its font
  // folder.
  const FontMachine machine(c.installed);
  // Has to come before the lookups, which should see the changed files.
  if (c.prepare)
    c.prepare(machine.font_dir());
  // The machine is what the case says it is.
  EXPECT_EQ(best_arial_match(FC_WEIGHT_REGULAR), installed_as(machine, c.best_regular));
  EXPECT_EQ(best_arial_match(FC_WEIGHT_BOLD), installed_as(machine, c.best_bold));

  const ReportFontFiles found = find_report_fonts();
  EXPECT_EQ(found.regular, installed_as(machine, c.regular));
  EXPECT_EQ(found.bold, installed_as(machine, c.bold));

  const fs::path pdf = dir_.path() / "report.pdf";
  ASSERT_TRUE(write_report_pdf(
      layout_report("QZ1", {{"Ácido clavulánico", "8470001"}, {"Niño", "8470002"}}, "d"), found,
      pdf));
  const std::string fonts = run("pdffonts " + quoted(pdf));
  const std::string text = pdf_text(pdf);
  const std::regex embedded_font(R"(CID TrueType\s+Identity-H\s+yes)");
  const auto embedded = std::distance(
      std::sregex_iterator(fonts.begin(), fonts.end(), embedded_font), std::sregex_iterator());
  // One embedded font is expected per TrueType font found: 2 in most of the cases, 1 for
  // NoTrueTypeBold and 0 for NoTrueTypeAtAll.
  EXPECT_EQ(embedded, (c.regular ? 1 : 0) + (c.bold ? 1 : 0)) << fonts;
  // Compared as equality, so Helvetica has to appear when the regular font is missing and must not
  // appear when there is one.
  EXPECT_EQ(std::regex_search(fonts, std::regex(R"(\nHelvetica\s+Type 1)")), !c.regular) << fonts;
  EXPECT_EQ(std::regex_search(fonts, std::regex(R"(\nHelvetica-Bold\s+Type 1)")), !c.bold) << fonts;
  const std::vector<std::string> accented = {"Código", "Ácido clavulánico", "Niño"};
  const std::vector<std::string> folded = {"Codigo", "Acido clavulanico", "Nino"};
  // The spelling of the heading also follows the regular font, even though it is printed in bold:
  // in NoTrueTypeBold it is "Código" set in Helvetica-Bold.
  for (const auto &expected : c.regular ? accented : folded)
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Machines, FontChoice,
    ::testing::Values(
        // A desktop that prints: Nimbus Sans (PostScript outlines) is Arial's best match.
        FontChoiceCase{"PostScriptOutlinesFirst",
                       {kNimbusSans, kNimbusSansBold, kDejaVuSans, kDejaVuSansBold},
                       kNimbusSans,
                       kNimbusSansBold,
                       kDejaVuSans,
                       kDejaVuSansBold},
        FontChoiceCase{"ArialMetricTrueType",
                       {kNimbusSans, kNimbusSansBold, kDejaVuSans, kDejaVuSansBold, kLiberationSans,
                        kLiberationSansBold},
                       kLiberationSans,
                       kLiberationSansBold,
                       kLiberationSans,
                       kLiberationSansBold},
        FontChoiceCase{"SansSerifTrueTypeOnly",
                       {kDejaVuSans, kDejaVuSansBold},
                       kDejaVuSans,
                       kDejaVuSansBold,
                       kDejaVuSans,
                       kDejaVuSansBold},
        // The only bold face is not TrueType, and a regular face does not count as bold.
        FontChoiceCase{"NoTrueTypeBold",
                       {kNimbusSans, kNimbusSansBold, kDejaVuSans},
                       kNimbusSans,
                       kNimbusSansBold,
                       kDejaVuSans,
                       std::nullopt},
        // Fonts that refuse embedding fail the check like any other.
        FontChoiceCase{"ArialMetricFontForbidsEmbedding",
                       {kLiberationSans, kLiberationSansBold, kDejaVuSans, kDejaVuSansBold},
                       kLiberationSans,
                       kLiberationSansBold,
                       kDejaVuSans,
                       kDejaVuSansBold,
                       [](const fs::path &font_dir) {
                         // Just the permission changes, so these two stay fontconfig's best
                         // matches for Arial but fail the check, and the choice moves on to DejaVu
                         // Sans.
                         for (const auto &font : {kLiberationSans, kLiberationSansBold})
                           forbid_embedding(font_dir / fs::path(font.file).filename());
                       }},
        FontChoiceCase{"NoTrueTypeAtAll",
                       {kNimbusSans, kNimbusSansBold},
                       kNimbusSans,
                       kNimbusSansBold,
                       std::nullopt,
                       std::nullopt}),
    [](const auto &info) { return info.param.name; });

// ---- Long GS1 codes ----

struct CodeFontCase {
  std::string name;
  bool embedded; // the tests' TrueType fonts, else the built-in Helvetica
  friend void PrintTo(const CodeFontCase &c, std::ostream *os) { *os << c.name; }
};

class LongCodes : public ::testing::TestWithParam<CodeFontCase> {
protected:
  void SetUp() override {
    if (!have_poppler())
      GTEST_SKIP() << "poppler-utils are not installed";
  }
  TempDir dir_;
};

// Edges in points from the top left corner of the page, so y_min is the upper edge and y_max the
// lower one.
struct WordBox {
  float x_min, y_min, x_max, y_max;
  std::string text;
};

std::vector<WordBox> word_boxes(const fs::path &pdf) {
  const std::string boxes = run("pdftotext -q -bbox " + quoted(pdf) + " -");
  // The raw string needs the delimiter "re" because the pattern itself holds a parenthesis
  // followed by a quote, which would end a plain raw string.
  const std::regex word(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)<)re");
  std::vector<WordBox> out;
  for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), word);
       it != std::sregex_iterator(); ++it)
    out.push_back({std::stof((*it)[1]), std::stof((*it)[2]), std::stof((*it)[3]),
                   std::stof((*it)[4]), (*it)[5]});
  return out;
}

// The visible characters: no white space, and no GS1 group separator, which neither font can
// show (the built-in one leaves it out of the extracted text).
std::string visible(const std::string &text) {
  // Without white space, a code broken over several lines reads as one string again and can be
  // compared with the original. pdftotext ends a page with a form feed, which goes too.
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\f' && c != '\x1d')
      out.push_back(c);
  return out;
}

// A sheet of GS1 codes of 44 to 48 characters (batch and serial with wide letters): every code
// is on the page whole, starting at 150 mm, and no text covers another.
TEST_P(LongCodes, EveryCodeIsPrintedWholeWithinThePage) {
  // Batch and serial together have 15 to 19 characters, divided differently in each pair, so a
  // line break does not fall at the same place in each code.
  const std::vector<std::pair<std::string, std::string>> batch_serial = {
      {"LOTEWX44A", "SNW9QMMKX"},
      {"B7Q", "K9W2M8Q7T3ZPABWM"},
      {"MMWWQZ4", "QWMMZX7W"},
      {"ABCDEFGHIJKLM", "ZZWQ"}};
  std::vector<ExportItem> items;
  std::string all_codes;
  for (int i = 0; i < 12; ++i) {
    // The four pairs repeat three times over the 12 items; the number passed below differs for
    // each item, so no two codes are equal.
    const auto &[batch, serial] = batch_serial[static_cast<size_t>(i) % batch_serial.size()];
    const std::string code = velunor::testing::national_gs1(650011 + 7 * i, batch, serial);
    // Guards the premise of the test: if the helper made shorter codes, they might fit on one line
    // and the wrapping would go untested.
    ASSERT_GE(code.size(), 44u);
    ASSERT_LE(code.size(), 48u);
    items.push_back({"Medicamento " + std::to_string(10 + i), code});
    // The codes are joined in the order of the rows, which is the order in which the column is
    // read back. layout_report keeps the order it is given.
    all_codes += code;
  }
  const fs::path pdf = dir_.path() / "long.pdf";
  const ReportFontFiles fonts = GetParam().embedded ? test_fonts() : ReportFontFiles{};
  ASSERT_TRUE(write_report_pdf(layout_report("QZ1", items, "d"), fonts, pdf));

  // The code column, from 149 mm to the page's right edge, read top to bottom.
  const std::string column =
      run("pdftotext -q -raw -x 422 -y 0 -W 174 -H 842 " + quoted(pdf) + " -");
  const std::string heading = GetParam().embedded ? "Código" : "Codigo";
  // An exact comparison of the whole column: a cut, repeated or misplaced piece of a code would
  // show, which a search for single codes might miss.
  EXPECT_EQ(visible(column), heading + visible(all_codes)) << column;

  const std::vector<WordBox> words = word_boxes(pdf);
  ASSERT_FALSE(words.empty());
  size_t code_lines = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    // 595.28 points is the width of an A4 page, so no word may run over the right edge.
    EXPECT_LE(words[i].x_max, 595.28f) << words[i].text;
    // The code column starts at 150 mm, which is 425.2 points, and the name column at 34 mm, about
    // 96, so 400 separates them. Continued lines have to start at the same place as the first.
    if (words[i].x_min > 400) {
      ++code_lines;
      EXPECT_NEAR(words[i].x_min, 150 * 2.834646f, 0.5f) << words[i].text;
    }
    // Starting at i + 1 compares each pair once and no word with itself.
    for (size_t j = i + 1; j < words.size(); ++j) {
      const WordBox &a = words[i], &b = words[j];
      // Two boxes are apart if they are separated in one direction at least; edges that just touch
      // count as apart.
      const bool apart =
          a.x_max <= b.x_min || b.x_max <= a.x_min || a.y_max <= b.y_min || b.y_max <= a.y_min;
      EXPECT_TRUE(apart) << a.text << " covers " << b.text;
    }
  }
  EXPECT_GT(code_lines, items.size()); // the codes needed more than one line each
}

INSTANTIATE_TEST_SUITE_P(Fonts, LongCodes,
                         ::testing::Values(CodeFontCase{"EmbeddedTrueType", true},
                                           CodeFontCase{"BuiltInHelvetica", false}),
                         [](const auto &info) { return info.param.name; });

TEST_F(ReportFile, WriteFailureNamesTheSystemError) {
  // The folder does not exist and is not created. The caller gets the system's message, which the
  // handler puts in its log line.
  const auto written = write_report_pdf(layout_report("", {{"a", "b"}}, "d"), test_fonts(),
                                        dir_.path() / "missing" / "r.pdf");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory");
}

// ---- The export handler ----

namespace {

class ExportHandler : public ::testing::Test {
protected:
  void SetUp() override {
    dialog_ = std::make_shared<FakeDialog>();
    services_.dialog = dialog_;
    // The job is done before handle_export_pdf returns, so the tests can look at files and log
    // lines right after the call.
    services_.run_in_background = inline_runner();
    // A fixed date and the test fonts make the written report independent of the clock and of the
    // machine.
    services_.date_text = [] { return std::string("07/03/2025 14:05"); };
    services_.find_fonts = [] { return test_fonts(); };
  }
  TempDir config_, out_;
  // Declared after config_ because it takes its path: members are built in the order of their
  // declaration. The remembered folder is thus kept away from the user's own settings.
  ScopedEnv env_{kConfigDirVariable, config_.path().string()};
  std::shared_ptr<FakeDialog> dialog_;
  ExportServices services_;
};

} // namespace

TEST_F(ExportHandler, NoItemsWarnsAndOpensNoDialog) {
  CapturedLog log;
  handle_export_pdf("QZ1", {}, services_);
  EXPECT_TRUE(dialog_->requests.empty());
  // Exactly one line: with nothing to export, the warning is the whole effect of the call.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(" WARN velunor_scan::gui: No drugs to export\n"),
            std::string::npos);
}

TEST_F(ExportHandler, CancelledDialogWritesAndRemembersNothing) {
  CapturedLog log;
  handle_export_pdf("QZ1", {{"a", "8470001"}}, services_);
  ASSERT_EQ(dialog_->requests.size(), 1u);
  EXPECT_TRUE(log.lines().empty());
  // The dialog was opened without an answer set, which counts as cancelled. The folder is
  // remembered only for a chosen file, so the configuration folder stays empty.
  EXPECT_TRUE(fs::is_empty(config_.path()));
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

TEST_F(ExportHandler, WritesTheSortedReportAndRemembersTheFolder) {
  if (!have_poppler())
    GTEST_SKIP() << "poppler-utils are not installed";
  CapturedLog log;
  const fs::path chosen = out_.path() / "QZ0001.pdf";
  dialog_->answers = {chosen};
  handle_export_pdf("QZ0001", {{"beta", "8470003"}, {"Alfa", "8470001"}, {"", "8470002"}},
                    services_);

  ASSERT_EQ(dialog_->requests.size(), 1u);
  const auto &request = dialog_->requests[0];
  EXPECT_EQ(request.title, "Exportar lista de medicamentos");
  ASSERT_EQ(request.filters.size(), 1u);
  EXPECT_EQ(request.filters[0].name, "PDF");
  EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"pdf"});
  EXPECT_EQ(request.default_name, "QZ0001.pdf");
  // Nothing has been exported with this configuration folder yet, so no start folder is suggested.
  EXPECT_EQ(request.start_folder, std::nullopt);

  const auto saved = log.matching("📄 PDF saved to: ");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find(" INFO velunor_scan::gui: 📄 PDF saved to: " + chosen.string() + "\n"),
            std::string::npos);
  const std::string text = pdf_text(chosen);
  // The handler sorts the items itself: they are passed as beta, Alfa and the empty name and
  // printed in reverse. [\s\S]* is used because a dot does not match a line break.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(1\s+Desconocido\s+8470002[\s\S]*2\s+Alfa\s+8470001[\s\S]*3\s+beta\s+8470003)")))
      << text;
  // The file holds the bare path without a line break, so it can be compared as a whole.
  EXPECT_EQ(read_all(config_.path() / "last_pdf_export_dir"), out_.path().string());

  // The next export opens in the remembered folder.
  dialog_->answers = {std::nullopt};
  handle_export_pdf("", {{"a", "8470001"}}, services_);
  ASSERT_EQ(dialog_->requests.size(), 2u);
  EXPECT_EQ(dialog_->requests[1].start_folder, out_.path());
  EXPECT_EQ(dialog_->requests[1].default_name, "medicamentos.pdf");
}

TEST_F(ExportHandler, CraftedIdentifierGivesASafeNameButIsPrintedAsRead) {
  if (!have_poppler())
    GTEST_SKIP() << "poppler-utils are not installed";
  const fs::path chosen = out_.path() / "safe.pdf";
  dialog_->answers = {chosen};
  handle_export_pdf("../QZ/1", {{"a", "8470001"}}, services_);
  ASSERT_EQ(dialog_->requests.size(), 1u);
  // The two dots and the slash give three underscores and the second slash one more, so the
  // suggestion cannot lead out of the chosen folder. The printed sheet line below keeps the
  // identifier unchanged.
  EXPECT_EQ(dialog_->requests[0].default_name, "___QZ_1.pdf");
  EXPECT_NE(pdf_text(chosen).find("Hoja: ../QZ/1"), std::string::npos);
}

TEST_F(ExportHandler, FailedWriteIsLoggedKeepsTheOldFileAndStillRemembersTheFolder) {
  CapturedLog log;
  const fs::path chosen = out_.path() / "report.pdf";
  write_all(chosen, "old report");
  dialog_->answers = {chosen};
  // Writing past the file size limit raises SIGXFSZ, which ends the program by default. When it is
  // ignored, the write fails with an error that the handler can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit limit = old;
  // 1024 bytes are too few for the report with its fonts. Just the soft limit is lowered, so the
  // process may raise it again afterwards.
  limit.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The limit applies to the whole process, so it is put back directly after this call, before a
  // failing check could leave the test with it still in force.
  handle_export_pdf("QZ1", {{"a", "8470001"}}, services_);
  ::setrlimit(RLIMIT_FSIZE, &old);

  const auto failed = log.matching("Failed to save PDF: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" ERROR velunor_scan::gui: Failed to save PDF: File too large\n"),
            std::string::npos)
      << failed[0];
  EXPECT_TRUE(log.matching("PDF saved to").empty());
  // The failed export must not cost the user the earlier report at the same path.
  EXPECT_EQ(read_all(chosen), "old report");
  EXPECT_EQ(read_remembered_export_dir(), out_.path());
}

TEST_F(ExportHandler, UnwritableFolderIsRememberedAndLogged) {
  CapturedLog log;
  // A plain file takes the place of the folder, so opening a path below it fails with "Not a
  // directory", even for a user who may write anywhere.
  write_all(out_.path() / "file", "x");
  dialog_->answers = {out_.path() / "file" / "r.pdf"};
  handle_export_pdf("", {{"a", "8470001"}}, services_);
  const auto failed = log.matching("Failed to save PDF: Not a directory");
  EXPECT_EQ(failed.size(), 1u);
  // The folder is the parent of the chosen path and is remembered without a check that it is a
  // folder.
  EXPECT_EQ(read_all(config_.path() / "last_pdf_export_dir"), (out_.path() / "file").string());
}

TEST_F(ExportHandler, WritingRunsOnTheBackgroundRunner) {
  std::vector<std::function<void()>> queued;
  // Keeps the job instead of running it, which separates what the handler does itself from what it
  // leaves to the background.
  services_.run_in_background = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  const fs::path chosen = out_.path() / "later.pdf";
  dialog_->answers = {chosen};
  handle_export_pdf("", {{"a", "8470001"}}, services_);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_FALSE(fs::exists(chosen));
  // The job runs after the handler has returned and the temporary items passed to it are gone, so
  // it must own the data it uses.
  queued[0]();
  EXPECT_TRUE(fs::exists(chosen));
}
