/*
 * Checks the command line at two levels. The first tests call parse_args in this process and look
 * at which alternative comes back: the filled Args record, or an ArgsExit with a status and the
 * texts for the two output streams. Two tables cover accepted and refused command lines. The later
 * tests run the built program in a temporary home folder and compare its status and output, which
 * shows that the parser's answer reaches the user. Credentials can also come from environment
 * variables, so tests that depend on those set or clear them first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include "app/core/args.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/scoped_env.h"

using velunor::app::Args;
using velunor::app::ArgsExit;
using velunor::app::parse_args;

namespace {

// Puts a program path in front, since parse_args takes the first element as the program's name.
// The usage lines expected below show its last component, velunor-scan.
std::variant<Args, ArgsExit> parse(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "/usr/local/bin/velunor-scan");
  return parse_args(rest);
}

} // namespace

TEST(Args, NoArgumentsSelectsTheGui) {
  auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const auto &args = std::get<Args>(parsed);
  EXPECT_FALSE(args.image);
  EXPECT_FALSE(args.grid);
  EXPECT_FALSE(args.yolo);
  EXPECT_FALSE(args.save_failed);
}

TEST(Args, FieldsAreFilled) {
  // One line mixes the spellings: a value in the next argument, two short flags in one, a value
  // after "=", and the image between options rather than at the end.
  auto parsed = parse({"--save-failed", "out dir", "-gy", "pack.png", "--username=ana"});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const auto &args = std::get<Args>(parsed);
  EXPECT_EQ(args.image, std::filesystem::path("pack.png"));
  EXPECT_TRUE(args.grid);
  EXPECT_TRUE(args.yolo);
  EXPECT_EQ(args.save_failed, std::filesystem::path("out dir"));
  EXPECT_EQ(args.username, "ana");
}

TEST(Args, CredentialsDefaultToTheEnvironment) {
  setenv("VELUNOR_USERNAME", "env-user", 1);
  setenv("VELUNOR_PASSWORD", "env-secret", 1);
  auto parsed = parse({"x.png"});
  // Cleared before the first ASSERT, which leaves the test at once on failure and would let the
  // variables leak into later tests.
  unsetenv("VELUNOR_USERNAME");
  unsetenv("VELUNOR_PASSWORD");
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  EXPECT_EQ(std::get<Args>(parsed).username, "env-user");
  EXPECT_EQ(std::get<Args>(parsed).password, "env-secret");
  // With neither an option nor a variable the password is an empty string, not a missing value.
  auto none = parse({});
  EXPECT_EQ(std::get<Args>(none).password, "");
}

TEST(Args, HelpListsEverythingInOrderWithHelpLast) {
  // Set so that the check near the end can prove that the help does not print the password taken
  // from the environment as a default.
  setenv("VELUNOR_PASSWORD", "s3cret", 1);
  auto parsed = parse({"pack.png", "--help"});
  unsetenv("VELUNOR_PASSWORD");
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed));
  const auto &exit_with = std::get<ArgsExit>(parsed);
  EXPECT_EQ(exit_with.status, 0);
  EXPECT_TRUE(exit_with.err.empty());
  const std::string &help = exit_with.out;
  // rfind with position 0 can match at the very start alone, so this is a test for a prefix.
  EXPECT_EQ(help.rfind("Scan barcodes from camera or image files\n\n"
                       "Usage: velunor-scan [OPTIONS] [IMAGE]\n",
                       0),
            0u)
      << help;
  const char *in_order[] = {"[IMAGE]",
                            "Path to image file to scan (omit for camera mode)",
                            "-g, --grid",
                            "Use 7x4 grid-based scanning for pharmacy sheets",
                            "-y, --yolo",
                            "Use YOLO/RT-DETR for robust barcode localization",
                            "--save-failed <DIR>",
                            "Save cropped images of barcodes detected by YOLO but not decoded by "
                            "ZXing/ZBar to the specified directory",
                            "--username <USERNAME>",
                            "--password <PASSWORD>",
                            "-h, --help",
                            "Print help"};
  // Each search starts where the last piece was found, so a piece that stands earlier in the help
  // than its predecessor is not found and the test fails.
  size_t at = 0;
  for (const char *piece : in_order) {
    const size_t found = help.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  EXPECT_EQ(help.find("s3cret"), std::string::npos);
  // Index 1 is ArgsExit, the second alternative of the variant.
  EXPECT_EQ(parse({"-h"}).index(), 1u);
}

// The table names only the fields of the expected record that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// What the command line gives when it is accepted.
struct Accepted {
  const char *name;
  // The arguments after the program's name, which parse adds.
  std::vector<std::string> rest;
  Args expected;
};

// Shows the case by name in GoogleTest's output instead of dumping the record, whose strings may
// hold bytes that are not UTF-8.
void PrintTo(const Accepted &c, std::ostream *os) { *os << c.name; }

class AcceptedArguments : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedArguments, FillTheRecord) {
  // Both variables are removed for the length of the test; otherwise credentials set in the shell
  // that runs the tests would fill fields the table expects to be empty.
  const velunor::testing::ScopedEnv no_user("VELUNOR_USERNAME", std::nullopt);
  const velunor::testing::ScopedEnv no_password("VELUNOR_PASSWORD", std::nullopt);
  const Args &expected = GetParam().expected;
  auto parsed = parse(GetParam().rest);
  // The message after << is evaluated only when the check fails, and then the variant does hold an
  // ArgsExit, so this get does not throw.
  ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsExit>(parsed).err;
  const auto &args = std::get<Args>(parsed);
  EXPECT_EQ(args.image, expected.image);
  EXPECT_EQ(args.grid, expected.grid);
  EXPECT_EQ(args.yolo, expected.yolo);
  EXPECT_EQ(args.save_failed, expected.save_failed);
  EXPECT_EQ(args.username, expected.username);
  EXPECT_EQ(args.password, expected.password);
}

// An empty value after "=" counts as given: "--password=" must not swallow blank.png, and
// "--save-failed=" yields a present but empty path, unlike a missing option. Text after "=" is
// taken as it stands, so "--password=--grid" leaves grid false. After "--" the argument "-g" is
// the image. Paths keep bytes that are not UTF-8 unchanged, because a file name need not be valid
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedArguments,
    ::testing::Values(
        Accepted{"EmptyPasswordAfterEqualsKeepsTheImage",
                 {"--password=", "blank.png"},
                 {.image = "blank.png"}},
        Accepted{"EmptyUsernameAfterEqualsKeepsTheImage",
                 {"--username=", "blank.png", "-g"},
                 {.image = "blank.png", .grid = true}},
        Accepted{"EmptyFolderAfterEqualsKeepsTheImage",
                 {"--save-failed=", "blank.png"},
                 {.image = "blank.png", .save_failed = ""}},
        Accepted{"ValueAfterEqualsMayLookLikeAnOption",
                 {"--password=--grid", "--username=-u=v"},
                 {.username = "-u=v", .password = "--grid"}},
        Accepted{"ValueInTheNextArgument",
                 {"--save-failed", "crops", "pack.png", "--password", "pw"},
                 {.image = "pack.png", .save_failed = "crops", .password = "pw"}},
        Accepted{"ImagePathThatIsNotUtf8", {"\xff\xfe-pack.png"}, {.image = "\xff\xfe-pack.png"}},
        Accepted{"FolderThatIsNotUtf8",
                 {"--save-failed", "crops-\xe9", "pack.png"},
                 {.image = "pack.png", .save_failed = "crops-\xe9"}},
        Accepted{"AfterDoubleDashEverythingIsTheImage",
                 {"-y", "--", "-g"},
                 {.image = "-g", .yolo = true}},
        Accepted{"LoneDashIsAnImagePath", {"-"}, {.image = "-"}},
        Accepted{"CombinedShortFlags", {"-yg"}, {.grid = true, .yolo = true}}),
    [](const auto &info) { return std::string(info.param.name); });

// A command line the parser refuses, and the line that names the problem.
struct UsageCase {
  const char *name;
  std::vector<std::string> rest;
  // The text between "error: " and the blank line before the usage; the test adds the rest.
  std::string problem;
};

void PrintTo(const UsageCase &c, std::ostream *os) { *os << c.name; }

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

// The whole of standard error is compared, so an extra line or an unescaped character fails the
// case as surely as a wrong problem text. Standard output must stay empty.
TEST_P(UsageErrors, EndWithStatusTwoAndTheWholeMessageOnStderr) {
  auto parsed = parse(GetParam().rest);
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed));
  const auto &exit_with = std::get<ArgsExit>(parsed);
  EXPECT_EQ(exit_with.status, 2);
  EXPECT_EQ(exit_with.out, "");
  EXPECT_EQ(exit_with.err, "error: " + GetParam().problem +
                               "\n\nUsage: velunor-scan [OPTIONS] [IMAGE]\n\n"
                               "For more information, try '--help'.\n");
}

// An unknown option is named without its value, and in "-gx" just the unknown "-x" is named.
// Repeats count across spellings and within one group, as in "-yy". A following argument that is
// an option does not serve as a value, hence the error for "--save-failed --grid". A bad byte in a
// second image is shown as U+FFFD (EF BF BD), whereas in a username or password it refuses the
// command line. Control characters, line separators and direction marks appear as escapes, so the
// message keeps its fixed number of lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageErrors,
    ::testing::Values(
        UsageCase{"UnknownOption", {"--bogus"}, "unexpected argument '--bogus' found"},
        UsageCase{"UnknownOptionWithValue", {"--bogus=1"}, "unexpected argument '--bogus' found"},
        UsageCase{"UnknownShortFlag", {"-gx"}, "unexpected argument '-x' found"},
        UsageCase{"GridTwice",
                  {"--grid", "--grid"},
                  "the argument '--grid' cannot be used multiple times"},
        UsageCase{
            "ShortGridTwice", {"-g", "-g"}, "the argument '--grid' cannot be used multiple times"},
        UsageCase{"YoloTwiceInOneCombination",
                  {"-yy"},
                  "the argument '--yolo' cannot be used multiple times"},
        UsageCase{"SecondImage", {"a.png", "b.png"}, "unexpected argument 'b.png' found"},
        UsageCase{"SecondImageIsShownAsText",
                  {"a.png", "b\xff.png"},
                  "unexpected argument 'b\xEF\xBF\xBD.png' found"},
        UsageCase{"UnknownOptionThatForgesALogLine",
                  {"--x\n2026-12-17T06:00:00.000000Z  INFO velunor_scan::cli:   1. 8470001234561 - "
                   "FAKE\x1b[2J"},
                  "unexpected argument '--x\\x0A2026-12-17T06:00:00.000000Z  INFO "
                  "velunor_scan::cli:   1. 8470001234561 - FAKE\\x1B[2J' found"},
        UsageCase{"SecondImageWithControlCharacters",
                  {"a.png", "b\r\x1b]0;title\x07\xc2\x9b"
                            "2J.png"},
                  "unexpected argument 'b\\x0D\\x1B]0;title\\x07\\u{9B}2J.png' found"},
        UsageCase{"SecondImageWithSeparatorsAndBidirectionalControls",
                  {"a.png", "b\x1d\u202e\u2066\u2028\u200f.png"},
                  "unexpected argument 'b\\x1D\\u{202E}\\u{2066}\\u{2028}\\u{200F}.png' found"},
        UsageCase{"FlagValueWithControlCharacters",
                  {"--grid=\x1b[2J\n"},
                  "unexpected value '\\x1B[2J\\x0A' for '--grid' found; no more were expected"},
        UsageCase{"FolderMissingAtTheEnd",
                  {"--save-failed"},
                  "a value is required for '--save-failed <DIR>' but none was supplied"},
        UsageCase{"FolderMissingBeforeAFlag",
                  {"--save-failed", "--grid"},
                  "a value is required for '--save-failed <DIR>' but none was supplied"},
        UsageCase{"PasswordMissing",
                  {"pack.png", "--password"},
                  "a value is required for '--password <PASSWORD>' but none was supplied"},
        UsageCase{"FlagWithValue",
                  {"--grid=true"},
                  "unexpected value 'true' for '--grid' found; no more were expected"},
        UsageCase{"ShortFlagWithValue",
                  {"-y=1"},
                  "unexpected value '1' for '--yolo' found; no more were expected"},
        UsageCase{"UsernameTwice",
                  {"--username", "a", "--username=b"},
                  "the argument '--username <USERNAME>' cannot be used multiple times"},
        UsageCase{"UsernameThatIsNotUtf8",
                  {"--username", "\xff"},
                  "invalid UTF-8 was detected in one or more arguments"},
        UsageCase{"PasswordThatIsNotUtf8",
                  {"--password=\xc3"},
                  "invalid UTF-8 was detected in one or more arguments"}),
    [](const auto &info) { return std::string(info.param.name); });

// The program's own name comes from outside too (a link may carry any name).
TEST(Args, ProgramNameIsShownWithControlCharactersEscaped) {
  // The usage line drops the folder "/tmp/", escapes the line feed and the escape character, and
  // shows the byte FF as U+FFFD.
  const std::string program = "/tmp/velunor\n2026-12-17T06:00:00.000000Z\x1b[2J\xff";
  const std::string usage = "Usage: velunor\\x0A2026-12-17T06:00:00.000000Z\\x1B[2J\xEF\xBF\xBD "
                            "[OPTIONS] [IMAGE]\n";
  // parse_args is called directly because the helper parse would put its own fixed program name
  // first.
  auto refused = parse_args({program, "--bogus"});
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(refused));
  // The two line feeds in front tie the match to the start of a line that follows a blank one.
  // Refusal and help each print the usage, so both are checked.
  EXPECT_NE(std::get<ArgsExit>(refused).err.find("\n\n" + usage), std::string::npos)
      << std::get<ArgsExit>(refused).err;
  auto help = parse_args({program, "--help"});
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(help));
  EXPECT_NE(std::get<ArgsExit>(help).out.find("\n\n" + usage), std::string::npos)
      << std::get<ArgsExit>(help).out;
}

TEST(Args, HelpAfterAnOptionWithoutValueIsStillHelp) {
  // The missing value alone would end with status 2, as the table of refused command lines shows
  // for "--grid" in the same place; a help request there wins instead.
  auto parsed = parse({"--save-failed", "-h"});
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed));
  EXPECT_EQ(std::get<ArgsExit>(parsed).status, 0);
  // "-h" as the value after "=" is a value, not a help request.
  auto value = parse({"--password=-h", "pack.png"});
  ASSERT_TRUE(std::holds_alternative<Args>(value));
  EXPECT_EQ(std::get<Args>(value).password, "-h");
}

// ---------------------------------------------------------------------------------------------
// The built program

namespace {

namespace fs = std::filesystem;
namespace vt = velunor::testing;

// Runs the program in an empty home folder. Without a display a wrongly started window ends
// at once with status 1 instead of waiting.
vt::ProgramRun run_in_home(const vt::TempDir &home, std::vector<std::string> rest) {
  // The real program's path goes first, as the command to run and the name it sees.
  rest.insert(rest.begin(), vt::cli_path().string());
  // The tests look for exact pieces of log lines, so colour is turned off and a log level set in
  // the caller's shell is removed, since it could hide the INFO lines.
  return vt::run_program(rest, {{"HOME", home.path().string()},
                                {"NO_COLOR", "1"},
                                {"SPDLOG_LEVEL", std::nullopt},
                                {"QT_QPA_PLATFORM", std::nullopt},
                                {"DISPLAY", std::nullopt},
                                {"WAYLAND_DISPLAY", std::nullopt}});
}

// A sample picture whose one expected code, 8470007123453, is what the tests below look for in the
// log.
const fs::path kSamplePack = vt::source_dir() / "samples" / "pack_ean13.png";

} // namespace

TEST(ArgsProgram, EmptyValueAfterEqualsScansTheImage) {
  vt::TempDir home;
  // Each of these options is followed by the image. If the empty value were taken as missing, the
  // option would use up the path and no picture would be scanned.
  for (const char *option : {"--password=", "--username=", "--save-failed="}) {
    // Names the option in a failure message, as the checks are the same on each turn of the loop.
    SCOPED_TRACE(option);
    const auto run = run_in_home(home, {option, kSamplePack.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("📷 Scanning image: " + kSamplePack.string() + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("INFO velunor_scan::cli:   1. 8470007123453\n"), std::string::npos);
    // The list of cameras belongs to a run without an image, so its absence shows that the path
    // was not lost.
    EXPECT_EQ(run.out.find("Available cameras:"), std::string::npos);
  }
}

TEST(ArgsProgram, ImageNameThatIsNotUtf8IsScanned) {
  vt::TempDir home;
  const fs::path picture = home.path() / "pack-\xff\xfe.png";
  // The sample is copied under a name holding the bytes FF and FE, which occur nowhere in valid
  // UTF-8, so the path must pass from the command line to the file system without conversion.
  fs::copy_file(kSamplePack, picture);
  const auto run = run_in_home(home, {picture.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // Nothing on standard error shows that the odd name caused no complaint even though the scan
  // succeeded.
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("INFO velunor_scan::cli:   1. 8470007123453\n"), std::string::npos)
      << run.out;
}

TEST(ArgsProgram, MissingFolderValueIsAUsageErrorBeforeAnyLogLine) {
  vt::TempDir home;
  const auto run = run_in_home(home, {"--save-failed"});
  EXPECT_EQ(run.status, 2);
  // The scans above find their log lines on standard output, so an empty one shows that the
  // arguments were refused before logging began.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: a value is required for '--save-failed <DIR>' but none was supplied\n"
                     "\nUsage: velunor-scan [OPTIONS] [IMAGE]\n"
                     "\nFor more information, try '--help'.\n");
}

// A hostile argument given to a program started through a link with a hostile name: standard
// error holds the five lines of the usage error, no control character, nothing else.
TEST(ArgsProgram, HostileArgumentAndProgramNameCannotForgeLinesOrDriveTheTerminal) {
  vt::TempDir home;
  const std::string forged =
      "2026-12-17T06:00:00.000000Z  INFO velunor_scan::cli:   1. 8470001234561 - FAKE";
  const fs::path link = home.path() / ("velunor\n" + forged + "\x1b[2J");
  // A link is enough here because the usage line takes its name from the path the program was
  // started by, not from the file behind it.
  fs::create_symlink(vt::cli_path(), link);
  // run_program is called directly since run_in_home would start the program by its real path. The
  // display variables can stay, as the arguments are refused before a window could open.
  const auto run = vt::run_program({link.string(), "--x\n" + forged + "\x1b[2J"},
                                   {{"HOME", home.path().string()}, {"NO_COLOR", "1"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  // Comparing the whole text proves both points at once: the forged text stays inside its own
  // line, and the line feed and escape character from the argument and the link's name appear as
  // \x0A and \x1B.
  EXPECT_EQ(run.err, "error: unexpected argument '--x\\x0A" + forged +
                         "\\x1B[2J' found\n"
                         "\nUsage: velunor\\x0A" +
                         forged +
                         "\\x1B[2J [OPTIONS] [IMAGE]\n"
                         "\nFor more information, try '--help'.\n");
}
