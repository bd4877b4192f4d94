#pragma once
// The command line: one record, its definition, its help and its usage errors.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velunor::app {

struct Args {
  std::optional<std::filesystem::path> image;
  bool grid = false;
  bool yolo = false;
  std::optional<std::filesystem::path> save_failed;
  // Backend credentials: accepted and kept, used by no operation. Their defaults come from the
  // environment (VELUNOR_USERNAME, VELUNOR_PASSWORD); they are never shown or logged.
  std::string username;
  std::string password;

  // Parses the process arguments; prints the help (status 0) or a usage error (status 2) and
  // ends the process when the arguments ask for it.
  static Args parse(int argc, char **argv);
};

// What parsing gives without ending the process: the record, or an exit with its texts.
struct ArgsExit {
  int status = 0;
  std::string out; // for standard output (help)
  std::string err; // for standard error (usage errors)
};
std::variant<Args, ArgsExit> parse_args(const std::vector<std::string> &argv);

// The help text for a program name.
std::string help_text(const std::string &program);

} // namespace velunor::app
