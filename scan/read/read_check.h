#pragma once
// Verified EAN-13 reads. A misread EAN-13 can still satisfy its check digit (a bar read one module
// too wide shifts two or three digits together), and a wrong product code is a wrong medicine.
// So a 13-digit text that one reader gives is reported only when an independent read of the same
// symbol confirms it and no read of it says otherwise:
//
//   1. the other reader on the symbol's area as it is: a different 13-digit text rejects the read,
//      the same text confirms it;
//   2. the other reader on the code straightened along its bars and averaged across them (for the
//      multi-format reader also with the bars thinned, against ink spread): the same;
//   3. otherwise both readers on copies of the area enlarged 2 and 3 times (Lanczos-3): any
//      different 13-digit text rejects the read; the same text from the other reader confirms it.
//
// A reader agreeing with itself is no confirmation: each repeats its own misreads across scales,
// turns and channels (the multi-format reader reads bars grown by ink one module too wide; the
// second reader takes a 7 for a 1). A code only one reader can read is therefore not reported:
// the pharmacist scans it again, while a wrong product code would be a wrong medicine.
//
// Reads elsewhere in the area (a neighbouring code) count neither way. Data Matrix has its own
// error correction and the Code 128 identifier is not a product code: neither is checked.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/core/rgb_image.h"
#include "scan/read/symbol_area.h"

namespace velunor::scan {

// One EAN-13 read with the points the reader gave, in pixels of the picture it read.
struct SymbolRead {
  std::string text;
  std::vector<PointF> points;
};

// The two readers as the check uses them, EAN-13 only (tests put fakes in their place).
class CheckReaders {
public:
  virtual ~CheckReaders() = default;
  // Multi-format reader, single read, also inverted.
  virtual std::optional<SymbolRead> multi_format(const GrayImage &grey) const = 0;
  // Second reader with its inverted rescan: every symbol.
  virtual std::vector<SymbolRead> second(const GrayImage &grey) const = 0;
};

const CheckReaders &platform_check_readers();

enum class EanReader { MultiFormat, Second };

// The picture cut at a threshold a quarter of the way from its dark to its light level (the 5th
// and 95th percentiles): what stays black is the core of each bar, as thin as printed before the
// ink spread.
GrayImage bar_cores(const GrayImage &grey);

// Whether the read of `text` that `reader` made on `picture`, of the symbol lying in `symbol`
// (its bars, in pixels of `picture`), is confirmed as described above.
bool confirm_ean13(const GrayImage &picture, const std::string &text, EanReader reader,
                   const SymbolQuad &symbol,
                   const CheckReaders &readers = platform_check_readers());

} // namespace velunor::scan
