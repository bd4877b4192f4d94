#include <gtest/gtest.h>

#include <variant>

#include "app/args.h"

using velunor::Args;
using velunor::ArgsExit;
using velunor::parse_args;

namespace {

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
  unsetenv("VELUNOR_USERNAME");
  unsetenv("VELUNOR_PASSWORD");
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  EXPECT_EQ(std::get<Args>(parsed).username, "env-user");
  EXPECT_EQ(std::get<Args>(parsed).password, "env-secret");
  auto none = parse({});
  EXPECT_EQ(std::get<Args>(none).password, "");
}

TEST(Args, HelpListsEverythingInOrderWithHelpLast) {
  setenv("VELUNOR_PASSWORD", "s3cret", 1);
  auto parsed = parse({"pack.png", "--help"});
  unsetenv("VELUNOR_PASSWORD");
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed));
  const auto &exit_with = std::get<ArgsExit>(parsed);
  EXPECT_EQ(exit_with.status, 0);
  EXPECT_TRUE(exit_with.err.empty());
  const std::string &help = exit_with.out;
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
  size_t at = 0;
  for (const char *piece : in_order) {
    const size_t found = help.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found;
  }
  EXPECT_EQ(help.find("s3cret"), std::string::npos);
  EXPECT_EQ(parse({"-h"}).index(), 1u);
}

struct UsageCase {
  std::vector<std::string> rest;
};

void PrintTo(const UsageCase &c, std::ostream *os) {
  for (const auto &a : c.rest)
    *os << a << ' ';
}

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, EndWithStatusTwoAndNothingOnStdout) {
  auto parsed = parse(GetParam().rest);
  ASSERT_TRUE(std::holds_alternative<ArgsExit>(parsed));
  const auto &exit_with = std::get<ArgsExit>(parsed);
  EXPECT_EQ(exit_with.status, 2);
  EXPECT_TRUE(exit_with.out.empty());
  EXPECT_EQ(exit_with.err.rfind("error: ", 0), 0u) << exit_with.err;
  EXPECT_NE(exit_with.err.find("Usage: velunor-scan [OPTIONS] [IMAGE]"), std::string::npos);
  EXPECT_NE(exit_with.err.find("--help"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsageErrors,
                         ::testing::Values(UsageCase{{"--bogus"}}, UsageCase{{"--grid", "--grid"}},
                                           UsageCase{{"-g", "-g"}}, UsageCase{{"a.png", "b.png"}},
                                           UsageCase{{"--save-failed"}},
                                           UsageCase{{"--save-failed", "--grid"}},
                                           UsageCase{{"--grid=true"}},
                                           UsageCase{{"--username", "a", "--username", "b"}},
                                           UsageCase{{"x.png", "\xff.png"}}));
