#include "scan/read/reader_backend.h"

#include "scan/read/read_check.h"
#include "scan/read/symbol_area.h"
#include "scan/read/zbar_reader.h"

namespace velunor::scan {
namespace {

// A multi-format read is taken unless it is an EAN-13 that the check does not confirm.
bool confirmed(const GrayImage &picture, const ZxingRead &read) {
  if (read.format != BarcodeFormat::Ean13)
    return true;
  const SymbolQuad bars =
      bars_around_scan_line(picture, to_point(read.points[0]), to_point(read.points[1]));
  return confirm_ean13(picture, read.text, EanReader::MultiFormat, bars);
}

class PlatformReaders final : public ReaderBackend {
public:
  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &hints) const override {
    if (auto read = zxing_read(grey, hints, confirmed))
      return std::move(read->text);
    return std::nullopt;
  }

  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                          PyramidStart start) const override {
    if (auto read = zxing_read_pyramid(grey, hints, confirmed, start))
      return std::move(read->text);
    return std::nullopt;
  }

  std::vector<std::string> read_ean13(const GrayImage &grey) const override {
    std::vector<std::string> out;
    for (auto &symbol : zbar_scan_ean13(grey)) {
      std::vector<PointF> points;
      for (const ReaderPoint &p : symbol.points)
        points.push_back(to_point(p));
      if (!points.empty() &&
          confirm_ean13(grey, symbol.data, EanReader::Second, bars_around_points(grey, points)))
        out.push_back(std::move(symbol.data));
    }
    return out;
  }
};

} // namespace

const ReaderBackend &platform_readers() {
  static const PlatformReaders readers;
  return readers;
}

} // namespace velunor::scan
