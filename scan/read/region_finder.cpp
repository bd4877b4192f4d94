#include "scan/read/region_finder.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace velunor::scan {

namespace {

// The reduced copies looked at: a fine one for the codes of a sheet or a frame, a coarse one for
// a code that fills much of the picture (its bars are too wide for the fine black-hat).
constexpr int kFineSide = 1024;
constexpr int kCoarseSide = 288;
constexpr int kBlackHat = 15;         // kernel side at the reduced scale
constexpr int kClose = 11;            // joins bars and cells into one patch
constexpr int kJoinGap = 6;           // patches closer than this are one candidate
constexpr int kOpen = 5;              // removes thin strokes and specks
constexpr double kMinContrast = 24.0; // floor of the threshold: a blank page gives no patch
constexpr int kMinSide = 8;           // smallest patch side kept, reduced pixels
constexpr int kMinArea = 120;         // smallest patch area kept, reduced pixels
constexpr double kMinFill = 0.25;     // patch pixels / bounding box
constexpr double kMaxSpan = 0.95;     // a patch wider or higher than this of the copy is no code
constexpr double kCovered = 0.6;      // a coarse patch this much inside a fine one is the same
constexpr int kConnectivity = 8;      // patch pixels touch by sides and corners

cv::Mat rect_kernel(int side) { return cv::getStructuringElement(cv::MORPH_RECT, {side, side}); }

// Patches of `small`, a copy of the source reduced by `f`, in pixels of the source.
std::vector<cv::Rect> find_at_scale(const cv::Mat &small, double f, cv::Size source) {
  cv::Mat dark;
  cv::morphologyEx(small, dark, cv::MORPH_BLACKHAT, rect_kernel(kBlackHat));
  cv::Mat mask;
  const double otsu = cv::threshold(dark, mask, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  if (otsu < kMinContrast)
    cv::threshold(dark, mask, kMinContrast, 255, cv::THRESH_BINARY);
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, rect_kernel(kClose));
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, rect_kernel(kOpen));

  cv::Mat labels, stats, centroids;
  const int count =
      cv::connectedComponentsWithStats(mask, labels, stats, centroids, kConnectivity, CV_32S);
  const int max_w = static_cast<int>(small.cols * kMaxSpan),
            max_h = static_cast<int>(small.rows * kMaxSpan);
  std::vector<cv::Rect> found_small;
  for (int i = 1; i < count; ++i) {
    const int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
    const int w = stats.at<int>(i, cv::CC_STAT_WIDTH), h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    if (std::min(w, h) < kMinSide || area < kMinArea || w > max_w || h > max_h ||
        area < kMinFill * w * h)
      continue;
    found_small.emplace_back(x, y, w, h);
  }
  // Patches that (nearly) touch are parts of one code, split where blur weakened its bars.
  bool joined = true;
  while (joined) {
    joined = false;
    for (size_t i = 0; i < found_small.size() && !joined; ++i)
      for (size_t j = i + 1; j < found_small.size() && !joined; ++j) {
        const cv::Rect grown(found_small[i].x - kJoinGap, found_small[i].y - kJoinGap,
                             found_small[i].width + 2 * kJoinGap,
                             found_small[i].height + 2 * kJoinGap);
        if ((grown & found_small[j]).area() > 0) {
          found_small[i] |= found_small[j];
          found_small.erase(found_small.begin() + static_cast<long>(j));
          joined = true;
        }
      }
  }
  std::vector<cv::Rect> found;
  for (const cv::Rect &r : found_small) {
    const int x = r.x, y = r.y, w = r.width, h = r.height;
    // Back to the pixels of the source, rounding outward.
    const int x0 = static_cast<int>(std::floor(x / f)), y0 = static_cast<int>(std::floor(y / f));
    const int x1 = std::min(source.width, static_cast<int>(std::ceil((x + w) / f)));
    const int y1 = std::min(source.height, static_cast<int>(std::ceil((y + h) / f)));
    found.emplace_back(x0, y0, x1 - x0, y1 - y0);
  }
  return found;
}

} // namespace

std::vector<PixelBox> find_code_regions(const GrayImage &gray) {
  if (gray.empty())
    return {};
  const cv::Mat source(static_cast<int>(gray.height), static_cast<int>(gray.width), CV_8UC1,
                       const_cast<uint8_t *>(gray.pixels.data()));
  // Reductions by whole factors (a fast path of the area filter); the coarse copy is made from
  // the fine one.
  const int longer = std::max(source.cols, source.rows);
  const int fine_step = std::max(1, (longer + kFineSide - 1) / kFineSide);
  cv::Mat fine;
  if (fine_step > 1)
    cv::resize(source, fine, cv::Size(source.cols / fine_step, source.rows / fine_step), 0, 0,
               cv::INTER_AREA);
  else
    fine = source;
  const double fine_f = static_cast<double>(fine.cols) / source.cols;
  std::vector<cv::Rect> regions = find_at_scale(fine, fine_f, source.size());

  const int fine_longer = std::max(fine.cols, fine.rows);
  const int coarse_step = fine_longer / kCoarseSide;
  if (coarse_step >= 2) {
    cv::Mat coarse;
    cv::resize(fine, coarse, cv::Size(fine.cols / coarse_step, fine.rows / coarse_step), 0, 0,
               cv::INTER_AREA);
    const double coarse_f = static_cast<double>(coarse.cols) / source.cols;
    // A coarse patch that lies mostly inside one fine patch adds nothing.
    const size_t fine_count = regions.size();
    for (const cv::Rect &patch : find_at_scale(coarse, coarse_f, source.size())) {
      const bool covered =
          std::any_of(regions.begin(), regions.begin() + fine_count, [&](const cv::Rect &r) {
            return (r & patch).area() >= kCovered * patch.area();
          });
      if (!covered)
        regions.push_back(patch);
    }
  }
  std::sort(regions.begin(), regions.end(), [](const cv::Rect &a, const cv::Rect &b) {
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  std::vector<PixelBox> out;
  out.reserve(regions.size());
  for (const cv::Rect &r : regions)
    out.push_back({static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y),
                   static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)});
  return out;
}

} // namespace velunor::scan
