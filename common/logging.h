#pragma once
// Process-wide logging: one line per event on standard output,
//   2025-03-07T14:05:09.004211Z  INFO velunor_scan::cli: message
// with a per-target filter read from SPDLOG_LEVEL (prefix matching, a global INFO always added).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velunor::log {

// The program's targets.
inline constexpr std::string_view kMain = "velunor_scan";
inline constexpr std::string_view kCli = "velunor_scan::cli";
inline constexpr std::string_view kGui = "velunor_scan::gui";
inline constexpr std::string_view kYolo = "velunor_scan::yolo";
inline constexpr std::string_view kDecoder = "velunor_scan::decoder";
inline constexpr std::string_view kScanner = "velunor_scan::scanner";
inline constexpr std::string_view kDrug = "velunor_model::domain::drug";
inline constexpr std::string_view kPrescriptionDb = "velunor_common::prescription_db";

struct LogSettings {
  std::optional<std::string> filter;                // value of SPDLOG_LEVEL, if set
  bool colour = true;                               // false when NO_COLOR is non-empty
  std::function<void(std::string_view line)> write; // default: one write(2) to stdout
  std::function<void(std::string_view line)> warn;  // filter warnings; default: stderr
};

// The settings the environment asks for: the filter from SPDLOG_LEVEL, colour unless NO_COLOR
// holds a non-empty value.
LogSettings settings_from_environment();
// Installs the sink with settings_from_environment(). Called once at start-up.
void init_logging();
// Installs (or, in tests, re-installs) the sink with explicit settings.
void install_logging(LogSettings settings);

// The logger of a target; events are dropped until logging is installed.
spdlog::logger &logger(std::string_view target);

} // namespace velunor::log
