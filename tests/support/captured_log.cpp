/*
 * Collects log lines in memory so that tests can examine them. The constructor installs a sink
 * that appends each line to a mutex-guarded state, and the destructor replaces it with one that
 * discards. Readers work on a copy from lines(): matching() searches the raw text, while events()
 * parses it for messages() and has().
 */
#include "support/captured_log.h"

#include <memory>

#include "common/logging.h"

namespace velunor::testing {

CapturedLog::CapturedLog(std::optional<std::string> filter) : state_(std::make_shared<State>()) {
  log::LogSettings settings;
  settings.filter = std::move(filter);
  settings.colour = false;
  // The sink holds the state by shared pointer rather than through this object, so a copy of the
  // sink that outlives the object still writes to valid memory.
  settings.write = [state = state_](std::string_view line) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(line);
  };
  settings.warn = [](std::string_view) {};
  log::install_logging(std::move(settings));
}

CapturedLog::~CapturedLog() {
  log::LogSettings settings;
  settings.colour = false;
  settings.write = [](std::string_view) {};
  settings.warn = [](std::string_view) {};
  log::install_logging(std::move(settings));
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::vector<std::string> CapturedLog::matching(const std::string &text) const {
  std::vector<std::string> found;
  for (auto &line : lines())
    if (line.find(text) != std::string::npos)
      found.push_back(line);
  return found;
}

void CapturedLog::clear() {
  std::lock_guard lock(state_->mutex);
  state_->lines.clear();
}

std::vector<LogEvent> CapturedLog::events() const {
  // "<timestamp>Z LEVEL target: message\n"; the level is five characters wide.
  std::vector<LogEvent> out;
  for (const std::string &line : lines()) {
    const size_t z = line.find("Z ");
    // The eight characters are "Z ", five for the level and one space. In "TZ  WARN scan: slow" z
    // is 1, the level " WARN" starts at 3 and the target at 9. Shorter lines are skipped.
    if (z == std::string::npos || line.size() < z + 8)
      continue;
    LogEvent event;
    event.level = line.substr(z + 2, 5);
    const size_t target_start = z + 8;
    const size_t colon = line.find(": ", target_start);
    if (colon == std::string::npos)
      continue;
    // The first ": " ends the target, so "a: b: c" gives target "a" and message "b: c".
    event.target = line.substr(target_start, colon - target_start);
    event.message = line.substr(colon + 2);
    if (!event.message.empty() && event.message.back() == '\n')
      event.message.pop_back();
    out.push_back(std::move(event));
  }
  return out;
}

std::vector<std::string> CapturedLog::messages(std::string_view target) const {
  std::vector<std::string> out;
  for (LogEvent &event : events())
    if (event.target == target)
      out.push_back(std::move(event.message));
  return out;
}

bool CapturedLog::has(std::string_view target, std::string_view level,
                      std::string_view fragment) const {
  for (const LogEvent &event : events())
    if (event.target == target && event.level == level &&
        event.message.find(fragment) != std::string::npos)
      return true;
  return false;
}

} // namespace velunor::testing
