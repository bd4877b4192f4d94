#include "scan/read/reader_backend.h"

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "scan/read/read_check.h"
#include "scan/read/symbol_area.h"
#include "scan/read/zbar_reader.h"

namespace velunor::scan {
namespace {

// Places of the same code in two reads of a scan differ by a few pixels (a pyramid layer's points
// scaled back, another channel's edges): places are compared on a grid of this share of the
// picture's longer side.
constexpr float kPlaceGrid = 1.0f / 32;

// Whether `text`, read at `bars` of `picture`, is confirmed.
using Judge = std::function<bool(const GrayImage &picture, const std::string &text,
                                 EanReader reader, const SymbolQuad &bars)>;

bool plain_judge(const GrayImage &picture, const std::string &text, EanReader reader,
                 const SymbolQuad &bars) {
  return confirm_ean13(picture, text, reader, bars);
}

// A multi-format read is taken unless it is an EAN-13 that the check does not confirm.
AcceptRead multi_format_check(const Judge &judge) {
  return [&judge](const GrayImage &picture, const ZxingRead &read) {
    if (read.format != BarcodeFormat::Ean13)
      return true;
    const SymbolQuad bars =
        bars_around_scan_line(picture, to_point(read.points[0]), to_point(read.points[1]));
    return judge(picture, read.text, EanReader::MultiFormat, bars);
  };
}

// The readers with every EAN-13 read put to `judge`.
class CheckedReaders : public ReaderBackend {
public:
  explicit CheckedReaders(Judge judge) : judge_(std::move(judge)) {}
  std::optional<std::string> read_single(const GrayImage &grey,
                                         const ReaderHints &hints) const override {
    if (auto read = zxing_read(grey, hints, multi_format_check(judge_)))
      return std::move(read->text);
    return std::nullopt;
  }
  std::optional<std::string> read_pyramid(const GrayImage &grey, const ReaderHints &hints,
                                          PyramidStart start) const override {
    if (auto read = zxing_read_pyramid(grey, hints, multi_format_check(judge_), start))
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
          judge_(grey, symbol.data, EanReader::Second, bars_around_points(grey, points)))
        out.push_back(std::move(symbol.data));
    }
    return out;
  }

private:
  const Judge judge_;
};

// The readers of one scan, which keep the verdicts they have reached.
class ScanReaders final : public CheckedReaders {
public:
  ScanReaders()
      : CheckedReaders(
            [this](const GrayImage &picture, const std::string &text, EanReader reader,
                   const SymbolQuad &bars) { return remembered(picture, text, reader, bars); }) {}
  ScanReaders(const ScanReaders &) = delete;
  ScanReaders &operator=(const ScanReaders &) = delete;

private:
  bool remembered(const GrayImage &picture, const std::string &text, EanReader reader,
                  const SymbolQuad &bars) const {
    const float grid =
        std::max(1.0f, kPlaceGrid * static_cast<float>(std::max(picture.width, picture.height)));
    const PointF centre = (bars[0] + bars[1] + bars[2] + bars[3]) * 0.25f;
    const Key key{text, picture.width, picture.height, std::lround(centre.x / grid),
                  std::lround(centre.y / grid)};
    {
      const std::lock_guard lock(mutex_);
      if (const auto it = kept_.find(key); it != kept_.end())
        return it->second;
    }
    const bool confirmed = confirm_ean13(picture, text, reader, bars);
    const std::lock_guard lock(mutex_);
    kept_.emplace(key, confirmed);
    return confirmed;
  }

  // text, picture width and height, the place's centre on the grid
  using Key = std::tuple<std::string, uint32_t, uint32_t, long, long>;
  mutable std::mutex mutex_;
  mutable std::map<Key, bool> kept_;
};

} // namespace

const ReaderBackend &platform_readers() {
  static const CheckedReaders readers(plain_judge);
  return readers;
}

std::unique_ptr<ReaderBackend> readers_for_one_scan() { return std::make_unique<ScanReaders>(); }

} // namespace velunor::scan
