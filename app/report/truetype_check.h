#pragma once
// A check of a TrueType font file before the PDF library loads it. The library reads fonts with
// little checking and crashes the process on a malformed file, so a font is only handed to it
// when its header, its table directory and every table the library reads are consistent: the
// tables lie inside the file, the glyph locations lie inside the glyph table, every character of
// the Unicode (or Macintosh byte) character map leads to an existing glyph, the names the library
// copies fit its buffers, and the font allows embedding.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/expected.h"
#include "common/regular_file.h"

namespace velunor::app {

struct TrueTypeFace {
  bool collection = false; // a .ttc file; its first face is used
};

// The error names the first fault found.
Expected<TrueTypeFace, std::string> check_truetype_font(std::span<const uint8_t> data);

// A checked font file, kept open: the PDF library is to read this same file
// (file.reopen_path()), not whatever lies at the path by then.
struct CheckedFontFile {
  TrueTypeFace face;
  RegularFile file;
};

// Reads the whole file (at most 64 MiB; only a regular file, never waiting on a FIFO) and
// checks it.
Expected<CheckedFontFile, std::string> check_truetype_file(const std::filesystem::path &path);

} // namespace velunor::app
