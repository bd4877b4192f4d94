#pragma once
// The pictures that the reads of one plain-road scan read: one byte per pixel (the grey picture, a
// channel, a thresholded channel) of the picture or of its enlarged copy, each turned as a read
// needs it. Each is made once, when the first of its reads starts, straight from the colour
// picture (turned_plane), shared by its reads, and dropped after the last of them, so that only
// the pictures of the reads under way take memory. Safe to use from several threads at once: a
// read that needs a picture another read is making waits for it. A picture is made in bands of
// rows by the threads of the pool that are free, the reads waiting for it among them; the thread
// making it takes no other work meanwhile and can finish it alone, so that wait cannot hold up
// the making.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <tbb/collaborative_call_once.h>

#include "scan/core/image_ops.h"
#include "scan/core/rgb_image.h"

namespace velunor::scan {

class PlainPictures {
public:
  struct Key {
    bool enlarged = false; // of the enlarged copy
    uint32_t quarters = 0; // clockwise quarter turns
    PlaneOf plane;
    friend bool operator==(const Key &, const Key &) = default;
  };
  struct Plane {
    GrayImage grey;
    bool one_value = false; // every pixel holds the same byte
  };
  using Enlarge = std::function<RgbImage(const RgbImage &)>;

  // `enlarge` makes the enlarged copy, once, when a read of it first needs it.
  PlainPictures(const RgbImage &image, Enlarge enlarge);
  PlainPictures(const PlainPictures &) = delete;
  PlainPictures &operator=(const PlainPictures &) = delete;

  // Counts one more read of the picture `key`; gives the picture's number. Before any `get`.
  size_t add_read(const Key &key);
  // Picture number `id`, made now unless it is at hand. Throws what making it throws (no memory).
  std::shared_ptr<const Plane> get(size_t id);
  // One read of picture `id` is over, whether it got the picture or not: after the last one the
  // picture is dropped.
  void read_done(size_t id);
  // A read of picture `id` that was over runs again: one more read under way until its next
  // read_done (the picture is made anew should it have been dropped meanwhile).
  void read_again(size_t id);

  // Whether every pixel of the picture (or of its enlarged copy) has three equal channels.
  bool grey(bool enlarged);
  // Whether a turn of `key`'s picture made so far holds one value: every turn of it then does.
  bool known_one_value(const Key &key) const;

private:
  // One picture, made once by the first read that needs it.
  struct PlaneOnce {
    tbb::collaborative_once_flag once;  // a read waiting for the picture helps fill it
    std::shared_ptr<const Plane> plane; // once made
  };
  struct Entry {
    Key key;
    long reads = 0;                   // reads not yet over
    std::shared_ptr<PlaneOnce> plane; // while reads of it are under way
  };
  // The colour picture the one-byte pictures are made from: the picture itself or its enlarged
  // copy, and whether its three channels are equal.
  struct ColourPicture {
    std::once_flag once;
    std::optional<RgbImage> image; // the enlarged copy, once made
    std::once_flag grey_once;
    bool grey = false;
  };

  const RgbImage &colour_picture(bool enlarged);
  static size_t kind_index(const Key &key);

  // Of each picture and byte of a pixel (kind_index), whether a turn of it holds one value.
  static constexpr size_t kKinds = 2 * 7;
  std::array<std::atomic<bool>, kKinds> one_value_{};

  const RgbImage &image_;
  const Enlarge enlarge_;
  ColourPicture original_, enlarged_;
  std::mutex mutex_; // guards entries_' counts and `plane`
  std::vector<Entry> entries_;
};

} // namespace velunor::scan
