#include "app/gui/label_placement.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace velunor::app {

namespace {

constexpr uint32_t kSmallestScale = 2;
constexpr uint32_t kReadableScale = 3; // tried first even where the box is too small for it
constexpr uint32_t kLargestScale = 8;
constexpr int64_t kOutline = 3; // the outline's thickness, inside the box

int64_t digit_count(uint32_t n) { return static_cast<int64_t>(std::to_string(n).size()); }

// Label size at scale s for a number of d digits (see draw_number).
int64_t label_width(int64_t d, int64_t s) { return s * (6 * d - 1) + 2 * s + 1; }
int64_t label_height(int64_t s) { return 9 * s + 1; }

// The centre draw_number needs to fill exactly `rect` at scale s.
std::pair<int64_t, int64_t> centre_for(const PixelRect &rect, uint32_t number, int64_t s) {
  const int64_t text_width = s * (6 * digit_count(number) - 1);
  return {rect.left + s + text_width / 2, rect.top + s + (7 * s) / 2};
}

int64_t overlap_area(const PixelRect &a, const PixelRect &b) {
  if (!a.overlaps(b))
    return 0;
  return (std::min(a.right, b.right) - std::max(a.left, b.left) + 1) *
         (std::min(a.bottom, b.bottom) - std::max(a.top, b.top) + 1);
}

// The places a label of w × h may take at a box, in the order they are tried; the first four lie
// inside the box and only count when the label fits within the outline.
std::vector<std::pair<PixelRect, bool>> places(const PixelRect &box, int64_t w, int64_t h) {
  const auto at = [&](int64_t left, int64_t top) {
    return PixelRect{left, top, left + w - 1, top + h - 1};
  };
  const int64_t in_left = box.left + kOutline, in_top = box.top + kOutline;
  const int64_t in_right = box.right - kOutline, in_bottom = box.bottom - kOutline;
  return {
      {at(in_left, in_top), true},
      {at(in_right - w + 1, in_top), true},
      {at(in_left, in_bottom - h + 1), true},
      {at(in_right - w + 1, in_bottom - h + 1), true},
      {at(box.left, box.top - h), false},             // above, left end
      {at(box.left, box.bottom + 1), false},          // below, left end
      {at(box.left - w, box.top), false},             // left, top end
      {at(box.right + 1, box.top), false},            // right, top end
      {at(box.right - w + 1, box.top - h), false},    // above, right end
      {at(box.right - w + 1, box.bottom + 1), false}, // below, right end
      {at(box.left - w, box.bottom - h + 1), false},  // left, bottom end
      {at(box.right + 1, box.bottom - h + 1), false}, // right, bottom end
  };
}

bool inside(const PixelRect &inner, const PixelRect &outer) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

NumberLabel fixed_label(const NumberedBox &box, const PixelRect &picture) {
  const int64_t w = box.box.right - box.box.left, h = box.box.bottom - box.box.top;
  const auto s = static_cast<uint32_t>(std::clamp<int64_t>(w / 8 < 4 ? 3 : w / 8, 3, 16));
  const int64_t cx = box.box.left + w / 2, cy = box.box.top + h / 2;
  PixelRect rect = number_label_rect(cx, cy, box.number, s);
  rect = {std::max(rect.left, picture.left), std::max(rect.top, picture.top),
          std::min(rect.right, picture.right), std::min(rect.bottom, picture.bottom)};
  return {box.number, s, static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), rect, true};
}

} // namespace

PixelRect number_label_rect(int64_t cx, int64_t cy, uint32_t number, uint32_t s) {
  const int64_t cell = s;
  const int64_t text_width = cell * (6 * digit_count(number) - 1);
  const int64_t text_height = 7 * cell;
  return {cx - cell - text_width / 2, cy - cell - text_height / 2,
          cx + cell + (text_width - text_width / 2), cy + cell + (text_height - text_height / 2)};
}

std::vector<NumberLabel> place_number_labels(const std::vector<NumberedBox> &boxes, uint32_t width,
                                             uint32_t height) {
  std::vector<NumberLabel> labels(boxes.size());
  if (width == 0 || height == 0)
    return labels;
  const PixelRect picture{0, 0, int64_t{width} - 1, int64_t{height} - 1};

  int64_t digits = 1;
  for (const NumberedBox &box : boxes)
    if (!box.fixed)
      digits = std::max(digits, digit_count(box.number));

  std::vector<PixelRect> taken; // labels placed so far
  for (size_t i = 0; i < boxes.size(); ++i) {
    const NumberedBox &own = boxes[i];
    if (own.fixed) {
      labels[i] = fixed_label(own, picture);
      continue;
    }
    const auto covered = [&](const PixelRect &rect, bool labels_only) {
      int64_t area = 0;
      for (const PixelRect &label : taken)
        area += overlap_area(rect, label);
      if (labels_only)
        return area;
      for (size_t j = 0; j < boxes.size(); ++j)
        if (j != i && !boxes[j].fixed)
          area += overlap_area(rect, boxes[j].box);
      return area;
    };

    // Half the box at most, for the longest number of the picture.
    const int64_t fit_w = (own.box.width() / 2 - 1) / (6 * digits + 1);
    const int64_t fit_h = (own.box.height() / 2 - 1) / 9;
    const auto largest = static_cast<uint32_t>(
        std::clamp<int64_t>(std::min(fit_w, fit_h), kReadableScale, kLargestScale));

    std::optional<std::pair<PixelRect, uint32_t>> chosen;
    for (uint32_t s = largest; s >= kSmallestScale && !chosen; --s) {
      const int64_t w = label_width(digit_count(own.number), s), h = label_height(s);
      for (const auto &[rect, within_box] : places(own.box, w, h)) {
        const PixelRect inner{own.box.left + kOutline, own.box.top + kOutline,
                              own.box.right - kOutline, own.box.bottom - kOutline};
        if (!inside(rect, picture) || (within_box && !inside(rect, inner)))
          continue;
        if (covered(rect, false) == 0) {
          chosen = {rect, s};
          break;
        }
      }
    }
    if (!chosen) {
      // Crowded: the least harm at the smallest size, kept inside the picture.
      const int64_t w = label_width(digit_count(own.number), kSmallestScale),
                    h = label_height(kSmallestScale);
      std::pair<int64_t, int64_t> best{std::numeric_limits<int64_t>::max(), 0};
      for (auto [rect, within_box] : places(own.box, w, h)) {
        const int64_t dx = std::max<int64_t>(0, picture.left - rect.left) -
                           std::max<int64_t>(0, rect.right - picture.right);
        const int64_t dy = std::max<int64_t>(0, picture.top - rect.top) -
                           std::max<int64_t>(0, rect.bottom - picture.bottom);
        rect = {rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
        const std::pair<int64_t, int64_t> harm{covered(rect, true), covered(rect, false)};
        if (!chosen || harm < best) {
          best = harm;
          chosen = {rect, kSmallestScale};
        }
      }
    }
    const auto &[rect, s] = *chosen;
    const auto [cx, cy] = centre_for(rect, own.number, s);
    labels[i] = {own.number, s, static_cast<uint32_t>(cx), static_cast<uint32_t>(cy), rect, false};
    taken.push_back(rect);
  }
  return labels;
}

} // namespace velunor::app
