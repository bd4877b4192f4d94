#pragma once
// Captures log events while alive and gives the messages of one target, in order:
//
//   velunor::testing::TargetMessages log;
//   ... code that logs ...
//   EXPECT_EQ(log.of(velunor::log::kYolo), (std::vector<std::string>{"..."}));
//
// Lines are taken in their plain form, "<time>Z LEVEL target: message\n".

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace velunor::testing {

class TargetMessages {
public:
  TargetMessages() : lines_(std::make_shared<Lines>()) {
    log::LogSettings settings;
    settings.colour = false;
    settings.write = [lines = lines_](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->text.emplace_back(line);
    };
    settings.warn = [](std::string_view) {};
    log::install_logging(std::move(settings));
  }
  ~TargetMessages() {
    log::LogSettings settings;
    settings.colour = false;
    settings.write = [](std::string_view) {};
    settings.warn = [](std::string_view) {};
    log::install_logging(std::move(settings));
  }
  TargetMessages(const TargetMessages &) = delete;
  TargetMessages &operator=(const TargetMessages &) = delete;

  // Messages of `target` (without the final line break); `level` such as " WARN" narrows them.
  std::vector<std::string> of(std::string_view target, std::string_view level = {}) const {
    std::lock_guard lock(lines_->mutex);
    std::vector<std::string> out;
    const std::string marker = " " + std::string(target) + ": ";
    for (const std::string &line : lines_->text) {
      const size_t z = line.find("Z ");
      const size_t at = line.find(marker);
      if (z == std::string::npos || at == std::string::npos)
        continue;
      if (!level.empty() && line.compare(z + 2, level.size(), level) != 0)
        continue;
      std::string message = line.substr(at + marker.size());
      if (!message.empty() && message.back() == '\n')
        message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }

private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
  };
  std::shared_ptr<Lines> lines_;
};

} // namespace velunor::testing
