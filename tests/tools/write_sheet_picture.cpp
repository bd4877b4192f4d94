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

// On request (--help) on standard output with status 0, after a bad argument on standard error
// with status 2.
int usage(const char *program, bool requested = false) {
  std::fprintf(requested ? stdout : stderr,
               "usage: %s PICTURE.png [--size WIDTHxHEIGHT] [--upside-down]\n", program);
  return requested ? 0 : 2;
}

// The picture's name: not an option, and a format OpenCV can write (told by the extension).
bool is_picture_name(const char *name) {
  if (name[0] == '\0' || name[0] == '-')
    return false;
  try {
    return cv::haveImageWriter(name);
  } catch (const cv::Exception &) {
    return false;
  }
}

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
      return usage(argv[0], true);
  if (argc < 2 || !is_picture_name(argv[1]))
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
  bool written = false;
  try {
    written = cv::imwrite(argv[1], bgr);
  } catch (const cv::Exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
  }
  if (!written) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
