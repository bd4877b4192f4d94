#include "scan/read/plain_pictures.h"

#include <algorithm>
#include <cstring>

#include "common/thread_handoff.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace velunor::scan {
namespace {

// Every byte equals the one after it.
bool one_value(const GrayImage &grey) {
  const size_t n = grey.pixels.size();
  return n < 2 || std::memcmp(grey.pixels.data(), grey.pixels.data() + 1, n - 1) == 0;
}

// A picture being made is filled in bands of rows of about kPixelsPerBand pixels (at least
// kRowsPerBand rows) by whichever threads of the pool are free, the others going on with their
// reads; a picture of up to a megapixel (a cut-out, a camera frame's copy) is one band, filled by
// the thread that makes it in a few milliseconds, with no hand-over between threads.
constexpr uint32_t kRowsPerBand = 64;
constexpr uint64_t kPixelsPerBand = uint64_t{1} << 20;

uint32_t rows_per_band(uint32_t width) {
  const uint64_t rows = kPixelsPerBand / std::max<uint32_t>(width, 1);
  return static_cast<uint32_t>(std::max<uint64_t>(rows, kRowsPerBand));
}

// Called within tbb::collaborative_call_once, which isolates it: while the bands are filled, the
// thread making the picture takes no other work of the pool (a read that would wait for this very
// picture), and the reads waiting for the picture take bands. An isolation of its own here would
// keep those waiting reads out of its bands. oneTBB hands the bands to its threads inside its
// scheduler, which the thread checker cannot see into: the hand-off there and back is declared.
void fill_on_pool(uint32_t rows, uint32_t band_rows, const RowFill &fill) {
  const HandOff to_pool, from_pool;
  to_pool.give();
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, rows, band_rows),
                    [&](const tbb::blocked_range<uint32_t> &band) {
                      to_pool.take();
                      fill(band.begin(), band.end());
                      from_pool.give();
                    });
  from_pool.take();
}

bool three_equal_channels(const RgbImage &image) {
  for (size_t i = 0; i + 2 < image.pixels.size(); i += 3)
    if (image.pixels[i] != image.pixels[i + 1] || image.pixels[i] != image.pixels[i + 2])
      return false;
  return true;
}

} // namespace

PlainPictures::PlainPictures(const RgbImage &image, Enlarge enlarge)
    : image_(image), enlarge_(std::move(enlarge)) {}

size_t PlainPictures::add_read(const Key &key) {
  const std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.key == key; });
  if (it != entries_.end()) {
    ++it->reads;
    return static_cast<size_t>(it - entries_.begin());
  }
  entries_.push_back({key, 1, nullptr});
  return entries_.size() - 1;
}

const RgbImage &PlainPictures::colour_picture(bool enlarged) {
  if (!enlarged)
    return image_;
  std::call_once(enlarged_.once, [&] { enlarged_.image = enlarge_(image_); });
  return *enlarged_.image;
}

std::shared_ptr<const PlainPictures::Plane> PlainPictures::get(size_t id) {
  std::shared_ptr<PlaneOnce> made_once;
  Key key;
  {
    const std::lock_guard lock(mutex_);
    Entry &entry = entries_.at(id);
    if (!entry.plane)
      entry.plane = std::make_shared<PlaneOnce>();
    made_once = entry.plane;
    key = entry.key;
  }
  tbb::collaborative_call_once(made_once->once, [&] {
    auto plane = std::make_shared<Plane>();
    const RgbImage &from = colour_picture(key.enlarged);
    const uint32_t band_rows = rows_per_band(from.width);
    plane->grey =
        turned_plane(from, key.plane, key.quarters, [&](uint32_t rows, const RowFill &fill) {
          fill_on_pool(rows, band_rows, fill);
        });
    plane->one_value = one_value(plane->grey);
    if (plane->one_value)
      one_value_[kind_index(key)] = true;
    made_once->plane = std::move(plane);
  });
  return made_once->plane;
}

void PlainPictures::read_done(size_t id) {
  const std::lock_guard lock(mutex_);
  Entry &entry = entries_.at(id);
  if (--entry.reads <= 0)
    entry.plane.reset();
}

void PlainPictures::read_again(size_t id) {
  const std::lock_guard lock(mutex_);
  ++entries_.at(id).reads;
}

size_t PlainPictures::kind_index(const Key &key) {
  const size_t of_pixel = key.plane.kind == PlaneOf::Kind::Luma      ? 0
                          : key.plane.kind == PlaneOf::Kind::Channel ? 1 + key.plane.channel
                                                                     : 4 + key.plane.channel;
  return (key.enlarged ? 7 : 0) + std::min<size_t>(of_pixel, 6);
}

bool PlainPictures::known_one_value(const Key &key) const { return one_value_[kind_index(key)]; }

bool PlainPictures::grey(bool enlarged) {
  ColourPicture &of = enlarged ? enlarged_ : original_;
  const RgbImage &image = colour_picture(enlarged);
  std::call_once(of.grey_once, [&] { of.grey = three_equal_channels(image); });
  return of.grey;
}

} // namespace velunor::scan
