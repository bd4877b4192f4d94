// The geometry of the decoding roads on any numbers: the box around a code's result points, the
// cut-out around a detector box, the identifier strips, and the reading order of a sheet's
// results (every result must come back exactly once, unchanged).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/box_geometry.h"

using velunor::fuzz::FuzzInput;
using velunor::fuzz::require;
namespace scan = velunor::scan;

namespace {

// Equal down to the bits of the angle (a NaN angle must come back as it went in, too).
bool same_result(const scan::BarcodeResult &x, const scan::BarcodeResult &y) {
  return x.text == y.text && x.position == y.position &&
         x.angle.has_value() == y.angle.has_value() &&
         (!x.angle || std::memcmp(&*x.angle, &*y.angle, sizeof(float)) == 0);
}

bool same_results(std::vector<scan::BarcodeResult> a, std::vector<scan::BarcodeResult> b) {
  auto by_text = [](const scan::BarcodeResult &x, const scan::BarcodeResult &y) {
    return x.text < y.text;
  };
  std::sort(a.begin(), a.end(), by_text);
  std::sort(b.begin(), b.end(), by_text);
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_result);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  const auto width = in.take<uint32_t>();
  const auto height = in.take<uint32_t>();

  std::vector<scan::PointF> points(1 + in.below(6));
  for (auto &point : points)
    point = {in.take<float>(), in.take<float>()};
  (void)scan::points_angle(points[0], points.back());
  (void)scan::points_box(points, width, height);

  const scan::PixelBox box{in.take<uint32_t>(), in.take<uint32_t>(), in.take<uint32_t>(),
                           in.take<uint32_t>()};
  const scan::PixelBox cut = scan::cutout_rect(box, width, height);
  require(cut.x <= width && cut.y <= height, "the cut-out starts inside the picture");
  require(cut.width <= width - cut.x && cut.height <= height - cut.y,
          "the cut-out ends inside the picture");
  const uint32_t strip = scan::identifier_strip_width(width);
  require(strip <= width, "a strip is never wider than the picture");

  // A sheet's results: small coordinates make close columns and rows, the reading order's
  // interesting cases; some results have no position.
  std::vector<scan::BarcodeResult> results(in.below(40));
  const bool small = in.take<uint8_t>() & 1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto &result = results[i];
    result.text = std::to_string(i); // tells the results apart
    if (in.take<uint8_t>() % 8 == 0)
      continue;
    auto coordinate = [&] { return small ? in.below(4000) : in.take<uint32_t>(); };
    result.position = scan::PixelBox{coordinate(), coordinate(), coordinate(), coordinate()};
    if (in.take<uint8_t>() & 1)
      result.angle = in.take<float>();
  }
  const bool upside_down = in.take<uint8_t>() & 1;
  const auto sorted = scan::sort_results(results, width, upside_down);
  require(same_results(sorted, results), "every result comes back exactly once, unchanged");
  return 0;
}
