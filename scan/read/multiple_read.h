#pragma once
// The multiple read of the multi-format reader: every code of a picture with its corner points.
//
// The reader's own multiple read is not used: on a whole sheet it finds few codes, and with two
// linear codes of the same text in one picture (one medicine twice on a sheet) the library
// aborts the process. Instead the candidate regions of the picture are found first
// (region_finder.h) and each region's cut-out, with a margin and enlarged when small, is read
// with single reads; a found code is painted white before the cut-out is read again. Last, the
// whole picture, reduced, is read the same way, for a code too large for the region finder. The
// same code found twice (overlapping regions, or a region and the whole picture) is kept once;
// codes with equal texts at different places are all kept. Every EAN-13 read is checked
// (scan/check/read_check.h); one that is not confirmed is painted out without being reported.

#include <optional>
#include <string>
#include <vector>

#include "scan/core/barcode_result.h"
#include "scan/core/rgb_image.h"
#include "scan/read/box_geometry.h"

namespace velunor::scan {

struct CodeRead {
  std::string text;
  std::optional<BarcodeFormat> format;
  // The symbol's corners in pixels of the picture: top-left, top-right, bottom-right,
  // bottom-left as the reader sees the symbol (the first two give its direction). For a linear
  // code the reader's scan line is widened to the bars around it (scan/check/code_place.h).
  std::vector<PointF> points;
};

// The codes of one picture, read with single reads again and again: each code found (its bars,
// for a linear code) is painted white before the next read, until nothing more is read or no room
// is left. Points in pixels of `picture`, which is painted on.
std::vector<CodeRead> read_repeatedly(GrayImage &picture, std::optional<BarcodeFormat> format_hint);

// The reads of all regions, in region order, as one list: the same text read at one place
// (same_place of scan/check/symbol_quad.h), through two overlapping regions or in parts of its
// bars, is one code, kept where it was first read, its place widened over both reads; codes of the
// same text at different places are all kept; two different product codes (13 digits) read at one
// place are one symbol read two ways, and both are dropped. With `picture` (the one read), reads of
// one text one above the other whose bars run on between them (bars_join of
// scan/check/code_place.h) are one code too.
std::vector<CodeRead> merge_reads(std::vector<std::vector<CodeRead>> per_region,
                                  const GrayImage *picture = nullptr);

// Every code found, in the order of the regions (top to bottom, then left to right), then the
// codes that only the whole picture gave. Reads use
// hints built afresh by build_hints(format_hint). Never throws; an empty picture gives nothing.
std::vector<CodeRead> read_all_codes(const GrayImage &gray,
                                     std::optional<BarcodeFormat> format_hint);

} // namespace velunor::scan
