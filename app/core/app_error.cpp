#include "app/core/app_error.h"

#include <fmt/format.h>

namespace velunor::app {

namespace {
// Further lines of a multi-line cause are indented to line up with its first line.
std::string indent_following_lines(const std::string &text, size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n')
      out.append(indent, ' ');
  }
  return out;
}
} // namespace

std::string format_error_report(const AppError &error) {
  std::string report = "Error: " + error.message + "\n";
  if (error.causes.empty())
    return report;
  report += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    report += "    " + indent_following_lines(error.causes.front(), 4) + "\n";
    return report;
  }
  for (size_t i = 0; i < error.causes.size(); ++i)
    report += fmt::format("{:>5}: {}\n", i, indent_following_lines(error.causes[i], 7));
  return report;
}

} // namespace velunor::app
