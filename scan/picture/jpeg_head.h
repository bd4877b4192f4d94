#pragma once
// The head of a JPEG stream as libjpeg reads it, up to its first scan: the kind of frame it
// holds, and whether that scan is the only one libjpeg will read. For JPEG data decoded without
// the scan bound of JPEG files (the strips and tiles of a TIFF file, which libtiff hands to
// libjpeg as they are): a progressive frame, or a frame whose components come in separate scans,
// lets libjpeg read scan after scan, each over the whole picture.
//
// The markers are followed as libjpeg-turbo's marker reader follows them, not by a fixed head:
// the stream must begin with the start-of-image marker (0xFF 0xD8) in its first two bytes;
// between segments any byte other than 0xFF is skipped (libjpeg warns and goes on), as are 0xFF
// fill bytes and a stuffed 0xFF 0x00; the restart markers and TEM stand alone; every other
// segment is skipped by its two-byte length. The work is one step per segment or skipped byte,
// so at most the data's size.

#include <cstdint>
#include <span>

namespace velunor::scan {

enum class JpegHead {
  // A sequential frame (baseline, extended or arithmetic) whose first scan holds all its
  // components: libjpeg reads that one scan and refuses any other.
  OneScan,
  // A progressive frame.
  Progressive,
  // A sequential frame whose first scan holds only some of its components: libjpeg reads any
  // number of further scans.
  SeveralScans,
  // A lossless or hierarchical frame, which libjpeg does not decode.
  Unsupported,
  // The data does not begin with the start-of-image marker.
  NoStart,
  // A marker that libjpeg refuses before the first scan (a second start of image or frame, a
  // reserved marker), or a segment length under 2, which no encoder writes.
  BadMarker,
  // The data ends, or reaches its end-of-image marker or a scan, before a frame and its first
  // scan.
  NoFrame,
};

JpegHead read_jpeg_head(std::span<const uint8_t> data);

} // namespace velunor::scan
