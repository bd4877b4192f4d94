/*
 * Turns the command line into an Args, or into an exit status with the text to print. parse_args
 * answers a help request before anything else, then fills an Args with the environment's user name
 * and password and lets Parser overwrite them from the arguments. Parser keeps one problem text: a
 * step that fails sets it, and the loops stop once it is not empty, so the first problem is the
 * one reported. Text from the arguments passes through shown() before it enters a message.
 * Args::parse prints the result and ends the process unless there is an Args to return.
 */
#include "app/core/args.h"

#include "common/printable.h"
#include "common/utf8.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <fmt/format.h>

namespace velunor::app {

namespace {

constexpr const char *kAbout = "Scan barcodes from camera or image files";
constexpr const char *kSaveFailedHelp = "Save cropped images of barcodes detected by YOLO but not "
                                        "decoded by ZXing/ZBar to the specified directory";

// A switch without a short form carries four leading spaces, the width of '-g, ', so that the long
// names line up.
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

// The options that take a value.
enum class Valued { SaveFailed, Username, Password };

// `which` picks both the field to fill and the entry in Parser::seen_; the two names together make
// the '--save-failed <DIR>' of the messages.
struct ValuedOption {
  Valued which;
  std::string_view name;       // "--save-failed"
  std::string_view value_name; // "DIR"
};

constexpr ValuedOption kValuedOptions[] = {
    {Valued::SaveFailed, "--save-failed", "DIR"},
    {Valued::Username, "--username", "USERNAME"},
    {Valued::Password, "--password", "PASSWORD"},
};

// Compares the whole name, so '--username=x' is not found here; long_option cuts it at the '='
// first. Null when the name is not that of an option with a value.
const ValuedOption *valued_option(std::string_view name) {
  for (const auto &option : kValuedOptions)
    if (option.name == name)
      return &option;
  return nullptr;
}

// An argument as it may be shown on the console: bytes that are not UTF-8 become U+FFFD, and
// control characters are shown as escapes (common/printable.h) as in the log lines, so that an
// argument cannot forge lines or drive the terminal.
std::string shown(std::string_view argument) {
  // The lossy decoding comes first, so that printable() is given valid UTF-8.
  return printable(encode_utf8(decode_utf8_lossy(argument)));
}

std::string usage_line(const std::string &program) {
  return fmt::format("Usage: {} [OPTIONS] [IMAGE]", shown(program));
}

// A missing or empty argv[0], or one ending in a slash and so without a file name, gives the fixed
// name.
std::string program_name(const std::vector<std::string> &argv) {
  if (argv.empty() || argv[0].empty())
    return "velunor-scan";
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  return name.empty() ? "velunor-scan" : name;
}

std::string env_or_empty(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

// Whether an argument asks for the help: "--help", or "-h" alone or among combined short flags.
bool is_help_switch(std::string_view argument) {
  if (argument == "--help")
    return true;
  if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-')
    return false;
  // Cuts off a value: '-gh=x' gives 'gh', a help request, while '-g=h' gives 'g', which is not
  // one. Without '=' find() returns npos, and the huge count that results is clipped to the rest
  // of the argument.
  const std::string_view flags = argument.substr(1, argument.find('=') - 1);
  return flags.find('h') != std::string_view::npos;
}

// A lone '-' does not count, so it can be an option's value or, in Parser::parse, the image.
bool looks_like_option(std::string_view argument) {
  return argument.size() > 1 && argument[0] == '-';
}

// Help anywhere wins, as long as it is a switch and not an option's value or after "--".
bool help_requested(const std::vector<std::string> &rest) {
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--")
      return false;
    if (valued_option(rest[i]) != nullptr) {
      // Must agree with long_option on what counts as a value: '-h' in '--username -h' is not one,
      // so it is left for the next turn and asks for help.
      if (i + 1 < rest.size() && !looks_like_option(rest[i + 1]))
        ++i;
      continue;
    }
    if (is_help_switch(rest[i]))
      return true;
  }
  return false;
}

// Walks the arguments once, filling `args`; the first problem found ends the walk.
class Parser {
public:
  explicit Parser(Args &args) : args_(args) {}

  // Empty when every argument was accepted, else the problem's text.
  std::string parse(const std::vector<std::string> &rest) {
    for (size_t i = 0; i < rest.size() && problem_.empty(); ++i) {
      const std::string &argument = rest[i];
      // Tested first, so that after '--' even '-g' or a second '--' is a positional. An empty
      // argument has no leading '-' and is one too.
      if (only_positionals_ || argument == "-" || !argument.starts_with('-')) {
        positional(argument);
      } else if (argument == "--") {
        only_positionals_ = true;
      } else if (argument.starts_with("--")) {
        long_option(rest, i);
      } else {
        short_flags(argument);
      }
    }
    return problem_;
  }

private:
  // "--name" or "--name=value" at rest[i]; a valued option without "=" takes the next argument
  // as its value (moving `i` past it) unless that looks like an option itself.
  void long_option(const std::vector<std::string> &rest, size_t &i) {
    const std::string &argument = rest[i];
    const size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    std::optional<std::string> attached;
    // '--username=' attaches an empty string, which value() accepts; '--username' with nothing to
    // take leaves no value, which it rejects.
    if (equals != std::string::npos)
      attached = argument.substr(equals + 1);
    if (const ValuedOption *option = valued_option(name)) {
      // The ban on a leading '-' holds for this form alone: '--password=-x' still passes '-x'.
      if (!attached && i + 1 < rest.size() && !looks_like_option(rest[i + 1]))
        attached = rest[++i];
      value(*option, attached);
    } else if (name == "--grid" || name == "--yolo") {
      flag(name, attached);
    } else {
      // Names just the part before the '=': '--foo=bar' is reported as '--foo'.
      problem_ = fmt::format("unexpected argument '{}' found", shown(name));
    }
  }

  void positional(const std::string &argument) {
    if (args_.image) {
      problem_ = fmt::format("unexpected argument '{}' found", shown(argument));
      return;
    }
    args_.image = std::filesystem::path(argument); // taken as it is, bytes and all
  }

  void flag(std::string_view name, const std::optional<std::string> &attached) {
    if (attached) {
      problem_ = fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                             shown(*attached), name);
      return;
    }
    // Long and short spellings share one mark per flag, so '-g --yolo' passes while '-g --grid'
    // and '-gg' are repeats.
    bool &seen = name == "--grid" ? grid_seen_ : yolo_seen_;
    if (seen) {
      problem_ = fmt::format("the argument '{}' cannot be used multiple times", name);
      return;
    }
    seen = true;
    (name == "--grid" ? args_.grid : args_.yolo) = true;
  }

  // "-g", "-y" and combinations such as "-gy".
  void short_flags(std::string_view argument) {
    for (size_t at = 1; at < argument.size() && problem_.empty(); ++at) {
      const char letter = argument[at];
      if (letter == 'g' || letter == 'y') {
        const std::string_view name = letter == 'g' ? "--grid" : "--yolo";
        std::optional<std::string> attached;
        if (at + 1 < argument.size() && argument[at + 1] == '=') {
          attached = std::string(argument.substr(at + 2));
          // Ends the loop, since all that follows the '=' is the value: in '-g=y' the y is no
          // flag. flag() then rejects the value.
          at = argument.size();
        }
        flag(name, attached);
      } else {
        problem_ = fmt::format("unexpected argument '-{}' found", shown(argument.substr(at, 1)));
      }
    }
  }

  void value(const ValuedOption &option, const std::optional<std::string> &attached) {
    const std::string display = fmt::format("{} <{}>", option.name, option.value_name);
    // One entry per row of kValuedOptions, indexed by the enumerator's number, so the enumerators
    // must stay below the number of rows.
    bool &seen = seen_[static_cast<size_t>(option.which)];
    if (seen) {
      problem_ = fmt::format("the argument '{}' cannot be used multiple times", display);
      return;
    }
    seen = true;
    if (!attached) {
      problem_ = fmt::format("a value is required for '{}' but none was supplied", display);
      return;
    }
    switch (option.which) {
    case Valued::SaveFailed:
      args_.save_failed = std::filesystem::path(*attached); // a path, taken as it is
      break;
    case Valued::Username:
    case Valued::Password:
      // The user name and password must be UTF-8, while the paths may hold other bytes.
      if (!is_valid_utf8(*attached)) {
        problem_ = "invalid UTF-8 was detected in one or more arguments";
        return;
      }
      (option.which == Valued::Username ? args_.username : args_.password) = *attached;
      break;
    }
  }

  // Belongs to the caller and must outlive the Parser. After a problem it may be partly filled;
  // parse_args then drops it.
  Args &args_;
  std::string problem_;
  bool only_positionals_ = false;
  bool grid_seen_ = false;
  bool yolo_seen_ = false;
  bool seen_[std::size(kValuedOptions)] = {};
};

std::string usage_error_text(const std::string &program, const std::string &problem) {
  return fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem,
                     usage_line(program));
}

} // namespace

std::string help_text(const std::string &program) {
  std::string text = fmt::format("{}\n\n{}\n\nArguments:\n", kAbout, usage_line(program));
  text += fmt::format("  [IMAGE]  {}\n\nOptions:\n",
                      "Path to image file to scan (omit for camera mode)");
  // The longest switches text, 25 characters with its indent, sets the width, so each help text
  // starts after 2 + 25 + 2 characters.
  size_t width = 0;
  for (const auto &row : kOptionRows)
    width = std::max(width, std::string_view(row.switches).size());
  for (const auto &row : kOptionRows)
    text += fmt::format("  {:<{}}  {}\n", row.switches, width, row.help);
  return text;
}

std::variant<Args, ArgsExit> parse_args(const std::vector<std::string> &argv) {
  const std::string program = program_name(argv);
  // An empty argv must not reach begin() + 1; from the end to the end gives an empty list.
  const std::vector<std::string> rest(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  if (help_requested(rest))
    return ArgsExit{0, help_text(program), {}};

  Args args;
  // Set before the walk, so that an option replaces the environment's value. An unset variable
  // gives an empty string.
  args.username = env_or_empty("VELUNOR_USERNAME");
  args.password = env_or_empty("VELUNOR_PASSWORD");
  if (const std::string problem = Parser(args).parse(rest); !problem.empty())
    return ArgsExit{2, {}, usage_error_text(program, problem)};
  return args;
}

Args Args::parse(int argc, char **argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = parse_args(arguments);
  if (auto *args = std::get_if<Args>(&parsed))
    return std::move(*args);
  // Reached for help (status 0, standard output) and for usage errors (status 2, standard error);
  // the unused text is empty. std::exit does not return to the caller.
  const auto &exit_with = std::get<ArgsExit>(parsed);
  std::cout << exit_with.out << std::flush;
  std::cerr << exit_with.err << std::flush;
  std::exit(exit_with.status);
}

} // namespace velunor::app
