// The error report the program writes on standard error when its main body fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/app_error.h"
#include "support/paths.h"
#include "support/run_program.h"

using velunor::app::AppError;
using velunor::app::format_error_report;

namespace {

namespace fs = std::filesystem;
namespace vt = velunor::testing;

// Imitates a line of the program's own log reporting a scanned code, so a test can tell whether
// outside text could pass for real output.
const std::string kForged =
    "2026-12-17T06:00:00.000000Z  INFO velunor_scan::cli:   1. 8470001234561 - FAKE";

// One error and the exact report expected for it; the name becomes the last part of the test's
// name, so it must be unique and made of letters and digits.
struct ReportCase {
  const char *name;
  AppError error;
  std::string report;
};

// GoogleTest calls this to show the parameter, which keeps the control characters of the reports
// out of the test listing.
void PrintTo(const ReportCase &c, std::ostream *os) { *os << c.name; }

class ErrorReport : public ::testing::TestWithParam<ReportCase> {};

} // namespace

TEST_P(ErrorReport, IsWrittenAsExpected) {
  EXPECT_EQ(format_error_report(GetParam().error), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReport,
    ::testing::Values(
        ReportCase{"MultiLineCauseIsIndented",
                   AppError("Failed to create the window", {"first\nsecond"}),
                   "Error: Failed to create the window\n\nCaused by:\n    first\n    second\n"},
        ReportCase{"NumberedCausesAreIndentedUnderTheirText", AppError("m", {"a", "b\nc"}),
                   "Error: m\n\nCaused by:\n    0: a\n    1: b\n       c\n"},
        ReportCase{"ControlCharactersInTheMessageAreEscaped",
                   AppError("no picture in /tmp/x\n" + kForged + "\x1b[2J\r"),
                   "Error: no picture in /tmp/x\\x0A" + kForged + "\\x1B[2J\\x0D\n"},
        ReportCase{"SeparatorsAndBidirectionalControlsAreEscaped",
                   AppError("Cannot read image /tmp/a\x1d\u202egnp.exe",
                            {"/tmp/b\u2066\u2028c\u2029\u061c"}),
                   "Error: Cannot read image /tmp/a\\x1D\\u{202E}gnp.exe\n\nCaused by:\n    "
                   "/tmp/b\\u{2066}\\u{2028}c\\u{2029}\\u{61C}\n"},
        ReportCase{"ControlCharactersInACauseAreEscapedAndItsLinesIndented",
                   AppError("m", {"/tmp/x\n" + kForged + "\x1b[2J\r\xc2\x9b" + "2J"}),
                   "Error: m\n\nCaused by:\n    /tmp/x\n    " + kForged +
                       "\\x1B[2J\\x0D\\u{9B}2J\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The program in a folder whose name forges a log line and clears the screen: the window module
// is looked for beside it, and the loader's message, which names the folder, is the report's
// cause.
TEST(ErrorReportProgram, FolderNameInTheCauseCannotForgeLinesOrDriveTheTerminal) {
  vt::TempDir home;
  const fs::path folder = home.path() / ("bin\n" + kForged + "\x1b[2J\r");
  fs::create_directory(folder);
  // A copy, not a link, so that the folder the program really lies in is the one with the forged
  // name.
  fs::copy_file(vt::cli_path(), folder / "velunor-scan");
  // No image is named, so the program tries to open its window and fails on the module that is not
  // in the folder.
  const auto run =
      vt::run_program({(folder / "velunor-scan").string()}, {{"HOME", home.path().string()},
                                                             {"NO_COLOR", "1"},
                                                             {"QT_QPA_PLATFORM", std::nullopt},
                                                             {"DISPLAY", std::nullopt},
                                                             {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_EQ(run.status, 1) << run.err;
  // Only the beginning is compared, since the text after the colon is the loader's own and differs
  // between systems.
  EXPECT_TRUE(run.err.starts_with("Error: Failed to create the window\n\nCaused by:\n    " +
                                  home.path().string() + "/bin\n    " + kForged +
                                  "\\x1B[2J\\x0D/velunor-scan-gui.so: "))
      << run.err;
  // Line feeds are left out of the search because the report has lines of its own; the loop below
  // deals with those.
  EXPECT_EQ(run.err.find_first_of("\x1b\r"), std::string::npos) << run.err;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with(kForged)) << run.err;
}
