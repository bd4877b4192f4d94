#pragma once
// Cut-outs that no reader could read are kept on request, for later study: PNG files named
// "failed_crop_<UTC time stamp>_<x>_<y>.png" in the failed-crop folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "scan/core/rgb_image.h"

namespace velunor::scan {

// "failed_crop_%Y%m%d_%H%M%S_<nanoseconds, 9 digits>_<x>_<y>.png", the time in UTC.
std::string failed_crop_file_name(std::chrono::system_clock::time_point time, uint32_t x,
                                  uint32_t y);

// Creates `folder` with its missing parents and writes `cut` (RGB) there as PNG under the name
// above, for the current time. Logs the outcome (target velunor_scan::decoder); never throws.
void save_failed_crop(const std::filesystem::path &folder, const RgbImage &cut, uint32_t x,
                      uint32_t y);

} // namespace velunor::scan
