#pragma once
// The two barcode readers as the plain road sees them. decode_image goes through this interface
// so that a test can put a recording reader in place of the real ones.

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

class AttemptReaders;
class CheckGate;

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

  // Readers for one attempt of a scan whose attempts run at the same time and count in a fixed
  // order (decode_image_with); `gate`, when given, is passed before every check of a read the
  // attempt makes. Readers that offer them read only what is on the picture: a picture of one
  // value holds nothing to read, and the same picture read again the same way reads the same.
  // None (the default): the reads are made on these readers, one after the other in that
  // order, on one thread (a reader that answers by the calls' order).
  virtual std::unique_ptr<AttemptReaders> attempt_readers(CheckGate *gate) const {
    (void)gate;
    return nullptr;
  }
  // Whether attempt_readers gives readers, asked without making any: readers that override
  // attempt_readers say so here too.
  virtual bool offers_attempt_readers() const { return false; }
};

// Where an attempt that runs beside others waits before checking a read (read_check.h): a check
// takes longer than most reads, and one made after an earlier attempt has read a text is in
// vain. It also hears when the attempt's first pass has found nothing, the sign that the
// attempts after it may start.
class CheckGate {
public:
  virtual ~CheckGate() = default;
  // Before a check: waits while an earlier attempt is checking a read. False when an earlier
  // attempt has read a text: the check is left out, the read counts as not confirmed, and the
  // attempt is not kept (it runs again should its turn come).
  virtual bool enter() = 0;
  // After a check that enter let through, with its verdict.
  virtual void leave(bool confirmed) = 0;
  // The attempt's multi-format single read found nothing taken on the picture as it is and now
  // reads it inverted: a code that ends the scan is most often read on that first pass.
  virtual void first_pass_empty() {}
};

// The readers of one attempt. What the readers keep between the reads of a scan (the check's
// verdicts, readers_for_one_scan) is kept apart for the attempt until it is kept in order.
class AttemptReaders : public ReaderBackend {
public:
  // Called once for every attempt, in the attempts' order, after the attempts before it are
  // kept. True when the attempt ran as it would have run after them (every verdict it reached
  // itself agrees with theirs); what it learnt is then kept for the attempts after it. False: it
  // reached a verdict that an earlier attempt had reached otherwise, or left a check out at its
  // gate, and its outcome does not count; it is run again on fresh attempt readers.
  virtual bool keep() = 0;
};

// An attempt whose reads are those of `readers`: kept, unless a derived attempt says otherwise.
class ForwardingAttempt : public AttemptReaders {
public:
  explicit ForwardingAttempt(const ReaderBackend &readers) : readers_(readers) {}
  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &hints) const override {
    return readers_.read_single(grey, hints);
  }
  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                          PyramidStart start) const override {
    return readers_.read_pyramid(grey, hints, start);
  }
  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    return readers_.read_ean13(grey);
  }
  bool keep() override { return true; }

private:
  const ReaderBackend &readers_;
};

// zxing-cpp and ZBar, with every EAN-13 read checked (read_check.h): a read that is not
// confirmed counts as nothing read. Stateless; safe to use from several threads at once.
const ReaderBackend &platform_readers();

// Whether the read of `text` that `reader` made at `points` of `picture` is confirmed: the read
// check (read_check.h) for the program, another judge in tests.
using ReadJudge = std::function<bool(const GrayImage &picture, const std::string &text,
                                     EanReader reader, std::span<const PointF> points)>;
bool checked_read(const GrayImage &picture, const std::string &text, EanReader reader,
                  std::span<const PointF> points);

// The same readers for the scan of one picture: the strategies of a scan read the same code
// again and again (each channel, each turn, each layer of the pyramid), so the verdict on a
// reader's text at a place of a picture of that size is kept and given again instead of judging
// anew. Each reader's read has its own verdict: the other reader is its witness. Safe to use
// from several threads at once.
std::unique_ptr<ReaderBackend> readers_for_one_scan(ReadJudge judge = checked_read);

} // namespace velunor::scan
