#include "app/core/app_error.h"

#include <string_view>

#include <fmt/format.h>

#include "common/printable.h"

namespace velunor::app {

namespace {
// A cause as shown: each of its lines made printable (common/printable.h), further lines
// indented to line up with its first line.
std::string shown_cause(std::string_view text, size_t indent) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    out += printable(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      return out;
    out += '\n';
    out.append(indent, ' ');
    start = end + 1;
  }
}
} // namespace

std::string format_error_report(const AppError &error) {
  // Messages carry outside text (file names, library messages): no control character reaches
  // the terminal, and no line of the report begins with outside text.
  std::string report = "Error: " + printable(error.message) + "\n";
  if (error.causes.empty())
    return report;
  report += "\nCaused by:\n";
  if (error.causes.size() == 1) {
    report += "    " + shown_cause(error.causes.front(), 4) + "\n";
    return report;
  }
  for (size_t i = 0; i < error.causes.size(); ++i)
    report += fmt::format("{:>5}: {}\n", i, shown_cause(error.causes[i], 7));
  return report;
}

} // namespace velunor::app
