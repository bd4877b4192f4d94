#include "scan/read/reader_backend.h"

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include "scan/read/read_check.h"
#include "scan/read/zbar_reader.h"

namespace velunor::scan {
namespace {

// Places of the same code in two reads of one picture differ by a few pixels (a pyramid layer's
// points scaled back, another option's edges): places are compared on a grid of this share of the
// picture's longer side.
constexpr float kPlaceGrid = 1.0f / 32;

// A verdict holds for the pixels it was reached on: a colour channel, or a turned or enlarged copy
// of the same size, shows the bars otherwise and is checked on its own.
std::size_t pixels_digest(const GrayImage &picture) {
  return std::hash<std::string_view>{}(std::string_view(
      reinterpret_cast<const char *>(picture.pixels.data()), picture.pixels.size()));
}

using Judge = ReadJudge;

// A multi-format read is taken unless it is an EAN-13 that the check does not confirm.
AcceptRead multi_format_check(const Judge &judge) {
  return [&judge](const GrayImage &picture, const ZxingRead &read) {
    if (read.format != BarcodeFormat::Ean13)
      return true;
    const std::array<PointF, 2> line = {to_point(read.points[0]), to_point(read.points[1])};
    return judge(picture, read.text, EanReader::MultiFormat, line);
  };
}

// The readers with every EAN-13 read put to `judge`.
class JudgedReaders : public ReaderBackend {
public:
  explicit JudgedReaders(Judge judge) : judge_(std::move(judge)) {}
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
      if (!points.empty() && judge_(grey, symbol.data, EanReader::Second, points))
        out.push_back(std::move(symbol.data));
    }
    return out;
  }

private:
  const Judge judge_;
};

// The readers of one scan, which keep the verdicts they have reached.
class ScanReaders final : public JudgedReaders {
public:
  explicit ScanReaders(ReadJudge judge)
      : JudgedReaders([this](const GrayImage &picture, const std::string &text, EanReader reader,
                             std::span<const PointF> points) {
          return remembered(picture, text, reader, points);
        }),
        judge_(std::move(judge)) {}
  ScanReaders(const ScanReaders &) = delete;
  ScanReaders &operator=(const ScanReaders &) = delete;

private:
  bool remembered(const GrayImage &picture, const std::string &text, EanReader reader,
                  std::span<const PointF> points) const {
    const float grid =
        std::max(1.0f, kPlaceGrid * static_cast<float>(std::max(picture.width, picture.height)));
    PointF centre{0, 0};
    for (const PointF &p : points)
      centre = centre + p;
    centre = centre * (1.0f / static_cast<float>(points.size()));
    // One reader's verdict is not the other's: each is checked against the other reader.
    const Key key{text,
                  reader,
                  picture.width,
                  picture.height,
                  pixels_digest(picture),
                  std::lround(centre.x / grid),
                  std::lround(centre.y / grid)};
    {
      const std::lock_guard lock(mutex_);
      if (const auto it = kept_.find(key); it != kept_.end())
        return it->second;
    }
    const bool confirmed = judge_(picture, text, reader, points);
    const std::lock_guard lock(mutex_);
    kept_.emplace(key, confirmed);
    return confirmed;
  }

  // text, reader, picture width, height and pixels, the place's centre on the grid
  using Key = std::tuple<std::string, EanReader, uint32_t, uint32_t, std::size_t, long, long>;
  const ReadJudge judge_;
  mutable std::mutex mutex_;
  mutable std::map<Key, bool> kept_;
};

} // namespace

bool checked_read(const GrayImage &picture, const std::string &text, EanReader reader,
                  std::span<const PointF> points) {
  return confirm_ean13(picture, text, reader, place_of_read(picture, reader, points));
}

const ReaderBackend &platform_readers() {
  static const JudgedReaders readers(checked_read);
  return readers;
}

std::unique_ptr<ReaderBackend> readers_for_one_scan(ReadJudge judge) {
  return std::make_unique<ScanReaders>(std::move(judge));
}

} // namespace velunor::scan
