/*
 * Turns a list of boxes into a localisation model: the boxes are written into a JSON description,
 * which goes to the model builder for a given folder or to the shared cache. The description keeps
 * the order of the boxes, so passing them through shuffled first changes what order the model is
 * built with.
 */
#include "support/sheet_model.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "support/model_fixture.h"

namespace velunor::testing {

namespace {

// The model builder's description of one model with these boxes.
std::string box_model_json(const std::string &file, uint32_t width, uint32_t height,
                           const std::vector<scan::PixelBox> &boxes) {
  // `file` enters the JSON unescaped, so it must hold no quotes or backslashes.
  std::string list;
  for (const scan::PixelBox &b : boxes)
    list +=
        fmt::format("{}[{}, {}, {}, {}]", list.empty() ? "" : ", ", b.x, b.y, b.width, b.height);
  return fmt::format(R"([{{"file": "{}", "image_size": [{}, {}], "pixel_boxes": [{}]}}])", file,
                     width, height, list);
}

} // namespace

std::filesystem::path make_box_model(const std::filesystem::path &dir, const std::string &file,
                                     uint32_t width, uint32_t height,
                                     const std::vector<scan::PixelBox> &boxes) {
  make_models(dir, box_model_json(file, width, height, boxes));
  return dir / file;
}

std::filesystem::path cached_box_model(const std::string &file, uint32_t width, uint32_t height,
                                       const std::vector<scan::PixelBox> &boxes) {
  return cached_models(box_model_json(file, width, height, boxes)) / file;
}

std::vector<scan::PixelBox> shuffled(std::vector<scan::PixelBox> boxes, unsigned seed) {
  // A small generator of our own: std::shuffle's result differs between standard libraries.
  std::minstd_rand random(seed);
  // Fisher–Yates from the end: each step swaps place i - 1 with one of the first i places,
  // possibly itself. Zero or one box comes back unchanged.
  for (size_t i = boxes.size(); i > 1; --i)
    std::swap(boxes[i - 1], boxes[random() % i]);
  return boxes;
}

} // namespace velunor::testing
