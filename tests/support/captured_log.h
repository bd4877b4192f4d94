#pragma once
// Captures the program's log lines (plain, without colour) for the lifetime of the object.
//
//   testing::CapturedLog log;              // installs the capturing sink, global INFO filter
//   ... code that logs ...
//   EXPECT_EQ(log.matching("falling back").size(), 1u);
//   EXPECT_TRUE(log.has("velunor_scan::decoder", " WARN", "falling back"));
//
// Safe to write from several threads at once. On destruction a sink that drops everything is
// installed.

#include <memory>
#include <mutex>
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
  // Installs the capturing sink; `filter` is read like SPDLOG_LEVEL.
  explicit CapturedLog(std::optional<std::string> filter = std::nullopt);
  ~CapturedLog(); // installs a sink that drops everything
  CapturedLog(const CapturedLog &) = delete;
  CapturedLog &operator=(const CapturedLog &) = delete;

  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> matching(const std::string &text) const;
  // The lines split into level, target and message.
  std::vector<LogEvent> events() const;
  // The messages of one target, in order.
  std::vector<std::string> messages(std::string_view target) const;
  // Whether some event of `target` at `level` contains `fragment`.
  bool has(std::string_view target, std::string_view level, std::string_view fragment) const;
  void clear();

private:
  struct State {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_;
};

} // namespace velunor::testing
