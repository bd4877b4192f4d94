// Clipboard copies: the "Copiar todo" text rules, and copies onto Qt's clipboard offscreen.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>

#include <thread>

#include "app/gui/clipboard.h"
#include "support/captured_log.h"

using namespace velunor::app;
using velunor::testing::CapturedLog;

namespace {

// QGuiApplication keeps references to argc and argv, so they are static like the application
// itself. It is created on the first call and then stays for the rest of the process, which the
// skip in the test without an application depends on.
QGuiApplication &application() {
  static int argc = 1;
  static char name[] = "clipboard_test";
  static char *argv[] = {name, nullptr};
  static QGuiApplication app(argc, argv);
  return app;
}

// Needs application() to have run first.
std::string clipboard_text() { return QGuiApplication::clipboard()->text().toStdString(); }

// Both texts begin at the space before the level, so they are searched for inside a captured line
// and not compared with all of it.
const char *const kCopied = " INFO velunor_scan::gui: 📋 Copied to clipboard\n";
const char *const kFailed =
    " ERROR velunor_scan::gui: ❌ Failed to set clipboard text: Unknown error while interacting "
    "with the clipboard: Could not place the specified text to the clipboard\n";

} // namespace

// One input and its expected text; label doubles as the test's name, so it may hold just letters,
// digits and underscores.
struct CopyAllCase {
  const char *label;
  std::vector<velunor::ui::SheetCellRow> rows;
  std::string text;
};

class CopyAllText : public ::testing::TestWithParam<CopyAllCase> {};

// Makes a failing case print its label in place of a dump of the structure's bytes.
void PrintTo(const CopyAllCase &c, std::ostream *os) { *os << c.label; }

TEST_P(CopyAllText, Rules) { EXPECT_EQ(copy_all_text(GetParam().rows), GetParam().text); }

// A row counts when its status is exactly "detected" and its code is not empty; it gives the
// description line, if there is one, then the code line, each ended by a newline. The literals
// with \x1d are split because a hex escape takes in all hex digits after it, so "\x1d10" would be
// read as one number.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyAllText,
    ::testing::Values(CopyAllCase{"two_rows",
                                  {{"1", "8470001", "1: Ibuprofeno", "detected"},
                                   {"2", "8470002", "2: Medicamento desconocido", "detected"}},
                                  "1: Ibuprofeno\n8470001\n2: Medicamento desconocido\n8470002\n"},
                      CopyAllCase{"empty_description_gives_the_code_only",
                                  {{"1", "8470001", "", "detected"}},
                                  "8470001\n"},
                      CopyAllCase{
                          "empty_code_gives_nothing", {{"1", "", "1: Ibuprofeno", "detected"}}, ""},
                      CopyAllCase{"status_must_be_exactly_detected",
                                  {{"1", "a", "x", "Detected"},
                                   {"2", "b", "y", "detected "},
                                   {"3", "c", "z", ""},
                                   {"4", "d", "w", "detected"}},
                                  "w\nd\n"},
                      CopyAllCase{"gs1_text_and_accents_kept_as_they_are",
                                  {{"1",
                                    "010847000123456721AB\x1d"
                                    "10L1",
                                    "1: Ñandú", "detected"}},
                                  "1: Ñandú\n010847000123456721AB\x1d"
                                  "10L1\n"},
                      CopyAllCase{"no_rows", {}, ""}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(Clipboard, WithoutAGuiApplicationTheCopyFailsWithOneErrorLine) {
  // Once another test has called application(), this state cannot be had again in the same
  // process, so the test is skipped.
  if (QCoreApplication::instance())
    GTEST_SKIP() << "an application exists in this process already";
  CapturedLog log;
  copy_to_clipboard("x");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(kFailed), std::string::npos) << log.lines()[0];
}

TEST(Clipboard, CopyTextRoundTripsIncludingAnEmptyText) {
  application();
  CapturedLog log;
  handle_copy_text("8470001234567 Ñandú 😀");
  EXPECT_EQ(clipboard_text(), "8470001234567 Ñandú 😀");
  // An empty text is a real copy here: it replaces the earlier text and logs its own success line.
  handle_copy_text("");
  EXPECT_EQ(clipboard_text(), "");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(kCopied), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(kCopied), std::string::npos) << lines[1];
}

TEST(Clipboard, CopyAllPutsTheRowsOnTheClipboard) {
  application();
  CapturedLog log;
  // The second row has no description and adds just its code. All rows go out as one copy, hence a
  // single log line.
  handle_copy_all(
      {{"1", "8470001", "1: Ibuprofeno", "detected"}, {"2", "8470002", "", "detected"}});
  EXPECT_EQ(clipboard_text(), "1: Ibuprofeno\n8470001\n8470002\n");
  EXPECT_EQ(log.matching("📋 Copied to clipboard").size(), 1u);
}

TEST(Clipboard, CopyAllWithNothingToCopyIsSilentAndKeepsTheClipboard) {
  application();
  QGuiApplication::clipboard()->setText("previous");
  CapturedLog log;
  // Neither row yields text: the first has no code, the second is still "scanning". Unlike
  // handle_copy_text(""), this leaves the clipboard alone and logs nothing.
  handle_copy_all({{"1", "", "1: x", "detected"}, {"2", "8470002", "2: y", "scanning"}});
  EXPECT_EQ(clipboard_text(), "previous");
  EXPECT_TRUE(log.lines().empty());
}

TEST(Clipboard, CopyFromAnotherThreadIsRefused) {
  application();
  QGuiApplication::clipboard()->setText("previous");
  CapturedLog log;
  // Qt's clipboard belongs to the GUI thread, so a worker's copy gets the same error line as one
  // without an application. The join makes sure the attempt is over before the checks.
  std::thread([] { copy_to_clipboard("from a worker"); }).join();
  EXPECT_EQ(clipboard_text(), "previous");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(kFailed), std::string::npos);
}
