// The console's defences against outside text: the escaping of names and messages (printable)
// and of scanned codes (printable_code), and the log filter read from the environment. The
// escaped text must be valid UTF-8 and never carry a control character (but GS in a code), a
// bidirectional control or a line or paragraph separator; the filter must give a level for any
// target.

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

namespace {
bool reorders_or_breaks(char32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);

  const std::string shown = velunor::printable(text);
  const std::string shown_code = velunor::printable_code(text);
  for (const std::string *escaped : {&shown, &shown_code}) {
    require(velunor::is_valid_utf8(*escaped), "escaped text is valid UTF-8");
    for (const char32_t c : velunor::decode_utf8_lossy(*escaped)) {
      require(c >= 0x20 || (c == 0x1d && escaped == &shown_code), "no C0 control but GS in a code");
      require(c != 0x7f && !(c >= 0x80 && c < 0xa0), "no DEL, no C1 control");
      require(!reorders_or_breaks(c), "no bidirectional control, no line or paragraph separator");
    }
  }
  // Valid UTF-8 without anything to escape is kept as it is, and the code differs only in GS.
  bool plain = velunor::is_valid_utf8(text);
  bool plain_code = plain;
  for (const char32_t c : velunor::decode_utf8_lossy(text)) {
    const bool kept = c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0) && !reorders_or_breaks(c);
    plain = plain && kept;
    plain_code = plain_code && (kept || c == 0x1d);
  }
  if (plain)
    require(shown == text, "plain text is kept as it is");
  if (plain_code)
    require(shown_code == text, "a plain code is kept as it is");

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
