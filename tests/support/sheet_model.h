#pragma once
// Localisation models for sheet pictures: the model returns exactly the given boxes (in pixels of
// a picture of the given size), in the order given, so that a test knows what the detector sees.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "scan/read/barcode_decoder.h"

namespace velunor::testing {

// Builds `dir`/`file` with one query per box, in this order. Throws std::runtime_error when the
// model builder fails.
std::filesystem::path make_box_model(const std::filesystem::path &dir, const std::string &file,
                                     uint32_t width, uint32_t height,
                                     const std::vector<scan::PixelBox> &boxes);

// The same model built once into the build folder and reused by later test processes; gives the
// model file's path.
std::filesystem::path cached_box_model(const std::string &file, uint32_t width, uint32_t height,
                                       const std::vector<scan::PixelBox> &boxes);

// The boxes in a fixed pseudo-random order (the same for the same seed).
std::vector<scan::PixelBox> shuffled(std::vector<scan::PixelBox> boxes, unsigned seed = 7);

} // namespace velunor::testing
