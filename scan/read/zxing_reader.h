#pragma once
// The multi-format reader (zxing-cpp) over 8-bit grey pictures. No ZXing header leaks out of
// here: its macros clash with the second reader's header.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "scan/core/barcode_result.h"
#include "scan/core/rgb_image.h"
#include "scan/read/reader_point.h"

namespace velunor::scan {

// Hints for one read of the multi-format reader; built afresh for every read. On a thin picture,
// longer than 4,000 pixels and more than 4 times as long as it is wide, the reader looks for
// linear codes alone, whatever the hints ask: its search for matrix codes follows every edge it
// meets along its whole length, work that grows with the square of the picture's length.
struct ReaderHints {
  std::set<BarcodeFormat> possible_formats;
  bool try_harder = false;
  bool also_inverted = false;
};

// The hints of the decoding roads: the one format asked for, or EAN-13 and Data Matrix; trying
// harder, and inverted too.
ReaderHints build_hints(std::optional<BarcodeFormat> format_hint);

// One barcode found by the multi-format reader.
struct ZxingRead {
  std::string text;                    // UTF-8; GS1 element strings keep their raw 0x1D
  std::optional<BarcodeFormat> format; // none for a symbology outside the three we name
  // The symbol's corners in pixels of the grey picture that was read: top-left, top-right,
  // bottom-right, bottom-left (as the reader sees the symbol). A linear code read by a single
  // read gives a quadrilateral one pixel high.
  std::array<ReaderPoint, 4> points{};
};

// Whether a read is taken; a read that is not counts as nothing read. Called with the picture the
// read was made on (for the pyramid: the full-size picture, with the read's points scaled to it).
// Empty: every read is taken.
using AcceptRead = std::function<bool(const GrayImage &picture, const ZxingRead &read)>;

// Single read: the first barcode found under `hints`. With `also_inverted` the picture is read
// again with light and dark swapped (a second pass) when the first pass finds nothing taken. A
// zero-area picture, a buffer of the wrong length and any failure inside the reader's library on
// a pass give nothing for that pass. `before_inverted`, when given, is told when the first pass
// has given nothing taken and the inverted one is about to start. Throws what `accept` and
// `before_inverted` throw, and for want of memory for the inverted copy: the plain road's
// readers (reader_backend.cpp), whose attempts count an exception as nothing read.
std::optional<ZxingRead> zxing_read_throwing(const GrayImage &grey, const ReaderHints &hints,
                                             const AcceptRead &accept = {},
                                             const std::function<void()> &before_inverted = {});

// The same, for callers outside the plain road (the sheet header, the multiple read, the read
// check's witness, tools): never throws; a failure anywhere counts as nothing read.
std::optional<ZxingRead> zxing_read(const GrayImage &grey, const ReaderHints &hints,
                                    const AcceptRead &accept = {},
                                    const std::function<void()> &before_inverted = {});

// Where a pyramid read starts. Its full-size layer reads exactly what a single read with the
// same hints reads (the picture, then inverted); after such a single read found nothing, the
// walk starts at the first reduced copy.
enum class PyramidStart { FullSize, FirstReduction };

// Pyramid read: the picture, then copies reduced three to one (a further copy while the last
// one's longer side is over 500 pixels and its shorter side at least 3), each layer read first
// unchanged and then inverted (a pass each). The first barcode found; its points are scaled back
// to the picture's own pixels. A failure inside the reader's library gives nothing for its pass;
// throws what `accept` throws and for want of memory for a reduced or inverted copy (the plain
// road's attempts count an exception as nothing read).
std::optional<ZxingRead> zxing_read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                            const AcceptRead &accept = {},
                                            PyramidStart start = PyramidStart::FullSize);

// The pyramid's walk with any one-pass reader (zxing_read_pyramid hands in the multi-format
// reader without its own downscaling and without the also-inverted retry). Throws what
// `read_once` and `accept` throw, and for want of memory for a reduced or inverted copy.
using OnePassRead = std::function<std::optional<ZxingRead>(const GrayImage &)>;
std::optional<ZxingRead> pyramid_walk(const GrayImage &grey, const OnePassRead &read_once,
                                      const AcceptRead &accept = {},
                                      PyramidStart start = PyramidStart::FullSize);

} // namespace velunor::scan
