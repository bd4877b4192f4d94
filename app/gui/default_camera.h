#pragma once
// Which camera the window opens at start-up.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "scan/camera/camera.h"

namespace velunor::app {

// VELUNOR_CAMERA_INDEX as an unsigned 32-bit decimal: one leading "+" allowed, digits only,
// no blanks; anything else is not a number.
std::optional<uint32_t> parse_camera_index(std::string_view text);

// The list position to open for a non-empty list: the entry whose device index the variable
// names (position 0 when none has it); without a valid number, the first entry whose
// upper-cased name contains "NETUM", else 0.
size_t choose_default_camera(const std::vector<scan::CameraEntry> &cameras);
size_t choose_default_camera(const std::vector<scan::CameraEntry> &cameras,
                             const char *variable_value);

} // namespace velunor::app
