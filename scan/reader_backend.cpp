/*
 * Turns what the two reader libraries find into plain text behind one interface, dropping formats
 * and corner points on the way. The adapter holds no state, so one shared instance serves each
 * caller.
 */
#include "scan/reader_backend.h"

#include "scan/zbar_reader.h"
#include "scan/zxing_reader.h"

namespace velunor::scan {
namespace {

class PlatformReaders final : public ReaderBackend {
public:
  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &hints) const override {
    if (auto read = zxing_read(grey, hints))
      return std::move(read->text);
    return std::nullopt;
  }

  std::optional<std::string> read_pyramid(const GrayImage &grey,
                                          const ReaderHints &hints) const override {
    if (auto read = zxing_read_pyramid(grey, hints))
      return std::move(read->text);
    return std::nullopt;
  }

  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    std::vector<std::string> out;
    for (auto &symbol : zbar_scan_ean13(grey))
      out.push_back(std::move(symbol.data));
    return out;
  }
};

} // namespace

const ReaderBackend &platform_readers() {
  // Built once, on the first call, and kept until the program ends, so a caller may hold on to the
  // reference.
  static const PlatformReaders readers;
  return readers;
}

} // namespace velunor::scan
