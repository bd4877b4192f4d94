#pragma once
// Where the number of each outlined box goes on an annotated picture, so that every number can
// be read and tied to its box: a label sits in a corner inside its box or right beside it, and
// covers no other label and no other box. Labels are the black boxes with white digits that
// draw_number writes; their size follows from the number and the digit scale.

#include <cstdint>
#include <vector>

namespace velunor::app {

// A rectangle of pixels, both corners included.
struct PixelRect {
  int64_t left = 0;
  int64_t top = 0;
  int64_t right = 0;
  int64_t bottom = 0;
  bool operator==(const PixelRect &) const = default;

  int64_t width() const { return right - left + 1; }
  int64_t height() const { return bottom - top + 1; }
  bool overlaps(const PixelRect &other) const {
    return left <= other.right && other.left <= right && top <= other.bottom && other.top <= bottom;
  }
};

struct NumberedBox {
  PixelRect box;       // the outlined area (the outline lies inside it)
  uint32_t number = 0; // the number to show
  // Drawn centred on the box at the scale the box's width gives, whatever it covers; such a
  // label takes no part in the overlap rules (a box that stands for "no position known").
  bool fixed = false;
};

struct NumberLabel {
  uint32_t number = 0;
  uint32_t scale = 0;      // digit cell size in pixels, as draw_number takes it
  uint32_t cx = 0, cy = 0; // the centre draw_number takes
  PixelRect rect;          // the black box draw_number fills, cut to the picture
  bool fixed = false;
};

// The black box draw_number fills for `number` at scale `s` centred on (cx, cy), before it is
// cut to a picture.
PixelRect number_label_rect(int64_t cx, int64_t cy, uint32_t number, uint32_t s);

// One label per box, in the order of `boxes`, inside a picture of `width` × `height` pixels.
//
// Digits are sized from the box: a label inside its box takes at most half the box's width and
// height (sized for the longest number of the picture, so that all labels match), between 3 and
// 8 pixels a cell, and 2 where nothing larger finds room. At each size, largest first, the label
// tries the box's four inner corners (inside the 3-pixel outline) and then eight places touching
// the box from outside (above, below, left, right, each at either end); the first place inside the
// picture that covers no other box and no label placed before is taken. When none is free even at
// the smallest size, the place covering the least of other labels, then of other boxes, is taken.
std::vector<NumberLabel> place_number_labels(const std::vector<NumberedBox> &boxes, uint32_t width,
                                             uint32_t height);

} // namespace velunor::app
