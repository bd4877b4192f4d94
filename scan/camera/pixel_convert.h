#pragma once
// Camera frame buffers turned into 8-bit RGB pictures.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

// The frame layouts a camera may deliver and that can be turned into RGB.
enum class PixelFormat {
  Mjpeg, // JPEG-compressed frames
  Yuyv,  // packed 4:2:2, Y0 U Y1 V
  Nv12,  // planar 4:2:0: a Y plane, then one plane of interleaved U V pairs
  Rgb24, // R G B, one byte each
  Bgr24, // B G R, one byte each
};

// A short name for messages: "MJPEG", "YUYV", "NV12", "RGB24", "BGR24".
std::string_view pixel_format_name(PixelFormat format);

// One frame as the camera left it in memory. Rows may be padded: `stride` is the number of bytes
// from one row to the next (of the Y plane for NV12, whose U V plane then starts at stride × height
// and uses the same stride); 0 means rows are packed. MJPEG ignores the stride.
struct FrameView {
  PixelFormat format = PixelFormat::Rgb24;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
  std::span<const uint8_t> data;
};

// Decodes a frame to RGB. YUV frames use the BT.601 limited-range matrix (what webcams send).
// An MJPEG frame goes through the picture files' JPEG decoder (scan/picture/jpeg_codec.h) and
// yields the size recorded in the JPEG data, which may exceed neither the pixel bound of picture
// files nor, when those are given, the frame's width and height; both are checked before any
// pixel is decoded. Fails with a readable text when the buffer is too short, the stride is
// shorter than a row, or the JPEG data is refused or cannot be decoded.
Expected<RgbImage, std::string> convert_to_rgb(const FrameView &frame);

} // namespace velunor::scan
