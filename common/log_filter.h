#pragma once
// The log filter: directives "target=level" and bare "level", comma separated. The most
// specific directive whose target is a prefix of the event's target decides; a global INFO
// directive is always added and replaces any global level given.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace velunor::log {

class LogFilter {
public:
  // `warnings` receives one "ignoring `{}`: {}" line per directive that does not parse.
  static LogFilter parse(const std::optional<std::string> &variable,
                         std::vector<std::string> &warnings);

  spdlog::level::level_enum level_for(std::string_view target) const;

private:
  struct Directive {
    std::string target; // empty: global
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_; // most specific first
};

} // namespace velunor::log
