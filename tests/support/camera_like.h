#pragma once
// Pictures as a phone or webcam gives them, for the read-quality benchmark and the tests of
// verified reads: a printed code on paper lying on a dark desk, seen slightly turned and in
// perspective, with ink spread on the print, soft focus, sensor noise and JPEG compression, at
// 1 to 2 pixels per module. These are the conditions under which the readers misread.
//
//   std::mt19937 random(7);
//   CameraLook look = random_pack_look(random);
//   CameraPicture pack = make_camera_pack(national_ean13(712345), CodeKind::Ean13, look, random);
//   CameraPicture sheet = make_camera_sheet(random_sheet_cells(random), random_sheet_look(random),
//   random);

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "scan/core/rgb_image.h"
#include "scan/read/barcode_decoder.h"
#include "support/sheet_fixture.h"

namespace velunor::testing {

struct CameraLook {
  double module = 1.5;      // pixels per module in the final picture
  double ink_spread = 0.15; // dark print grown by this fraction of a module on each edge
  double blur = 0.6;        // Gaussian sigma in final pixels
  double noise = 4.0;       // sensor noise, standard deviation in grey levels
  int jpeg_quality = 85;    // 0: no compression
  int quarter_turns = 0;    // 0..3, clockwise
  double tilt = 3.0;        // extra turn in degrees
  double keystone = 0.03;   // perspective: relative shrink of the far edge
  uint32_t width = 1280;    // final picture (swapped for portrait turns of a pack)
  uint32_t height = 960;
};

struct CameraCode {
  std::string text;
  CodeKind kind = CodeKind::Ean13;
  scan::PixelBox box; // bounding box of the symbol in the final picture
};

struct CameraPicture {
  scan::RgbImage image;
  std::vector<CameraCode> codes; // packs: one; sheets: reading order of the sheet as printed
};

CameraLook random_pack_look(std::mt19937 &random);
CameraLook random_sheet_look(std::mt19937 &random);

// One code on a white label on paper; `text` as a reader gives it back.
CameraPicture make_camera_pack(const std::string &text, CodeKind kind, const CameraLook &look,
                               std::mt19937 &random);
// 28 codes of the national range (EAN-13 and GS1 Data Matrix like a chequerboard), distinct.
std::vector<SheetCell> random_sheet_cells(std::mt19937 &random);
// A whole sheet (7 × 4 codes below its identifier) filling most of the picture.
CameraPicture make_camera_sheet(const std::vector<SheetCell> &cells, const CameraLook &look,
                                std::mt19937 &random);

} // namespace velunor::testing
