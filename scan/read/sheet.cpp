// Sheet decoding: the orientation from the identifier search, the detector's boxes decoded one
// by one, then the reading order. Without a usable detector the whole picture is read instead.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "common/logging.h"
#include "common/printable.h"
#include "scan/read/barcode_decoder.h"

namespace velunor::scan {

namespace {

struct Centre {
  uint32_t cx = 0;
  uint32_t cy = 0;
};

// Centre of a box in whole pixels (halves truncated); a result without position sits at (0, 0).
Centre centre_of(const BarcodeResult &result) {
  if (!result.position)
    return {};
  const PixelBox &p = *result.position;
  // Saturate instead of wrapping for boxes at the far end of the coordinate range.
  const uint64_t cx = uint64_t{p.x} + p.width / 2;
  const uint64_t cy = uint64_t{p.y} + p.height / 2;
  return {static_cast<uint32_t>(std::min<uint64_t>(cx, UINT32_MAX)),
          static_cast<uint32_t>(std::min<uint64_t>(cy, UINT32_MAX))};
}

// Width of one column bin in pixels.
constexpr uint32_t kBinWidth = 10;
// Bins beyond img_w / kBinWidth, room for keys pushed right by the lean and the offset.
constexpr double kExtraBins = 100.0;
// Bins every column key is shifted by, so that a lean to the left stays at or above bin 0.
constexpr double kBinOffset = 50.0;
// The largest lean tried, in whole degrees either way.
constexpr int kMaxLeanDegrees = 15;
// Columns are told apart by a key within (img_w / 2) / kColumnSpacingDivisor of the first.
constexpr uint32_t kColumnSpacingDivisor = 7;

struct Keyed {
  size_t index = 0;  // place in the input
  double column = 0; // cx - cy * slant
  uint32_t row = 0;  // cy
};

// Tangent of the lean (−15° to +15°) that gathers the column keys into the fewest, fullest
// 10-pixel bins of the img_w / 10 + 100 bins: the sum of the squared bin counts is largest.
// Only the bins that some box falls into are counted (an empty bin adds nothing to the sum), so
// the work and the memory follow the number of boxes, not the picture's width.
double find_slant(const std::vector<Centre> &centres, const std::vector<bool> &has_position,
                  uint32_t img_w) {
  const double bins = static_cast<double>(img_w / kBinWidth) + kExtraBins;
  std::vector<uint32_t> hits; // the bin of every counted box, sorted per angle
  hits.reserve(centres.size());
  uint32_t best_score = 0;
  double best_slant = 0.0;
  for (int degrees = -kMaxLeanDegrees; degrees <= kMaxLeanDegrees; ++degrees) {
    const double t = std::tan(degrees * std::numbers::pi / 180.0);
    hits.clear();
    for (size_t i = 0; i < centres.size(); ++i) {
      if (!has_position[i])
        continue;
      double v = (static_cast<double>(centres[i].cx) - static_cast<double>(centres[i].cy) * t) /
                     kBinWidth +
                 kBinOffset;
      if (v < 0.0)
        v = 0.0;
      const double bin = std::trunc(v);
      if (bin < bins)
        hits.push_back(static_cast<uint32_t>(bin));
    }
    std::sort(hits.begin(), hits.end());
    uint32_t score = 0; // wraps around, like the counters' own arithmetic
    for (size_t run = 0; run < hits.size();) {
      size_t end = run;
      while (end < hits.size() && hits[end] == hits[run])
        ++end;
      const auto count = static_cast<uint32_t>(end - run);
      score += count * count;
      run = end;
    }
    if (score > best_score) {
      best_score = score;
      best_slant = t;
    }
  }
  return best_slant;
}

void sort_by_column_key(std::vector<Keyed> &boxes, bool is_rotated_180) {
  if (is_rotated_180)
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const Keyed &a, const Keyed &b) { return a.column > b.column; });
  else
    std::stable_sort(boxes.begin(), boxes.end(),
                     [](const Keyed &a, const Keyed &b) { return a.column < b.column; });
}

// Takes the first remaining box and every later one whose column key lies within `thr` of it;
// the rest stay in `remaining`, in their order. The first box always joins, so the loop over
// columns ends even when `thr` is 0 (pictures narrower than 14 pixels).
std::vector<Keyed> split_column(std::vector<Keyed> &remaining, double thr) {
  std::vector<Keyed> column;
  std::vector<Keyed> rest;
  const double k0 = remaining.front().column;
  column.push_back(remaining.front());
  for (size_t i = 1; i < remaining.size(); ++i) {
    if (std::abs(remaining[i].column - k0) < thr)
      column.push_back(remaining[i]);
    else
      rest.push_back(remaining[i]);
  }
  remaining = std::move(rest);
  return column;
}

void sort_by_row_key(std::vector<Keyed> &column, bool is_rotated_180) {
  if (is_rotated_180)
    std::stable_sort(column.begin(), column.end(),
                     [](const Keyed &a, const Keyed &b) { return a.row < b.row; });
  else
    std::stable_sort(column.begin(), column.end(),
                     [](const Keyed &a, const Keyed &b) { return a.row > b.row; });
}

} // namespace

std::vector<BarcodeResult> sort_results(std::vector<BarcodeResult> results, uint32_t img_w,
                                        bool is_rotated_180) {
  if (results.empty())
    return results;
  auto &log = log::logger(log::kDecoder);
  log.info("📊 sort_results: {} boxes, is_rotated_180={}, img_w={}", results.size(), is_rotated_180,
           img_w);

  std::vector<Centre> centres(results.size());
  std::vector<bool> has_position(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    centres[i] = centre_of(results[i]);
    has_position[i] = results[i].position.has_value();
    if (const auto &p = results[i].position)
      log.info("  box[{}] text=\"{}\" x={} y={} w={} h={} cx={} cy={}", i,
               printable_code(results[i].text), p->x, p->y, p->width, p->height, centres[i].cx,
               centres[i].cy);
  }

  const double slant = find_slant(centres, has_position, img_w);
  log.info("📐 Best slant correction (tan): {:.3f}", slant);

  const double thr = static_cast<double>((img_w / 2) / kColumnSpacingDivisor);
  std::vector<Keyed> remaining(results.size());
  for (size_t i = 0; i < results.size(); ++i)
    remaining[i] = {i, static_cast<double>(centres[i].cx) - centres[i].cy * slant, centres[i].cy};

  std::vector<size_t> order;
  order.reserve(results.size());
  while (!remaining.empty()) {
    sort_by_column_key(remaining, is_rotated_180);
    std::vector<Keyed> column = split_column(remaining, thr);
    sort_by_row_key(column, is_rotated_180);
    for (const Keyed &box : column)
      order.push_back(box.index);
  }

  std::vector<BarcodeResult> sorted;
  sorted.reserve(results.size());
  log.info("📋 sort_results final order:");
  for (size_t place = 0; place < order.size(); ++place) {
    const size_t i = order[place];
    if (const auto &p = results[i].position)
      log.info("  [{:02}] \"{}\" x={} y={} cx={} cy={}", place + 1, printable_code(results[i].text),
               p->x, p->y, centres[i].cx, centres[i].cy);
    sorted.push_back(std::move(results[i]));
  }
  return sorted;
}

std::vector<BarcodeResult> BarcodeDecoder::decode_sheet(const RgbImage &image,
                                                        std::optional<bool> rotated_180) const {
  auto &log = log::logger(log::kDecoder);
  const bool is_rotated_180 = rotated_180 ? *rotated_180 : decode_header(image).rotated_180;
  auto decoded = decode_yolo(image);
  if (decoded) {
    log.info("🧠 decode_sheet: YOLO detected {} barcodes (rotated_180={})", decoded->size(),
             is_rotated_180);
    return sort_results(std::move(*decoded), image.width, is_rotated_180);
  }
  log.warn("⚠️ decode_sheet: YOLO unavailable ({}), falling back to decode_with_positions",
           printable(decoded.error().to_string()));
  return decode_with_positions(image);
}

} // namespace velunor::scan
