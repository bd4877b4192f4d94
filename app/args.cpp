/*
 * Turns the command line into an Args, or into an exit status with the text to print. parse_args
 * looks for a help switch first, then checks that the arguments are UTF-8, then makes its own
 * checks for missing and unexpected values, and at last hands the arguments to CLI11. Because its
 * own checks run first, their wording is reported where they apply. Environment values are
 * defaults that the command line replaces. Args::parse prints the text and ends the process when
 * there is no Args to return.
 */
#include "app/args.h"

#include "common/utf8.h"

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace velunor {

namespace {

constexpr const char *kAbout = "Scan barcodes from camera or image files";
constexpr const char *kSaveFailedHelp = "Save cropped images of barcodes detected by YOLO but not "
                                        "decoded by ZXing/ZBar to the specified directory";

struct Row {
  const char *switches;
  const char *help;
};

// The options in the order the help lists them, help last.
constexpr Row kOptionRows[] = {
    {"-g, --grid", "Use 7x4 grid-based scanning for pharmacy sheets"},
    {"-y, --yolo", "Use YOLO/RT-DETR for robust barcode localization"},
    {"    --save-failed <DIR>", kSaveFailedHelp},
    {"    --username <USERNAME>", "Username for backend authentication"},
    {"    --password <PASSWORD>", "Password for backend authentication"},
    {"-h, --help", "Print help"},
};

std::string usage_line(const std::string &program) {
  return fmt::format("Usage: {} [OPTIONS] [IMAGE]", program);
}

// The last part of argv[0], so '/usr/bin/scan' gives 'scan'; a missing or empty argv[0], or one
// ending in a slash, gives the fixed name.
std::string program_name(const std::vector<std::string> &argv) {
  if (argv.empty() || argv[0].empty())
    return "velunor-scan";
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? "velunor-scan" : name;
}

ArgsExit usage_error(const std::string &program, const std::string &problem) {
  return {2,
          {},
          fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem,
                      usage_line(program))};
}

std::string env_or_empty(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

} // namespace

std::string help_text(const std::string &program) {
  std::string text = fmt::format("{}\n\n{}\n\nArguments:\n", kAbout, usage_line(program));
  text += fmt::format("  [IMAGE]  {}\n\nOptions:\n",
                      "Path to image file to scan (omit for camera mode)");
  // The widest switches text sets the column: 25 characters for the user name row with its indent,
  // so '-g, --grid' is padded by 15.
  size_t width = 0;
  for (const auto &row : kOptionRows)
    width = std::max(width, std::string_view(row.switches).size());
  for (const auto &row : kOptionRows)
    text += fmt::format("  {:<{}}  {}\n", row.switches, width, row.help);
  return text;
}

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string> &argv) {
  const std::string program = program_name(argv);
  // With nothing after the program name both iterators are the end, which gives an empty list;
  // begin() + 1 would be out of range for an empty argv.
  std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());

  // Help anywhere wins, as long as it is a switch and not an option's value.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--")
      break;
    if (rest[i] == "--save-failed" || rest[i] == "--username" || rest[i] == "--password") {
      // Steps over the value, so '--username --help' is not answered with help but fails below for
      // want of a value.
      ++i;
      continue;
    }
    if (rest[i] == "--help" || (rest[i].size() > 1 && rest[i][0] == '-' && rest[i][1] != '-' &&
                                rest[i].find('h') != std::string::npos))
      return ArgsExit{0, help_text(program), {}};
  }

  // Comes after the help search, so a help switch still gets its answer when another argument is
  // not UTF-8.
  for (const auto &arg : rest)
    if (!is_valid_utf8(arg))
      return usage_error(program, "invalid UTF-8 was detected in one or more arguments");

  Args args;
  args.username = env_or_empty("VELUNOR_USERNAME");
  args.password = env_or_empty("VELUNOR_PASSWORD");

  CLI::App app{kAbout, program};
  // Removes CLI11's built-in help flag; help was answered above.
  app.set_help_flag();
  // CLI11 writes into these by reference while parsing, so they must outlive app.parse; they reach
  // args only once parsing has succeeded.
  std::string image, save_failed, username, password;
  auto *image_opt = app.add_option("IMAGE", image);
  auto *grid = app.add_flag("-g,--grid", args.grid);
  auto *yolo = app.add_flag("-y,--yolo", args.yolo);
  auto *save_opt = app.add_option("--save-failed", save_failed);
  auto *user_opt = app.add_option("--username", username);
  auto *pass_opt = app.add_option("--password", password);
  for (auto *flag : {grid, yolo})
    flag->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  for (auto *opt : {save_opt, user_opt, pass_opt})
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw)->allow_extra_args(false);
  image_opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  // A value that is itself one of our switches means the value is missing.
  static const std::vector<std::string> switches = {
      "-g", "--grid", "-y", "--yolo", "-h", "--help", "--save-failed", "--username", "--password"};
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == "--save-failed" || rest[i] == "--username" || rest[i] == "--password") {
      const auto &value = rest[i + 1];
      if (std::find(switches.begin(), switches.end(), value) != switches.end() ||
          value.rfind("--save-failed=", 0) == 0 || value.rfind("--username=", 0) == 0 ||
          value.rfind("--password=", 0) == 0)
        return usage_error(program, fmt::format("a value is required for '{} <{}>' but none was "
                                                "supplied",
                                                rest[i],
                                                rest[i] == "--save-failed" ? "DIR"
                                                : rest[i] == "--username"  ? "USERNAME"
                                                                           : "PASSWORD"));
      ++i;
    }
  }

  // Flags take no value.
  for (const auto &arg : rest) {
    // '--grid=yes' is reported as value 'yes' for '--grid': the prefix's 7 characters are cut from
    // the argument, and the '=' from the prefix.
    for (const char *flag : {"--grid=", "--yolo=", "--help="})
      if (arg.rfind(flag, 0) == 0)
        return usage_error(
            program,
            fmt::format("unexpected value '{}' for '{}' found; no more were "
                        "expected",
                        arg.substr(std::string_view(flag).size()),
                        std::string_view(flag).substr(0, std::string_view(flag).size() - 1)));
    if (arg == "--")
      break;
  }

  // This overload of CLI::App::parse consumes its arguments from the back of the vector, so it
  // needs them last first.
  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError &e) {
    std::string problem = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e))
      problem = "an argument cannot be used multiple times";
    return usage_error(program, problem);
  }
  // count() tells an option that was given from one left out, so an absent --username keeps the
  // value from the environment.
  if (image_opt->count() > 0)
    args.image = std::filesystem::path(image);
  if (save_opt->count() > 0)
    args.save_failed = std::filesystem::path(save_failed);
  if (user_opt->count() > 0)
    args.username = username;
  if (pass_opt->count() > 0)
    args.password = password;
  return args;
}

// std::exit does not return, so a caller goes on only with a filled Args.
Args Args::parse(int argc, char **argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = parse_args(arguments);
  if (auto *args = std::get_if<Args>(&parsed))
    return std::move(*args);
  const auto &exit_with = std::get<ArgsExit>(parsed);
  std::cout << exit_with.out << std::flush;
  std::cerr << exit_with.err << std::flush;
  std::exit(exit_with.status);
}

} // namespace velunor
