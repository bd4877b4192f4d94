/*
 * Keeps a process-wide table of named loggers that share one sink, which formats each event as a
 * single line. logger() creates a logger on first request; install_logging parses the filter,
 * replaces the sink and updates the loggers already created, so the two may come in either order.
 * The registry's mutex guards the table, sink and filter, while the sink's own mutex, from
 * base_sink, keeps lines from mixing.
 */
#include "common/logging.h"
#include "common/fd_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "common/log_filter.h"

namespace velunor::log {

namespace {

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace:
    return "TRACE";
  case spdlog::level::debug:
    return "DEBUG";
  case spdlog::level::info:
    return " INFO";
  case spdlog::level::warn:
    return " WARN";
  // err, critical and off share one label. INFO and WARN carry a leading space so that labels are
  // five characters wide and the targets line up.
  default:
    return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace:
    return "\x1b[35m";
  case spdlog::level::debug:
    return "\x1b[34m";
  case spdlog::level::info:
    return "\x1b[32m";
  case spdlog::level::warn:
    return "\x1b[33m";
  default:
    return "\x1b[31m";
  }
}

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  LineSink(bool colour, std::function<void(std::string_view)> write)
      : colour_(colour), write_(std::move(write)) {}

protected:
  // base_sink calls this with its mutex held, so two threads cannot enter write_ through this sink
  // at once, and write_ must not log through it itself.
  void sink_it_(const spdlog::details::log_msg &msg) override {
    const std::string line = format_line(msg);
    if (write_)
      write_(line);
    else
      write_all(STDOUT_FILENO, line);
  }
  void flush_() override {}

private:
  std::string format_line(const spdlog::details::log_msg &msg) const {
    using namespace std::chrono;
    const auto since_epoch = msg.time.time_since_epoch();
    const auto secs = duration_cast<seconds>(since_epoch);
    // The remainder below one second, zero-padded to six digits in the stamp: 1741356309 s and
    // 4211 µs give 2025-03-07T14:05:09.004211Z.
    const auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    const std::time_t t = secs.count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    const std::string stamp =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (!colour_)
      return fmt::format("{} {} {}: {}\n", stamp, level_text(msg.level), target, text);
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp,
                       level_colour(msg.level), level_text(msg.level), target, text);
  }

  bool colour_;
  std::function<void(std::string_view)> write_;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<LineSink> sink;
  LogFilter filter;
  bool installed = false;

  // A filter without directives would answer INFO, so `installed` is what keeps events dropped
  // before installation.
  spdlog::level::level_enum level_for(std::string_view target) const {
    return installed ? filter.level_for(target) : spdlog::level::off;
  }
};

Registry &registry() {
  static Registry instance;
  return instance;
}

} // namespace

void install_logging(LogSettings settings) {
  Registry &reg = registry();
  std::vector<std::string> warnings;
  LogFilter filter = LogFilter::parse(settings.filter, warnings);
  // Delivered before the lock is taken: the mutex is not recursive, so a warn callback that calls
  // logger() would otherwise block itself.
  for (const auto &w : warnings) {
    if (settings.warn)
      settings.warn(w + "\n");
    else
      write_all(STDERR_FILENO, w + "\n");
  }
  std::lock_guard lock(reg.mutex);
  reg.filter = std::move(filter);
  reg.sink = std::make_shared<LineSink>(settings.colour, std::move(settings.write));
  reg.installed = true;
  // Loggers are changed in place, so references handed out earlier stay valid and pick up the new
  // sink and level.
  for (auto &[name, lg] : reg.loggers) {
    lg->sinks() = {reg.sink};
    lg->set_level(reg.level_for(name));
  }
}

LogSettings settings_from_environment() {
  LogSettings settings;
  if (const char *value = std::getenv("SPDLOG_LEVEL"))
    settings.filter = std::string(value);
  const char *no_colour = std::getenv("NO_COLOR");
  settings.colour = !(no_colour && *no_colour);
  return settings;
}

void init_logging() { install_logging(settings_from_environment()); }

spdlog::logger &logger(std::string_view target) {
  Registry &reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(target);
  if (it == reg.loggers.end()) {
    std::vector<spdlog::sink_ptr> sinks;
    if (reg.sink)
      sinks.push_back(reg.sink);
    auto lg = std::make_shared<spdlog::logger>(std::string(target), sinks.begin(), sinks.end());
    lg->set_level(reg.level_for(target));
    it = reg.loggers.emplace(std::string(target), std::move(lg)).first;
  }
  // The reference outlives the lock: entries are never erased, and the map owns each logger
  // through a shared_ptr.
  return *it->second;
}

} // namespace velunor::log
