// The test tool write_sheet_picture, run as a person runs it: its usage on request and after bad
// arguments, never an abort, and a picture of the asked size.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/paths.h"
#include "support/run_program.h"

namespace fs = std::filesystem;
using velunor::testing::run_program;
using velunor::testing::TempDir;

namespace {

// Runs the tool as a separate process and checks what it leaves behind: its exit status, the text
// on both output streams and the files on disk. The parameterised test puts the tool's path in
// front of a case's arguments and gives the run a temporary folder of its own. The case then
// selects the checks: usage on standard output for help, usage on standard error for status 2. The
// last test passes a full path instead and reads the picture back.
struct ArgumentsCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  bool usage_on_stdout; // else on standard error, when the status is 2
  friend void PrintTo(const ArgumentsCase &c, std::ostream *os) { *os << c.name; }
};

class WriteSheetPicture : public ::testing::TestWithParam<ArgumentsCase> {
protected:
  TempDir dir_;
};

} // namespace

TEST_P(WriteSheetPicture, UsageAndStatusWithoutAnAbort) {
  const ArgumentsCase &c = GetParam();
  std::vector<std::string> args = {VELUNOR_WRITE_SHEET_PICTURE};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto run = run_program(args, {}, dir_.path());
  EXPECT_EQ(run.status, c.status) << run.err;
  const std::string usage = "usage: " + args[0] + " PICTURE.png [--size WIDTHxHEIGHT]";
  if (c.usage_on_stdout) {
    // Searching backwards from position 0 can match only at the very start, so the output must
    // open with the usage line, while anything may follow it.
    EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  } else if (c.status == 2) {
    EXPECT_EQ(run.err.rfind(usage, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  if (c.status != 0 || c.usage_on_stdout)
    EXPECT_TRUE(fs::is_empty(dir_.path())); // nothing written
}

// MissingFolder is the one case with well-formed arguments: it expects status 1, so neither usage
// branch applies and only the status and the empty folder are checked.
INSTANTIATE_TEST_SUITE_P(
    Arguments, WriteSheetPicture,
    ::testing::Values(ArgumentsCase{"Help", {"--help"}, 0, true},
                      ArgumentsCase{"ShortHelp", {"-h"}, 0, true},
                      ArgumentsCase{"HelpAfterThePicture", {"sheet.png", "--help"}, 0, true},
                      ArgumentsCase{"Nothing", {}, 2, false},
                      ArgumentsCase{"OptionInsteadOfThePicture", {"--size", "640x480"}, 2, false},
                      ArgumentsCase{"NameWithoutFormat", {"sheet"}, 2, false},
                      ArgumentsCase{"UnknownFormat", {"sheet.xyz"}, 2, false},
                      ArgumentsCase{"UnknownOption", {"sheet.png", "--bogus"}, 2, false},
                      ArgumentsCase{"SizeTooSmall", {"sheet.png", "--size", "10x10"}, 2, false},
                      ArgumentsCase{"SizeMissing", {"sheet.png", "--size"}, 2, false},
                      ArgumentsCase{"MissingFolder", {"missing/sheet.png"}, 1, false}),
    [](const auto &info) { return info.param.name; });

TEST(WriteSheetPictureFile, PictureOfTheAskedSize) {
  TempDir dir;
  const fs::path picture = dir.path() / "sheet.png";
  const auto run = run_program(
      {VELUNOR_WRITE_SHEET_PICTURE, picture.string(), "--size", "800x600", "--upside-down"});
  ASSERT_EQ(run.status, 0) << run.err;
  // imread returns an empty matrix for a file it cannot read, so the size checks also fail on a
  // missing or broken picture.
  const cv::Mat written = cv::imread(picture.string());
  EXPECT_EQ(written.cols, 800);
  EXPECT_EQ(written.rows, 600);
}
