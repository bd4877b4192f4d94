/*
 * Turns a comma-separated filter text into a list of directives and picks a target's level from
 * it. parse trims and checks each item, hands the good ones to its add helper and describes the
 * bad ones in the caller's warnings, then adds the global INFO and sorts by target length.
 * level_for relies on that order: it returns at the first prefix match, so a longer target has to
 * stand before a shorter one.
 */
#include "common/log_filter.h"

#include "common/printable.h"
#include "common/utf8.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace velunor::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

// The digits run against spdlog's own numbering, from 0 for off up to 5 for trace, so casting them
// to level_enum would give wrong levels.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace" || lower == "5")
    return spdlog::level::trace;
  if (lower == "debug" || lower == "4")
    return spdlog::level::debug;
  if (lower == "info" || lower == "3")
    return spdlog::level::info;
  if (lower == "warn" || lower == "warning" || lower == "2")
    return spdlog::level::warn;
  if (lower == "error" || lower == "1")
    return spdlog::level::err;
  if (lower == "off" || lower == "0")
    return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

} // namespace

LogFilter LogFilter::parse(const std::optional<std::string> &variable,
                           std::vector<std::string> &warnings) {
  LogFilter filter;
  auto add = [&filter](std::string target, spdlog::level::level_enum level) {
    // Equally specific directives cannot coexist: the later one wins.
    std::erase_if(filter.directives_, [&](const Directive &d) { return d.target == target; });
    filter.directives_.push_back({std::move(target), level});
  };

  // Text that is not valid UTF-8 counts like an unset variable: no directive and no warning, just
  // the global INFO below.
  if (variable && is_valid_utf8(*variable)) {
    std::string_view rest = *variable;
    while (true) {
      const size_t comma = rest.find(',');
      const std::string_view raw = rest.substr(0, comma);
      const std::string_view item = trim(raw);
      if (!item.empty()) {
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
          // Levels are tried before targets, so a bare `info` is global. A misspelt `inof` is a
          // well-formed target and gives TRACE to targets starting with it, without a warning.
          if (auto level = parse_level(item))
            add({}, *level);
          else if (valid_target(item))
            add(std::string(item), spdlog::level::trace); // a bare target enables everything
          else
            warnings.push_back(
                fmt::format("ignoring `{}`: invalid filter directive", printable(item)));
        } else {
          const std::string_view target = trim(item.substr(0, eq));
          // Only the first `=` splits: `a=b=info` has the level text `b=info` and is refused with
          // a warning, as is `a=`.
          const std::string_view level_text = trim(item.substr(eq + 1));
          const auto level = parse_level(level_text);
          if (!valid_target(target))
            warnings.push_back(fmt::format("ignoring `{}`: invalid target `{}`", printable(item),
                                           printable(target)));
          else if (!level)
            warnings.push_back(fmt::format("ignoring `{}`: invalid level filter `{}`",
                                           printable(item), printable(level_text)));
          else
            add(std::string(target), *level);
        }
      }
      if (comma == std::string_view::npos)
        break;
      rest.remove_prefix(comma + 1);
    }
  }
  add({}, spdlog::level::info);
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive &a, const Directive &b) { return a.target.size() > b.target.size(); });
  return filter;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  // With `velunor_scan=warn,velunor_scan::cli=debug` the sorted targets have 17, 12 and 0
  // characters; `velunor_scan::gui` fails the first, matches the second and gets WARN. The empty
  // global target matches whatever is asked, so the INFO after the loop serves only a filter that
  // did not come from parse.
  for (const auto &d : directives_)
    if (target.substr(0, d.target.size()) == d.target)
      return d.level;
  return spdlog::level::info;
}

} // namespace velunor::log
