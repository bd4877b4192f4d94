// The console's defences against outside text: the escaping of scanned texts and names
// (printable) and the log filter read from the environment. The escaped text must never carry a
// control character but GS, and must be valid UTF-8; the filter must give a level for any target.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_filter.h"
#include "common/logging.h"
#include "common/printable.h"
#include "common/utf8.h"
#include "fuzz_input.h"

using velunor::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);

  const std::string shown = velunor::printable(text);
  require(velunor::is_valid_utf8(shown), "escaped text is valid UTF-8");
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    require(c >= 0x20 || c == 0x1d, "no C0 control but GS");
    require(c != 0x7f, "no DEL");
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
    require(!(c == 0xc2 && i + 1 < shown.size() &&
              static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
              static_cast<unsigned char>(shown[i + 1]) <= 0x9f),
            "no C1 control");
  }
  // Valid UTF-8 without any control character (and without C2, the lead byte of the C1 range)
  // has nothing to escape.
  bool plain = velunor::is_valid_utf8(text) && text.find('\xc2') == std::string_view::npos;
  for (const char c : text)
    plain = plain && (static_cast<unsigned char>(c) >= 0x20 || c == 0x1d) && c != 0x7f;
  if (plain)
    require(shown == text, "plain text is kept as it is");

  std::vector<std::string> warnings;
  const auto filter = velunor::log::LogFilter::parse(std::string(text), warnings);
  for (const std::string_view target :
       {velunor::log::kMain, velunor::log::kCli, velunor::log::kDrug, velunor::log::kPrescriptionDb,
        std::string_view("velunor_scan::yolo::x"), text}) {
    const auto level = filter.level_for(target);
    require(level >= spdlog::level::trace && level <= spdlog::level::off, "a known level");
  }
  return 0;
}
