#pragma once
// The two barcode readers as the plain road sees them. decode_image goes through this interface
// so that a test can put a recording reader in place of the real ones.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/core/rgb_image.h"
#include "scan/read/read_check.h"
#include "scan/read/zxing_reader.h"

namespace velunor::scan {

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
