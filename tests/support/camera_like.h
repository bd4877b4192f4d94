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
//   CameraPicture bottle = make_camera_round_pack(national_ean13(712345),
//   random_round_look(random),
//                                                 random_round_pack(random), random);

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
                            // (thinned when negative)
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

// A label on a round pack (a bottle or a tube): a cylinder seen by a pinhole camera that looks
// at the code's middle from `view` degrees off the cylinder's axis.
struct RoundPack {
  bool along_axis = false; // the code runs along the axis (bars around the cylinder, seen as
                           // arcs); otherwise it is wrapped around it (bars along the axis)
  double radius = 95;      // the cylinder's radius in modules
  double view = 40;        // degrees between the line of sight and the axis
  double focal = 1200;     // focal length in pixels
};

CameraLook random_pack_look(std::mt19937 &random);
CameraLook random_sheet_look(std::mt19937 &random);
// A pack's look with a turn of any angle in the picture (`tilt`, 0 to 360 degrees), no
// quarter turns and no keystone (the perspective comes from the round pack's geometry).
CameraLook random_round_look(std::mt19937 &random);
// Either kind, the code spanning 40 to 110 degrees of the circumference when wrapped (the same
// radii along the axis), seen from 20 to 60 degrees off the axis.
RoundPack random_round_pack(std::mt19937 &random);

// One code on a white label on paper; `text` as a reader gives it back.
CameraPicture make_camera_pack(const std::string &text, CodeKind kind, const CameraLook &look,
                               std::mt19937 &random);
// An EAN-13 (`text`, 13 digits) on a paper label on a round pack standing on the desk, its
// middle module `look.module` pixels wide, turned by `look.tilt` degrees in the picture and
// shifted a little from its middle; ink spread, focus, noise and compression as for a pack.
CameraPicture make_camera_round_pack(const std::string &text, const CameraLook &look,
                                     const RoundPack &round, std::mt19937 &random);
// 28 codes of the national range (EAN-13 and GS1 Data Matrix like a chequerboard), distinct.
std::vector<SheetCell> random_sheet_cells(std::mt19937 &random);
// A whole sheet (7 × 4 codes below its identifier) filling most of the picture.
CameraPicture make_camera_sheet(const std::vector<SheetCell> &cells, const CameraLook &look,
                                std::mt19937 &random);

} // namespace velunor::testing
