// Writes a picture of a pharmacy sheet (7 × 4 medicine codes and the "QZ20250117" identifier,
// 1920×1080 unless --size says otherwise) for trying the window with the picture camera:
//
//   write_sheet_picture /tmp/pictures/sheet.png [--size 3264x2448] [--upside-down]
//   VELUNOR_FAKE_CAMERA=/tmp/pictures velunor-scan

#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/sheet_fixture.h"

namespace {

int usage(const char *program) {
  std::fprintf(stderr, "usage: %s PICTURE.png [--size WIDTHxHEIGHT] [--upside-down]\n", program);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return usage(argv[0]);
  unsigned width = 1920, height = 1080;
  bool upside_down = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--upside-down") == 0) {
      upside_down = true;
    } else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      char rest = 0;
      if (std::sscanf(argv[++i], "%ux%u%c", &width, &height, &rest) != 2 || width < 64 ||
          height < 64 || width > 20000 || height > 20000)
        return usage(argv[0]);
    } else {
      return usage(argv[0]);
    }
  }
  const auto sheet =
      velunor::testing::make_sheet(velunor::testing::default_sheet(width, height, upside_down));
  cv::Mat rgb(static_cast<int>(sheet.image.height), static_cast<int>(sheet.image.width), CV_8UC3,
              const_cast<uint8_t *>(sheet.image.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  if (!cv::imwrite(argv[1], bgr)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
