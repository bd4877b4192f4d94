/*
 * Chooses the start-up camera's list position: the environment variable's number is matched
 * against device indices first, and names are searched only when it gives no valid number.
 */
#include "app/gui/default_camera.h"

#include <cstdlib>

#include <QString>

namespace velunor::app {

std::optional<uint32_t> parse_camera_index(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value never exceeds 32 bits before the next multiplication and
    // the 64-bit sum cannot overflow: 4294967295 passes, 4294967296 is refused.
    if (value > UINT32_MAX)
      return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

size_t choose_default_camera(const std::vector<scan::CameraEntry> &cameras,
                             const char *variable_value) {
  if (variable_value) {
    const QByteArray raw(variable_value);
    // fromUtf8 replaces malformed bytes, so such text encodes back differently and falls through
    // to the name search.
    const QString decoded = QString::fromUtf8(raw);
    // Only valid UTF-8 text can name a number.
    if (decoded.toUtf8() == raw) {
      if (auto index = parse_camera_index(variable_value)) {
        for (size_t i = 0; i < cameras.size(); ++i)
          if (cameras[i].index == *index)
            return i;
        return 0;
      }
    }
  }
  for (size_t i = 0; i < cameras.size(); ++i)
    if (QString::fromStdString(cameras[i].name).toUpper().contains(QStringLiteral("NETUM")))
      return i;
  return 0;
}

size_t choose_default_camera(const std::vector<scan::CameraEntry> &cameras) {
  return choose_default_camera(cameras, std::getenv("VELUNOR_CAMERA_INDEX"));
}

} // namespace velunor::app
