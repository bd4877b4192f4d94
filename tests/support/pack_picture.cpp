/*
 * Paints a carton side from plain filled rectangles, puts a rendered code on a white label on it,
 * and stores such pictures as PNG through OpenCV. The layers go from back to front, so the label
 * and the code cover whatever lies under them.
 */
#include "support/pack_picture.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/barcode_images.h"

namespace velunor::testing {

namespace {

void fill(scan::RgbImage &image, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t r,
          uint8_t g, uint8_t b) {
  for (uint32_t y = y0; y < std::min(image.height, y0 + h); ++y)
    for (uint32_t x = x0; x < std::min(image.width, x0 + w); ++x) {
      uint8_t *p = image.pixel(x, y);
      p[0] = r, p[1] = g, p[2] = b;
    }
}

} // namespace

scan::RgbImage make_pack_picture(const scan::RgbImage &code) {
  // The margins keep the unsigned subtractions below from wrapping: the label is 20 larger than
  // the code each way, so at least 100 columns and 200 rows remain.
  const uint32_t width = std::max<uint32_t>(900, code.width + 120);
  const uint32_t height = std::max<uint32_t>(600, code.height + 220);
  scan::RgbImage pack = blank_canvas(width, height, 255);
  fill(pack, 0, 0, width, height, 236, 230, 218); // carton
  fill(pack, 0, 0, width, 130, 28, 88, 158);      // brand band
  fill(pack, 0, 130, width, 12, 214, 64, 52);     // stripe under the band
  fill(pack, 40, 162, 280, 22, 70, 70, 70);       // printed text lines
  fill(pack, 40, 194, 220, 14, 120, 120, 120);
  fill(pack, 40, 216, 260, 14, 120, 120, 120);
  // The label sits near the middle of the picture, where a person aims the camera.
  const uint32_t label_w = code.width + 20, label_h = code.height + 20;
  // A 300-pixel code gives a width of 900 and x = min(390, 560) = 390; a 1000-pixel code gives
  // 1120 and min(150, 80) = 80, which leaves 20 at the right.
  const uint32_t label_x = std::min((width - label_w) / 2 + 100, width - label_w - 20);
  const uint32_t label_y = std::min((height - label_h) / 2 + 20, height - label_h - 20);
  fill(pack, label_x, label_y, label_w, label_h, 255, 255, 255);
  place(pack, code, label_x + 10, label_y + 10);
  return pack;
}

void write_png(const std::filesystem::path &path, const scan::RgbImage &image) {
  // The Mat borrows the pixels without a copy. cvtColor only reads them, so the const_cast changes
  // nothing; imwrite expects BGR.
  cv::Mat rgb(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
              const_cast<uint8_t *>(image.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  if (!cv::imwrite(path.string(), bgr))
    throw std::runtime_error("cannot write " + path.string());
}

} // namespace velunor::testing
