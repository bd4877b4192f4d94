#pragma once
// The error the program's main body returns: a message and its chain of causes, outermost
// first. The process entry writes it once on standard error as "Error: ..." and exits with 1.

#include <string>
#include <utility>
#include <vector>

namespace velunor::app {

struct AppError {
  std::string message;
  std::vector<std::string> causes;

  AppError() = default;
  explicit AppError(std::string msg, std::vector<std::string> chain = {})
      : message(std::move(msg)), causes(std::move(chain)) {}
};

// "Error: {message}", then "Caused by:" with one line per cause, and a final line break. Control
// characters are shown as escapes (common/printable.h); a line break of a cause starts an
// indented line, one of the message is shown as an escape.
std::string format_error_report(const AppError &error);

} // namespace velunor::app
