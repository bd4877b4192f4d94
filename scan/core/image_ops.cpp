/*
 * Converts, turns, resizes, cuts and pastes 8-bit pictures stored as packed rows. Resizing takes
 * its weights for each axis from make_taps, and resample applies them to colour and grey pictures
 * alike. Turning has two paths: turned moves whole RGB pixels, while turned_plane writes one
 * computed byte per pixel straight to its turned place. The second path shares luma_of and
 * thresholded with to_luma and threshold_channel, which keeps the results of both paths equal.
 * Results are new pictures, except that paste writes into its destination.
 */
#include "scan/core/image_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

namespace velunor::scan {
namespace {

// A picture with `channels` interleaved bytes per pixel, seen independently of its type.
struct PlaneView {
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  // Borrowed from the picture, which must outlive the view.
  const uint8_t *data;
};

// The contributions of the source samples to one destination sample along one axis.
struct Taps {
  // Counted in samples, not bytes; resample multiplies by the channel count.
  uint32_t first = 0;         // first source index
  std::vector<float> weights; // for first, first + 1, ...
};

float triangle(float x) {
  x = std::fabs(x);
  return x < 1.0f ? 1.0f - x : 0.0f;
}

float sinc(float x) {
  // The formula below would divide zero by zero here; its limit is 1.
  if (x == 0.0f)
    return 1.0f;
  const float px = std::numbers::pi_v<float> * x;
  return std::sin(px) / px;
}

// Between 1 and 2 the value is negative, so resampled sums can fall below 0 or rise above 255 near
// sharp edges.
float lanczos3(float x) {
  x = std::fabs(x);
  return x < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
}

// Weights for resampling `src` samples into `dst` samples. Sample centres sit at i + 0.5; the
// kernel is stretched by the shrink ratio so that every source sample contributes.
std::vector<Taps> make_taps(uint32_t src, uint32_t dst, ResizeFilter filter) {
  std::vector<Taps> taps(dst);
  // Neither size may be zero; both resize overloads refuse such requests before they get here.
  const double ratio = static_cast<double>(src) / dst;
  if (filter == ResizeFilter::Nearest) {
    for (uint32_t i = 0; i < dst; ++i) {
      // Shrinking 6 samples to 3 gives a ratio of 2 and takes samples 1, 3 and 5; enlarging 2 to 4
      // takes 0, 0, 1 and 1.
      const auto s = static_cast<uint32_t>(std::floor((i + 0.5) * ratio));
      taps[i].first = std::min(s, src - 1);
      taps[i].weights = {1.0f};
    }
    return taps;
  }
  const double radius = filter == ResizeFilter::Triangle ? 1.0 : 3.0;
  // Held at 1 or more: when enlarging, the kernel keeps its own width and interpolates. Shrinking
  // 8 to 2 gives 4, so a triangle reaches 4 source samples to each side.
  const double scale = std::max(1.0, ratio);
  const double support = radius * scale;
  float (*kernel)(float) = filter == ResizeFilter::Triangle ? triangle : lanczos3;
  for (uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) * ratio;
    // Rounded outwards so that no sample under the kernel is missed; those just beyond it get
    // weight 0. The range is then cut at the picture's edges.
    const auto left = static_cast<int64_t>(std::floor(centre - support));
    const auto right = static_cast<int64_t>(std::ceil(centre + support));
    const int64_t lo = std::max<int64_t>(left, 0);
    const int64_t hi = std::min<int64_t>(right, static_cast<int64_t>(src) - 1);
    Taps &t = taps[i];
    t.first = static_cast<uint32_t>(lo);
    double sum = 0.0;
    for (int64_t s = lo; s <= hi; ++s) {
      const float w = kernel(static_cast<float>((s + 0.5 - centre) / scale));
      t.weights.push_back(w);
      sum += w;
    }
    if (sum == 0.0) {
      // Nothing under the kernel (cannot happen for sane sizes): take the nearest sample.
      const auto s = static_cast<uint32_t>(std::clamp<double>(std::floor(centre), 0.0, src - 1.0));
      t.first = s;
      t.weights = {1.0f};
      continue;
    }
    // Weights that add up to 1 keep a flat area at its brightness, even where the edge cuts the
    // kernel. For 4 samples to 2 with Triangle, the first destination sample gets 0.75, 0.75, 0.25
    // and 0, a sum of 1.75, which becomes about 0.43, 0.43, 0.14 and 0.
    for (float &w : t.weights)
      w = static_cast<float>(w / sum);
  }
  return taps;
}

// The clamp is needed for the overshoot of Lanczos weights, which would otherwise wrap around.
// Rounding brings a flat 200 that summed to 199.99 back to 200.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// Separable resampling: rows first into a float buffer, then columns.
std::vector<uint8_t> resample(const PlaneView &src, uint32_t width, uint32_t height,
                              ResizeFilter filter) {
  const uint32_t c = src.channels;
  const auto htaps = make_taps(src.width, width, filter);
  const auto vtaps = make_taps(src.height, height, filter);

  // Already as wide as the result but still as high as the source. The values stay unrounded and
  // unclamped, so precision is lost only once, at the end.
  std::vector<float> rows(static_cast<size_t>(src.height) * width * c);
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t *in = src.data + static_cast<size_t>(y) * src.width * c;
    float *out = rows.data() + static_cast<size_t>(y) * width * c;
    for (uint32_t x = 0; x < width; ++x) {
      const Taps &t = htaps[x];
      for (uint32_t k = 0; k < c; ++k) {
        float acc = 0.0f;
        for (size_t j = 0; j < t.weights.size(); ++j)
          acc += t.weights[j] * in[(t.first + j) * c + k];
        out[static_cast<size_t>(x) * c + k] = acc;
      }
    }
  }

  std::vector<uint8_t> result(static_cast<size_t>(width) * height * c);
  const size_t row_len = static_cast<size_t>(width) * c;
  // The column pass adds whole weighted rows into this buffer, which reads memory in order instead
  // of jumping down each column. It is reused, so it must be cleared for each output row.
  std::vector<float> acc(row_len);
  for (uint32_t y = 0; y < height; ++y) {
    const Taps &t = vtaps[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t j = 0; j < t.weights.size(); ++j) {
      const float w = t.weights[j];
      const float *in = rows.data() + (t.first + j) * row_len;
      for (size_t i = 0; i < row_len; ++i)
        acc[i] += w * in[i];
    }
    uint8_t *out = result.data() + y * row_len;
    for (size_t i = 0; i < row_len; ++i)
      out[i] = to_byte(acc[i]);
  }
  return result;
}

// The pixel loops and copies rely on this match between sizes and byte count. The product is
// formed in size_t, since 32 bits could wrap for a large picture.
bool well_formed(const RgbImage &image) {
  return !image.empty() &&
         image.pixels.size() == static_cast<size_t>(image.width) * image.height * 3;
}
bool well_formed(const GrayImage &image) {
  return !image.empty() && image.pixels.size() == static_cast<size_t>(image.width) * image.height;
}

// threshold_channel's cut: bytes above it become white.
constexpr uint8_t kChannelThreshold = 64;
// black_and_white: a pixel whose three channels add up to at least this (a mean above 128) turns
// white.
constexpr unsigned kWhiteSum = 387;

} // namespace

namespace {

// The luminance of one pixel. Weights in ten-thousandths; the sum is 10000, so white stays 255.
uint8_t luma_of(const uint8_t *p) {
  // The 5000 is half the divisor and rounds to nearest: a pixel (4, 0, 0) gives 8504 + 5000 =
  // 13504, hence 1 instead of 0.
  return static_cast<uint8_t>((2126u * p[0] + 7152u * p[1] + 722u * p[2] + 5000u) / 10000u);
}

// Strictly above: 64 gives 0 and 65 gives 255.
uint8_t thresholded(uint8_t b) { return b > kChannelThreshold ? 255 : 0; }

} // namespace

GrayImage to_luma(const RgbImage &image) {
  if (!well_formed(image))
    return {};
  GrayImage out(image.width, image.height);
  const uint8_t *p = image.pixels.data();
  for (auto &g : out.pixels) {
    g = luma_of(p);
    p += 3;
  }
  return out;
}

namespace {

// The picture turned as `place` says: it gives the place (column, row) in the turned picture of
// the source pixel (x, y) of a w × h picture. A quarter turn swaps the sides.
template <class Place> RgbImage turned(const RgbImage &image, bool swaps_sides, Place place) {
  const uint32_t w = image.width, h = image.height;
  RgbImage out = swaps_sides ? RgbImage(h, w) : RgbImage(w, h);
  // A picture whose byte count does not fit its size comes back black in the turned size, not
  // empty.
  if (!well_formed(image))
    return out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const auto [to_x, to_y] = place(x, y, w, h);
      std::memcpy(out.pixel(to_x, to_y), image.pixel(x, y), 3);
    }
  return out;
}

} // namespace

RgbImage rotate90(const RgbImage &image) {
  // The top row becomes the right column: in a 3 × 2 picture (0, 0) goes to (1, 0) and (2, 1) to
  // (0, 2).
  return turned(image, true, [](uint32_t x, uint32_t y, uint32_t, uint32_t h) {
    return std::pair{h - 1 - y, x};
  });
}

RgbImage rotate180(const RgbImage &image) {
  return turned(image, false, [](uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return std::pair{w - 1 - x, h - 1 - y};
  });
}

RgbImage rotate270(const RgbImage &image) {
  // The right column becomes the top row: in a 3 × 2 picture (2, 0) goes to (0, 0) and (0, 0) to
  // (0, 2).
  return turned(image, true, [](uint32_t x, uint32_t y, uint32_t w, uint32_t) {
    return std::pair{y, w - 1 - x};
  });
}

RgbImage resize(const RgbImage &image, uint32_t width, uint32_t height, ResizeFilter filter) {
  if (!well_formed(image) || width == 0 || height == 0)
    return {};
  return RgbImage(
      width, height,
      resample({image.width, image.height, 3, image.pixels.data()}, width, height, filter));
}

GrayImage resize(const GrayImage &image, uint32_t width, uint32_t height, ResizeFilter filter) {
  if (!well_formed(image) || width == 0 || height == 0)
    return {};
  GrayImage out;
  out.width = width;
  out.height = height;
  out.pixels = resample({image.width, image.height, 1, image.pixels.data()}, width, height, filter);
  return out;
}

namespace {

// The part of a picture of `channels` bytes a pixel, clipped to it.
template <class Image>
Image crop_pixels(const Image &image, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                  size_t channels) {
  if (!well_formed(image) || x >= image.width || y >= image.height)
    return {};
  // Subtracting cannot wrap, because x is already known to be below the picture's width, whereas x
  // + width could. In a picture 100 wide, x = 90 and width = 50 leave 10 columns.
  const uint32_t w = std::min(width, image.width - x);
  const uint32_t h = std::min(height, image.height - y);
  if (w == 0 || h == 0)
    return {};
  Image out(w, h);
  for (uint32_t row = 0; row < h; ++row)
    std::memcpy(out.pixels.data() + static_cast<size_t>(row) * w * channels,
                image.pixels.data() + (static_cast<size_t>(y + row) * image.width + x) * channels,
                w * channels);
  return out;
}

} // namespace

RgbImage crop(const RgbImage &image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  return crop_pixels(image, x, y, width, height, 3);
}

void paste(RgbImage &dst, const RgbImage &src, int64_t x, int64_t y) {
  if (!well_formed(dst) || !well_formed(src))
    return;
  // Signed 64-bit arithmetic lets the corner lie left of or above dst. A source 10 wide at x = -3
  // covers columns 0 to 6 and is read from its own column 3, which is x0 - x.
  const int64_t x0 = std::max<int64_t>(x, 0);
  const int64_t y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + src.width, dst.width);
  const int64_t y1 = std::min<int64_t>(y + src.height, dst.height);
  if (x0 >= x1 || y0 >= y1)
    return;
  const auto len = static_cast<size_t>(x1 - x0) * 3;
  for (int64_t row = y0; row < y1; ++row)
    std::memcpy(dst.pixel(static_cast<uint32_t>(x0), static_cast<uint32_t>(row)),
                src.pixel(static_cast<uint32_t>(x0 - x), static_cast<uint32_t>(row - y)), len);
}

GrayImage crop(const GrayImage &image, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  return crop_pixels(image, x, y, width, height, 1);
}

GrayImage extract_channel(const RgbImage &image, uint32_t channel) {
  const size_t count = static_cast<size_t>(image.width) * image.height;
  if (image.empty() || channel > 2 || image.pixels.size() != count * 3)
    return {};
  GrayImage out(image.width, image.height);
  for (size_t i = 0; i < count; ++i)
    out.pixels[i] = image.pixels[i * 3 + channel];
  return out;
}

GrayImage threshold_channel(const GrayImage &channel) {
  GrayImage out = channel;
  for (auto &b : out.pixels)
    b = thresholded(b);
  return out;
}

namespace {

// Where the source pixel (x, y) of a w × h picture lands, as an index into the bytes of that
// picture turned clockwise by `Quarters` quarter turns (row by row, `turned_width` wide).
template <uint32_t Quarters>
size_t turned_index(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t turned_width) {
  // These places must agree with rotate90, rotate180 and rotate270. For a 3 × 2 picture turned
  // once, turned_width is 2 and (2, 1) lands at 2 · 2 + 0 = 4: row 2, column 0.
  if constexpr (Quarters == 0)
    return static_cast<size_t>(y) * turned_width + x;
  else if constexpr (Quarters == 1)
    return static_cast<size_t>(x) * turned_width + (h - 1 - y);
  else if constexpr (Quarters == 2)
    return static_cast<size_t>(h - 1 - y) * turned_width + (w - 1 - x);
  else
    return static_cast<size_t>(w - 1 - x) * turned_width + y;
}

// One byte per pixel, `value` of each pixel of the rows [first_row, end_row), at its place in the
// turned picture. Unturned and half-turned pictures are written row by row; for a quarter turn
// the source is walked in square tiles so that the scattered writes stay in the cache.
template <uint32_t Quarters, class Value>
void fill_turned(GrayImage &out, const RgbImage &image, uint32_t first_row, uint32_t end_row,
                 Value value) {
  constexpr uint32_t kTile = 64;
  const uint32_t w = image.width, h = image.height;
  // A band starting at or beyond the last row is empty once turned_plane has clipped its end.
  if (first_row >= end_row)
    return;
  uint8_t *dst = out.pixels.data();
  if constexpr (Quarters % 2 == 0) {
    const size_t count = out.pixels.size();
    const size_t end = static_cast<size_t>(end_row) * w;
    const uint8_t *p = image.pixel(0, first_row);
    // A half turn simply reverses the pixel order: of 6 pixels, number 2 goes to 6 - 1 - 2 = 3.
    for (size_t i = static_cast<size_t>(first_row) * w; i < end; ++i, p += 3)
      dst[Quarters == 0 ? i : count - 1 - i] = value(p);
    return;
  }
  // Each source pixel has its own destination byte, so bands with separate rows never write the
  // same byte and may run together.
  for (uint32_t tile_y = first_row; tile_y < end_row; tile_y += kTile)
    for (uint32_t tile_x = 0; tile_x < w; tile_x += kTile) {
      // Tiles at the right and bottom are cut short: a width of 150 is walked as 64, 64 and 22.
      const uint32_t end_y = std::min(end_row, tile_y + kTile), end_x = std::min(w, tile_x + kTile);
      for (uint32_t y = tile_y; y < end_y; ++y) {
        const uint8_t *p = image.pixel(tile_x, y);
        for (uint32_t x = tile_x; x < end_x; ++x, p += 3)
          dst[turned_index<Quarters>(x, y, w, h, out.width)] = value(p);
      }
    }
}

template <class Value>
void fill_turned(GrayImage &out, const RgbImage &image, uint32_t quarters, uint32_t first_row,
                 uint32_t end_row, Value value) {
  // Turns the run-time count into a template argument once per band, which keeps this choice out
  // of the pixel loops. The default stands for 3, as turned_plane refuses larger counts.
  switch (quarters) {
  case 0:
    return fill_turned<0>(out, image, first_row, end_row, value);
  case 1:
    return fill_turned<1>(out, image, first_row, end_row, value);
  case 2:
    return fill_turned<2>(out, image, first_row, end_row, value);
  default:
    return fill_turned<3>(out, image, first_row, end_row, value);
  }
}

void fill_turned_plane(GrayImage &out, const RgbImage &image, PlaneOf plane, uint32_t quarters,
                       uint32_t first_row, uint32_t end_row) {
  const uint32_t c = plane.channel;
  switch (plane.kind) {
  case PlaneOf::Kind::Luma:
    fill_turned(out, image, quarters, first_row, end_row,
                [](const uint8_t *p) { return luma_of(p); });
    break;
  case PlaneOf::Kind::Channel:
    fill_turned(out, image, quarters, first_row, end_row, [c](const uint8_t *p) { return p[c]; });
    break;
  case PlaneOf::Kind::ThresholdedChannel:
    fill_turned(out, image, quarters, first_row, end_row,
                [c](const uint8_t *p) { return thresholded(p[c]); });
    break;
  }
}

} // namespace

GrayImage turned_plane(const RgbImage &image, PlaneOf plane, uint32_t quarters,
                       const RowBands &bands) {
  // The channel is checked for every kind, so even a Luma request with channel 3 gives an empty
  // picture.
  if (!well_formed(image) || quarters > 3 || plane.channel > 2)
    return {};
  const bool swaps_sides = quarters % 2 == 1;
  GrayImage out(swaps_sides ? image.height : image.width, swaps_sides ? image.width : image.height);
  // Clipping the end lets a caller use bands of a fixed size: with 100 rows, the band [64, 128)
  // fills [64, 100). The function refers to locals of this call, so `bands` must not return before
  // all its fills have finished.
  const auto fill = [&](uint32_t first_row, uint32_t end_row) {
    fill_turned_plane(out, image, plane, quarters, first_row, std::min(end_row, image.height));
  };
  if (bands)
    bands(image.height, fill);
  else
    fill(0, image.height);
  return out;
}

RgbImage black_and_white(const RgbImage &image) {
  RgbImage out(image.width, image.height);
  const size_t count = static_cast<size_t>(image.width) * image.height;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *p = image.pixels.data() + i * 3;
    // The sum can reach 765, too much for a byte. (128, 128, 130) adds up to 386 and turns black;
    // (129, 129, 129) gives 387 and turns white.
    const unsigned sum = unsigned{p[0]} + p[1] + p[2];
    const uint8_t v = sum >= kWhiteSum ? 255 : 0;
    uint8_t *q = out.pixels.data() + i * 3;
    q[0] = q[1] = q[2] = v;
  }
  return out;
}

GrayImage invert(const GrayImage &image) {
  GrayImage out = image;
  for (auto &b : out.pixels)
    b = static_cast<uint8_t>(255 - b);
  return out;
}

GrayImage reduce_three_to_one(const GrayImage &image) {
  if (!well_formed(image))
    return {};
  // Up to two columns on the right and two rows at the bottom are left out: 10 × 8 becomes 3 × 2.
  // A side shorter than 3 becomes 0, which makes the result empty.
  const uint32_t w = image.width / 3, h = image.height / 3;
  GrayImage out(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      unsigned sum = 0;
      for (uint32_t dy = 0; dy < 3; ++dy) {
        const uint8_t *row = image.pixels.data() + static_cast<size_t>(y * 3 + dy) * image.width;
        sum += row[x * 3] + row[x * 3 + 1] + row[x * 3 + 2];
      }
      // Adding 4 before dividing by 9 rounds to nearest: a sum of 13 gives 1 and 14 gives 2. Nine
      // white pixels give 2299 / 9 = 255, so the byte cannot overflow.
      out.pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((sum + 4) / 9);
    }
  }
  return out;
}

} // namespace velunor::scan
