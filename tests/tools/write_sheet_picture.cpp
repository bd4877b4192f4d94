// Writes a picture of a pharmacy sheet (7 × 4 medicine codes and the "QZ20250117" identifier,
// 1920×1080) for trying the window with the picture camera:
//
//   write_sheet_picture /tmp/pictures/sheet.png [--upside-down]
//   VELUNOR_FAKE_CAMERA=/tmp/pictures velunor-scan

#include <cstdio>
#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/sheet_fixture.h"

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--upside-down") != 0)) {
    std::fprintf(stderr, "usage: %s PICTURE.png [--upside-down]\n", argv[0]);
    return 2;
  }
  const auto sheet = velunor::testing::make_sheet(
      velunor::testing::default_sheet(1920, 1080, /*upside_down=*/argc == 3));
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
