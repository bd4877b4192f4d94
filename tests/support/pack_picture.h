#pragma once
// Pictures of medicine packs for the tests and the committed samples: a code printed on a
// white label on the side of a coloured carton.
//
//   auto pack = make_pack_picture(render_ean13(national_ean13(712345)));
//   write_png(dir / "pack.png", pack);

#include <filesystem>

#include "scan/core/rgb_image.h"

namespace velunor::testing {

// The code (with its quiet zone) on a white label near the middle of a 900 × 600 carton side
// (larger for a large code) with a coloured band and some printing along the top.
scan::RgbImage make_pack_picture(const scan::RgbImage &code);

// Writes the picture as PNG; throws std::runtime_error when it cannot.
void write_png(const std::filesystem::path &path, const scan::RgbImage &image);

} // namespace velunor::testing
