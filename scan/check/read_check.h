#pragma once
// Verified EAN-13 reads. A misread EAN-13 can still satisfy its check digit (a bar read one module
// too wide shifts two or three digits together), and a wrong product code is a wrong medicine.
// So a 13-digit text that one reader gives, its check digit holding, is reported only when an
// independent witness of the same symbol confirms it and the bars do not clearly contradict it.
// The check goes one way through:
//
//   1. where: the code's place, along the scan line the reader read it on (the multi-format
//      reader gives the line's ends; the second reader gives ends of its scan lines, often of
//      part of the code, which is then followed along them to its quiet zones: code_place.h),
//      across the bars no further than their contrast holds (a code stacked close above or
//      below is not taken in);
//   2. the witnesses, cheapest first, each of which agrees, contradicts or abstains:
//      a. the other reader on the code's area as it is: contradicting, it refuses the read;
//      b. the bars themselves (bar_fit.h), heard whatever the other reader said: every digit of
//         the read clearly the best code at its place, or a band decoding to the read by its
//         edges, none to another text and no valid text explaining the bars clearly better;
//         contradicted by a valid text close to the read that explains the bars clearly better,
//         or by two bands decoding another text and none the read; abstaining where blur or too
//         few pixels leave the codes alike. Where the other reader agreed, the bars are asked only
//         whether they contradict: then they refuse the read, else the agreement confirms it;
//      c. the other reader on the code straightened along its bars and averaged across them
//         (for the multi-format reader also cut at a dark threshold, against ink spread), and
//         the multi-format reader on that cut of the area;
//      d. both readers on copies of the area enlarged 2 and 3 times: any other 13-digit text
//         refuses the read, the same text from the other reader confirms it;
//      from b on, the first witness that does not abstain decides;
//   3. the verdict: confirmed only when a witness agreed and none before it contradicted.
//
// Two readers can misread alike (a code slanted far in perspective), which is why the bars are
// heard even when the other reader agrees. A reader agreeing with itself is no witness: each
// repeats its own misreads across scales, turns and channels (the multi-format reader reads bars
// grown by ink one module too wide; the second reader takes a 7 for a 1). A code nothing confirms
// is not reported: the pharmacist scans it again, while a wrong product code would be a wrong
// medicine.
//
// Reads elsewhere in the area (a neighbouring code) count neither way. Data Matrix has its own
// error correction and the Code 128 identifier is not a product code: neither is checked.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/check/bar_fit.h"
#include "scan/check/opinion.h"
#include "scan/check/symbol_quad.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

// One EAN-13 read with the points the reader gave, in pixels of the picture it read.
struct SymbolRead {
  std::string text;
  std::vector<PointF> points;
};

// The two readers as witnesses, EAN-13 only (tests put fakes in their place).
class WitnessReaders {
public:
  virtual ~WitnessReaders() = default;
  // Multi-format reader, single read, also inverted.
  virtual std::optional<SymbolRead> multi_format(const GrayImage &grey) const = 0;
  // Second reader with its inverted rescan: every symbol.
  virtual std::vector<SymbolRead> second(const GrayImage &grey) const = 0;
};

enum class EanReader { MultiFormat, Second };

// The picture cut at a threshold a quarter of the way from its dark to its light level (the 5th
// and 95th percentiles): what stays black is the core of each bar, as thin as printed before the
// ink spread.
GrayImage bar_cores(const GrayImage &grey);

// What the check found on its way: the code's place, each witness heard, and the verdict
// (Agrees: confirmed). Witnesses not heard, because an earlier one decided, abstain.
struct CheckTrace {
  SymbolQuad place{};
  Opinion other_reader = Opinion::Abstains;
  std::optional<BarFit> bars;
  Opinion bar_opinion = Opinion::Abstains;
  Opinion straightened = Opinion::Abstains;
  Opinion cores = Opinion::Abstains;
  Opinion enlarged = Opinion::Abstains;
  Opinion verdict = Opinion::Abstains;
};

// Step 1: the place of the code that `reader` read at `points` on `picture` (the multi-format
// reader: its scan line's start and end; the second reader: its points).
SymbolQuad place_of_read(const GrayImage &picture, EanReader reader,
                         std::span<const PointF> points);

// Steps 2 and 3 for the read of `text` that `reader` made on `picture`, of the code at `place`.
// A text that is not 13 digits with a holding check digit is refused before any witness.
CheckTrace check_ean13(const GrayImage &picture, const std::string &text, EanReader reader,
                       const SymbolQuad &place, const WitnessReaders &readers);

// Whether that check confirms the read.
bool confirm_ean13(const GrayImage &picture, const std::string &text, EanReader reader,
                   const SymbolQuad &place, const WitnessReaders &readers);

} // namespace velunor::scan
