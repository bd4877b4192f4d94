#pragma once
// Collects the program's log lines (plain form, no colour) for the tests to read.
//
//   testing::CapturedLog log;              // installs the capturing sink, global INFO filter
//   ... code that logs ...
//   EXPECT_TRUE(log.has("velunor_scan::decoder", " WARN", "falling back"));
//
// Safe to write from several threads at once. While alive it owns the process's sink; on
// destruction the lines are dropped again.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velunor::testing {

struct LogEvent {
  std::string level;   // "DEBUG", " INFO", " WARN", "ERROR" (as written, right-aligned)
  std::string target;  // e.g. "velunor_scan::decoder"
  std::string message; // the text after "target: ", without the final line break
};

class CapturedLog {
public:
  explicit CapturedLog(std::optional<std::string> filter = std::nullopt);
  ~CapturedLog();
  CapturedLog(const CapturedLog &) = delete;
  CapturedLog &operator=(const CapturedLog &) = delete;

  std::vector<std::string> lines() const;
  std::vector<LogEvent> events() const;
  // The messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  // Whether some event of `target` at `level` contains `fragment`.
  bool has(std::string_view target, std::string_view level, std::string_view fragment) const;
  void clear();

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace velunor::testing
