/*
 * Checks which log events are written, how a written line looks byte for byte, and how control
 * characters in text from outside are shown. The line tests share one static record: install
 * empties it and replaces the process's logging settings with writers that append to it, so a test
 * has to install before it logs. The filter tests mostly skip that path and ask the parsed filter
 * for a target's level. The test of events logged before installation needs a process where
 * nothing was installed, so it runs in a child process and reports its counts through stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "common/log_filter.h"
#include "common/logging.h"
#include "common/printable.h"
#include "support/scoped_env.h"

using namespace velunor;
using spdlog::level::level_enum;

namespace {

struct Captured {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};

// The record is static because the installed writers stay in use after this function returns, and
// the returned reference has to stay valid. Clearing it on entry keeps lines of an earlier test
// out, but it also empties the record that an earlier reference points to.
Captured &install(std::optional<std::string> filter, bool colour) {
  static Captured captured;
  captured = {};
  log::LogSettings settings;
  settings.filter = std::move(filter);
  settings.colour = colour;
  // The view is copied into a string, so the record does not depend on how long the logger keeps
  // its buffer.
  settings.write = [](std::string_view line) { captured.lines.emplace_back(line); };
  settings.warn = [](std::string_view line) { captured.warnings.emplace_back(line); };
  log::install_logging(std::move(settings));
  return captured;
}

} // namespace

TEST(LogLine, PlainFormMatchesByteForByte) {
  auto &out = install(std::nullopt, false);
  log::logger(log::kCli).info("📷 Scanning image: {}", "a b.png");
  ASSERT_EQ(out.lines.size(), 1u);
  // The whole line must match: UTC time with six decimals, the level right-aligned to five
  // characters (hence two spaces before INFO), the target, the message and a single line break.
  const std::regex form(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO velunor_scan::cli: 📷 Scanning image: a b\.png\n$)");
  EXPECT_TRUE(std::regex_match(out.lines[0], form)) << out.lines[0];
}

TEST(LogLine, LevelsAreRightAligned) {
  // A directive for velunor_scan also covers velunor_scan::decoder below it, which lets the debug
  // event through.
  auto &out = install(std::string("velunor_scan=trace"), false);
  auto &lg = log::logger(log::kDecoder);
  lg.debug("d");
  lg.warn("w");
  lg.error("e");
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_NE(out.lines[0].find("Z DEBUG velunor_scan::decoder: d\n"), std::string::npos);
  EXPECT_NE(out.lines[1].find("Z  WARN velunor_scan::decoder: w\n"), std::string::npos);
  EXPECT_NE(out.lines[2].find("Z ERROR velunor_scan::decoder: e\n"), std::string::npos);
}

// Line breaks inside a message are neither escaped nor trimmed, and the logger still adds its own,
// so the line ends with two.
TEST(LogLine, MessageWithLineBreaksIsWrittenAsIs) {
  auto &out = install(std::nullopt, false);
  log::logger(log::kCli).info("\n✅ Detected {} valid barcode(s):\n", 2);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find(" INFO velunor_scan::cli: \n✅ Detected 2 valid barcode(s):\n\n"),
            std::string::npos);
}

TEST(LogLine, ColourDimsStampAndTargetAndColoursLevelOnly) {
  auto &out = install(std::nullopt, true);
  log::logger(log::kGui).warn("message \x1b");
  ASSERT_EQ(out.lines.size(), 1u);
  // Code 2 dims, 33 is yellow and 0 resets. The message stands outside these pairs, and its own
  // escape byte passes through unchanged.
  const std::regex form("^\x1b\\[2m[0-9T:.Z-]+\x1b\\[0m \x1b\\[33m WARN\x1b\\[0m "
                        "\x1b\\[2mvelunor_scan::gui:\x1b\\[0m message \x1b\n$");
  EXPECT_TRUE(std::regex_match(out.lines[0], form));
  // Settings last for the whole process, so the coloured ones are replaced by plain ones before
  // the test ends.
  install(std::nullopt, false);
  log::logger(log::kGui).warn("x");
}

struct FilterCase {
  const char *variable; // nullptr: unset
  const char *target;
  level_enum level;
  bool written;
};

// Streaming a null char pointer is undefined, so an unset variable gets a text of its own.
void PrintTo(const FilterCase &c, std::ostream *os) {
  *os << (c.variable ? c.variable : "(unset)") << " / " << c.target;
}

class LogFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTable, DecidesByMostSpecificPrefix) {
  const auto &c = GetParam();
  std::vector<std::string> warnings;
  const auto filter = log::LogFilter::parse(
      c.variable ? std::optional<std::string>(c.variable) : std::nullopt, warnings);
  // Levels are ordered by severity, so an event passes when its level is at or above the one its
  // target is given.
  EXPECT_EQ(c.level >= filter.level_for(c.target), c.written)
      << (c.variable ? c.variable : "(unset)") << " " << c.target;
  EXPECT_TRUE(warnings.empty());
}

// Targets that no directive names stay at info. A bare level is accepted without a warning but
// changes nothing: debug does not open the drug target and error does not silence the cli one. The
// longer prefix beats the shorter, and of two directives for the same target the later one counts,
// so warn is dropped after debug is followed by error.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilterTable,
    ::testing::Values(
        FilterCase{nullptr, "velunor_scan::cli", level_enum::info, true},
        FilterCase{nullptr, "velunor_model::domain::drug", level_enum::debug, false},
        FilterCase{"debug", "velunor_model::domain::drug", level_enum::debug, false},
        FilterCase{"debug", "velunor_scan::cli", level_enum::info, true},
        FilterCase{"velunor_model::domain::drug=debug", "velunor_model::domain::drug",
                   level_enum::debug, true},
        FilterCase{"velunor_model::domain::drug=debug", "velunor_scan::decoder", level_enum::debug,
                   false},
        FilterCase{"velunor_scan=warn", "velunor_scan::cli", level_enum::info, false},
        FilterCase{"velunor_scan=warn", "velunor_scan::cli", level_enum::warn, true},
        FilterCase{"velunor_scan=warn", "velunor_common::prescription_db", level_enum::info, true},
        FilterCase{"velunor_scan=warn,velunor_scan::cli=info", "velunor_scan::cli",
                   level_enum::info, true},
        FilterCase{"velunor_scan::decoder=error", "velunor_scan::decoder", level_enum::warn, false},
        FilterCase{"velunor_scan=debug,velunor_scan=error", "velunor_scan", level_enum::warn,
                   false},
        FilterCase{"error", "velunor_scan::cli", level_enum::info, true}));

// Of the four pieces between the commas, the empty one is skipped without a warning and the space
// before =info is trimmed. The directive between the two bad ones still takes effect, and the
// target with the bad level stays at info.
TEST(LogFilter, UnparsableDirectivesAreReportedAndSkipped) {
  std::vector<std::string> warnings;
  const auto filter = log::LogFilter::parse(
      std::string("velunor_scan::cli=loud,,velunor_model::domain::drug=debug, =info"), warnings);
  ASSERT_EQ(warnings.size(), 2u);
  // A search from the end limited to position 0 is a test for a prefix; the reason after it is
  // left open.
  EXPECT_EQ(warnings[0].rfind("ignoring `velunor_scan::cli=loud`: ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("ignoring `=info`: ", 0), 0u) << warnings[1];
  EXPECT_EQ(filter.level_for("velunor_model::domain::drug"), level_enum::debug);
  EXPECT_EQ(filter.level_for("velunor_scan::cli"), level_enum::info);
}

// The variable comes from outside: its control characters are shown escaped in the warnings.
TEST(LogFilter, WarningsShowControlCharactersEscaped) {
  std::vector<std::string> warnings;
  log::LogFilter::parse(std::string("loud\nforged,velunor_scan=lo\x1bud"), warnings);
  // A raw line break here would let the variable's text start a line of its own in the output.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "ignoring `loud\\x0Aforged`: invalid filter directive",
                          "ignoring `velunor_scan=lo\\x1Bud`: invalid level filter `lo\\x1Bud`"}));
}

namespace {

// An argument that counts how often it is formatted.
struct Counted {};
int g_formatted = 0;

} // namespace

// The specialisation has to come before the first log call that formats Counted. It inherits
// parsing from the string_view formatter and adds only the counter.
template <> struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(Counted, fmt::format_context &context) const {
    ++g_formatted;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

TEST(LogFilter, EventsBeforeInstallAndFilteredEventsAreNotFormatted) {
  // A fresh process of its own, in which logging has not been installed yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One event comes before installation and three are filtered out, and none of these may reach
  // the formatter; the last is formatted once. The captured vector is local to the block, which
  // works because the process ends inside it. _Exit runs no exit handlers, so stderr is flushed by
  // hand before it.
  EXPECT_EXIT(
      {
        auto &lg = log::logger(log::kYolo);
        lg.error("{}", Counted{});
        const int before_install = g_formatted;

        std::vector<std::string> lines;
        log::LogSettings settings;
        settings.filter = "velunor_scan::yolo=error";
        settings.colour = false;
        settings.write = [&lines](std::string_view line) { lines.emplace_back(line); };
        log::install_logging(std::move(settings));
        lg.info("{}", Counted{});
        lg.warn("{}", Counted{});
        log::logger(log::kDrug).debug("{}", Counted{});
        const int filtered = g_formatted - before_install;

        lg.error("{}", Counted{}); // passes the filter: formatted once, written once
        const int passed = g_formatted - before_install - filtered;
        std::fprintf(stderr, "before install %d, filtered %d, passed %d, lines %zu\n",
                     before_install, filtered, passed, lines.size());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "before install 0, filtered 0, passed 1, lines 1\n");
}

// The literals are split because a hex escape takes in each hex digit that follows: \x1d10AB would
// be read as one number. The first two checks differ only in the group separator, byte 1D, which
// printable_code keeps and printable escapes.
TEST(Printable, EscapesControlsButKeepsGroupSeparatorOfACode) {
  EXPECT_EQ(printable_code("0108470000123456\x1d"
                           "10AB"),
            "0108470000123456\x1d"
            "10AB");
  EXPECT_EQ(printable("0108470000123456\x1d"
                      "10AB"),
            "0108470000123456\\x1D10AB");
  EXPECT_EQ(printable("a\x1b]0;x\x07"
                      "b"),
            "a\\x1B]0;x\\x07b");
  EXPECT_EQ(printable("line\nforged"), "line\\x0Aforged");
  EXPECT_EQ(printable("del\x7f"), "del\\x7F");
  // The bytes C2 9B are valid UTF-8 for the control character U+009B, so it is shown by code
  // point, while a byte that is not valid UTF-8, such as FF, is shown as a byte.
  EXPECT_EQ(printable("c1\xc2\x9b"
                      "2J"),
            "c1\\u{9B}2J");
  EXPECT_EQ(printable("Ibuprofeno 600 mg ñ ✅"), "Ibuprofeno 600 mg ñ ✅");
  EXPECT_EQ(printable("bad\xff"), "bad\\xFF");
}

// The environment is read on each call, which is why the result can change between these blocks
// within one process.
TEST(LogSettings, NoColorSwitchesColourOffOnlyWhenNonEmpty) {
  using velunor::testing::ScopedEnv;
  {
    ScopedEnv unset("NO_COLOR", std::nullopt);
    EXPECT_TRUE(log::settings_from_environment().colour);
  }
  {
    ScopedEnv empty("NO_COLOR", std::string());
    EXPECT_TRUE(log::settings_from_environment().colour);
  }
  {
    ScopedEnv set("NO_COLOR", std::string("1"));
    EXPECT_FALSE(log::settings_from_environment().colour);
  }
  ScopedEnv filter("SPDLOG_LEVEL", std::string("velunor_scan=warn"));
  EXPECT_EQ(log::settings_from_environment().filter,
            std::optional<std::string>("velunor_scan=warn"));
}
