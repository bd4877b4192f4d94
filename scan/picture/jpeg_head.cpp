#include "scan/picture/jpeg_head.h"

#include <cstddef>

namespace velunor::scan {

namespace {

constexpr uint8_t kStartOfImage = 0xD8;
constexpr uint8_t kEndOfImage = 0xD9;
constexpr uint8_t kStartOfScan = 0xDA;
constexpr uint8_t kTem = 0x01;

enum class Frame { None, Sequential, Progressive, Unsupported };

// The frame headers among the markers 0xC0 to 0xCF (the others there are the Huffman and
// arithmetic tables, 0xC4 and 0xCC), by what libjpeg makes of them.
Frame frame_of(uint8_t marker) {
  switch (marker) {
  case 0xC0: // baseline
  case 0xC1: // extended, Huffman
  case 0xC9: // extended, arithmetic
    return Frame::Sequential;
  case 0xC2: // Huffman
  case 0xCA: // arithmetic
  case 0xC6: // differential, which libjpeg does not decode either
  case 0xCE:
    return Frame::Progressive;
  case 0xC3: // lossless
  case 0xC5: // differential sequential
  case 0xC7: // differential lossless
  case 0xC8: // reserved for extensions
  case 0xCB:
  case 0xCD:
  case 0xCF:
    return Frame::Unsupported;
  default:
    return Frame::None;
  }
}

// The markers libjpeg reads as a segment with a length, and takes before the first scan: the
// Huffman, arithmetic and quantisation tables, the number of lines, the restart interval, the
// application segments and comments. Any other marker (reserved ones) is an error to libjpeg.
bool is_segment(uint8_t marker) {
  return marker == 0xC4 || marker == 0xCC || marker == 0xDB || marker == 0xDC || marker == 0xDD ||
         (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
}

bool stands_alone(uint8_t marker) { return (marker >= 0xD0 && marker <= 0xD7) || marker == kTem; }

} // namespace

JpegHead read_jpeg_head(std::span<const uint8_t> data) {
  // libjpeg takes the first two bytes as the start marker, with nothing before it.
  if (data.size() < 2 || data[0] != 0xFF || data[1] != kStartOfImage)
    return JpegHead::NoStart;
  const std::size_t size = data.size();
  std::size_t at = 2;
  int frame_components = 0; // none until the frame header
  for (;;) {
    // The next marker: bytes other than 0xFF skipped, then fill bytes; 0xFF 0x00 is no marker.
    uint8_t marker = 0;
    while (marker == 0) {
      while (at < size && data[at] != 0xFF)
        ++at;
      while (at < size && data[at] == 0xFF)
        ++at;
      if (at >= size) // libjpeg's source ends the data with an end-of-image marker
        return JpegHead::NoFrame;
      marker = data[at++];
    }
    // `at` is just past the marker's code: at its length, where it has one.
    if (marker == kStartOfImage)
      return JpegHead::BadMarker;
    if (marker == kEndOfImage)
      return JpegHead::NoFrame;
    if (stands_alone(marker))
      continue;
    if (marker == kStartOfScan) {
      if (frame_components == 0)
        return JpegHead::NoFrame;
      if (at + 3 > size)
        return JpegHead::NoFrame;
      // The scan's number of components, after its length.
      return data[at + 2] < frame_components ? JpegHead::SeveralScans : JpegHead::OneScan;
    }
    const Frame frame = frame_of(marker);
    if (frame != Frame::None && frame_components != 0)
      return JpegHead::BadMarker; // a second frame
    if (frame == Frame::Progressive)
      return JpegHead::Progressive;
    if (frame == Frame::Unsupported)
      return JpegHead::Unsupported;
    if (frame == Frame::None && !is_segment(marker))
      return JpegHead::BadMarker;
    if (at + 2 > size)
      return JpegHead::NoFrame;
    const std::size_t length = std::size_t{data[at]} << 8 | data[at + 1];
    if (length < 2)
      return JpegHead::BadMarker;
    if (frame == Frame::Sequential) {
      // Length, precision, height and width come before the number of components.
      if (at + 8 > size)
        return JpegHead::NoFrame;
      frame_components = data[at + 7];
      if (frame_components == 0)
        return JpegHead::BadMarker;
    }
    at += length;
  }
}

} // namespace velunor::scan
