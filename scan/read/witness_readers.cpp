/*
 * Adapts the ZXing and ZBar wrappers to the read check's witness interface, turning each reader's
 * own result into text with points.
 */
#include "scan/read/witness_readers.h"

#include "scan/read/box_geometry.h"
#include "scan/read/zbar_reader.h"
#include "scan/read/zxing_reader.h"

namespace velunor::scan {
namespace {

class PlatformWitnessReaders final : public WitnessReaders {
public:
  std::optional<SymbolRead> multi_format(const GrayImage &grey) const override {
    const auto read = zxing_read(grey, build_hints(BarcodeFormat::Ean13));
    if (!read)
      return std::nullopt;
    return SymbolRead{read->text, to_points(read->points)};
  }
  std::vector<SymbolRead> second(const GrayImage &grey) const override {
    std::vector<SymbolRead> out;
    for (ZbarSymbol &symbol : zbar_scan_ean13(grey))
      out.push_back({std::move(symbol.data), to_points(symbol.points)});
    return out;
  }
};

} // namespace

const WitnessReaders &platform_witness_readers() {
  // Built on the first call, which the language makes thread-safe, and kept until exit, so the
  // returned reference stays valid.
  static const PlatformWitnessReaders readers;
  return readers;
}

} // namespace velunor::scan
