#pragma once
// The protocol between the ordered run (ordered_attempts.h) and the readers of its attempts
// (words as in decoder.h). Readers that can read beside each other offer readers for each
// attempt (ReaderBackend::attempt_readers); the run hands each attempt a gate for its checks
// and, when the attempt's place in the order comes, asks it whether its outcome counts.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/read/reader_backend.h"

namespace velunor::scan {

// Where an attempt that runs beside others waits before checking a read (scan/check/read_check.h):
// a check takes longer than most reads, and one made after an earlier attempt has read a text is in
// vain. It also hears when the attempt's first pass has found nothing, the sign that the
// attempts after it may start.
class CheckGate {
public:
  virtual ~CheckGate() = default;
  // Before a check: waits while an earlier attempt is checking a read. False when an earlier
  // attempt has read a text: the check is left out, the read counts as not confirmed, and the
  // attempt's outcome does not count (it runs again should its place in the order come).
  virtual bool enter() = 0;
  // After a check that enter let through, with its verdict.
  virtual void leave(bool confirmed) = 0;
  // The attempt's multi-format single read found nothing taken on its first pass (the picture
  // as it is) and now reads the picture inverted: a code that ends the scan is most often read
  // on that first pass.
  virtual void first_pass_empty() {}
};

// The readers of one attempt. What the readers keep between the reads of a scan (the check's
// verdicts, readers_for_one_scan) is held apart for the attempt until its outcome counts.
class AttemptReaders : public ReaderBackend {
public:
  // Called once for every attempt, in the attempts' order, after the outcomes of the attempts
  // before it count. True when the attempt ran as it would have run after them (every verdict
  // it reached itself agrees with theirs); what it learnt is then kept for the attempts after
  // it, and its outcome counts. False: it reached a verdict that an earlier attempt had reached
  // otherwise, or left a check out at its gate; its outcome does not count, and it is run again
  // on fresh attempt readers.
  virtual bool commit() = 0;
};

// An attempt whose reads are those of `readers`: its outcome counts, unless a derived attempt
// says otherwise.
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
  bool commit() override { return true; }

private:
  const ReaderBackend &readers_;
};

} // namespace velunor::scan
