#pragma once
// The two barcode readers as the plain road sees them (words as in decoder.h). decode_image goes
// through this interface so that a test can put a recording reader in place of the real ones.
// How the ordered run talks to the readers of its attempts is apart, in attempt_protocol.h.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/check/read_check.h"
#include "scan/core/rgb_image.h"
#include "scan/read/zxing_reader.h"

namespace velunor::scan {

class AttemptReaders; // attempt_protocol.h
class CheckGate;      // attempt_protocol.h

// A read may throw (no memory for a copy of the picture, a failure of a check): the plain road's
// attempts count that as nothing read (ordered_attempts.h).
class ReaderBackend {
public:
  virtual ~ReaderBackend() = default;
  // Multi-format reader, single read: the first barcode's text, or nothing.
  virtual std::optional<std::string> read_single(const GrayImage &grey,
                                                 const ReaderHints &hints) const = 0;
  // Multi-format reader, pyramid read: the first text found on the picture or its reduced
  // copies, each also inverted; or nothing. `start` FirstReduction skips the full-size layer
  // when a single read with the same hints has just found nothing on the same picture.
  virtual std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                                  PyramidStart start) const = 0;
  // Second reader, EAN-13 only with its inverted rescan: the data of every symbol found, in the
  // reader's order (raw bytes, not checked for UTF-8).
  virtual std::vector<std::string> read_ean13(const GrayImage &grey) const = 0;

  // The hook of the ordered run (attempt_protocol.h): readers for one attempt of a scan whose
  // attempts run at the same time and count in a fixed order (decode_image_with); `gate`, when
  // given, is passed before every check of a read the attempt makes. Readers that offer them
  // read only what is on the picture: a picture of one value holds nothing to read, and the
  // same picture read again the same way reads the same. None (the default): the attempts read
  // on these readers, one after the other in that order, on one thread (a reader that answers
  // by the calls' order).
  // Defined here, as every function of this interface: the program and its window module each
  // link the read library, and an interface with a function defined in one file would have its
  // table of functions in both, one object defined twice.
  virtual std::unique_ptr<AttemptReaders> attempt_readers(CheckGate *gate) const {
    (void)gate;
    return nullptr;
  }
  // Whether attempt_readers gives readers, asked without making any: readers that override
  // attempt_readers say so here too.
  virtual bool offers_attempt_readers() const { return false; }
};

// zxing-cpp and ZBar, with every EAN-13 read checked (scan/check/read_check.h): a read that is not
// confirmed counts as nothing read. Stateless; safe to use from several threads at once.
const ReaderBackend &platform_readers();

// Whether the read of `text` that `reader` made at `points` of `picture` is confirmed: the read
// check (scan/check/read_check.h) for the program, another judge in tests.
using ReadJudge = std::function<bool(const GrayImage &picture, const std::string &text,
                                     EanReader reader, std::span<const PointF> points)>;
bool checked_read(const GrayImage &picture, const std::string &text, EanReader reader,
                  std::span<const PointF> points);

// The same readers for the scan of one picture: the attempts of a scan read the same code
// again and again (each channel, each turn, each layer of the pyramid), so the verdict on a
// reader's text at a place of a picture of that size is kept and given again instead of judging
// anew. Each reader's read has its own verdict: the other reader is its witness. Safe to use
// from several threads at once.
std::unique_ptr<ReaderBackend> readers_for_one_scan(ReadJudge judge = checked_read);

} // namespace velunor::scan

// The protocol's classes (AttemptReaders, CheckGate), complete in every file that compiles the
// hook's default above.
#include "scan/read/attempt_protocol.h"
