#pragma once
// The two barcode readers as the plain road sees them. decode_image goes through this interface
// so that a test can put a recording reader in place of the real ones.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/core/rgb_image.h"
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

// The same readers for the scan of one picture: the strategies of a scan read the same code
// again and again (each channel, each turn, each layer of the pyramid), so the check's verdict on
// a text at a place of a picture of that size is kept and given again instead of checking anew.
// Safe to use from several threads at once.
std::unique_ptr<ReaderBackend> readers_for_one_scan();

} // namespace velunor::scan
