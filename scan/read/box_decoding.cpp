// Per-box decoding: the detector's boxes of one picture, each cut out with a margin and read on
// its own, in parallel, while the detector lock is held; then one result per code and place.

#include "scan/read/box_decoding.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "common/logging.h"
#include "common/printable.h"
#include "common/thread_handoff.h"
#include "scan/check/symbol_quad.h"
#include "scan/core/image_ops.h"
#include "scan/model/yolo.h"
#include "scan/read/box_geometry.h"
#include "scan/read/crop_saving.h"

namespace velunor::scan {

namespace {

constexpr const char *kNoDetector = "YOLO detector not initialized. Use .with_yolo(path) first.";
constexpr const char *kPoisoned =
    "Failed to lock YOLO detector: poisoned lock: another task failed inside";

// Rethrows the stored exception to get its type back, so `failure` must not be null. Something
// thrown that is no std::exception gets a fixed text.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// Corners run from the top left through top right and bottom right to bottom left: x 10, y 20,
// width 30, height 40 gives (10,20), (40,20), (40,60), (10,60).
SymbolQuad quad_of(const PixelBox &box) {
  const auto x0 = static_cast<float>(box.x), y0 = static_cast<float>(box.y);
  const float x1 = x0 + static_cast<float>(box.width), y1 = y0 + static_cast<float>(box.height);
  return {PointF{x0, y0}, PointF{x1, y0}, PointF{x1, y1}, PointF{x0, y1}};
}

// Widened before multiplying, since 70000 × 70000 is 4,900,000,000 and would wrap in 32 bits.
uint64_t area_of(const PixelBox &box) { return uint64_t{box.width} * box.height; }

} // namespace

std::vector<BarcodeResult> one_per_code_and_place(std::vector<BarcodeResult> results) {
  std::vector<BarcodeResult> out;
  for (BarcodeResult &result : results) {
    // Both positions are checked before they are dereferenced, and the area comparison below
    // relies on that too. An empty text matches nothing, so unread boxes are never merged.
    const auto same = std::find_if(out.begin(), out.end(), [&](const BarcodeResult &kept) {
      return !result.text.empty() && kept.text == result.text && kept.position && result.position &&
             same_place(quad_of(*kept.position), quad_of(*result.position));
    });
    // With areas 900, 400 and 400 for one code, the second replaces the first in its slot and the
    // third is dropped, as a tie keeps the earlier box. Later boxes are compared with the
    // replacement.
    if (same == out.end())
      out.push_back(std::move(result));
    else if (area_of(*result.position) < area_of(*same->position))
      *same = std::move(result);
  }
  return out;
}

ScanResult<std::vector<BarcodeResult>> decode_boxes_locked(DetectorSlot &slot,
                                                           const RgbImage &image,
                                                           const DetectStep &detect,
                                                           const BoxStep &decode_box) {
  // A unique_lock, because the lock is released before the normal return and may have to be taken
  // again after a failure. The early returns release it through its destructor.
  std::unique_lock lock(slot.mutex);
  if (slot.poisoned)
    return unexpected(ScanError::decode(kPoisoned));
  std::exception_ptr failure;
  try {
    // An error returned by `detect` passes through without poisoning the slot; only an exception
    // does that.
    auto boxes = detect(image);
    if (!boxes)
      return unexpected(std::move(boxes).error());
    log::logger(log::kDecoder).info("🔍 decode_yolo: {} YOLO detections to decode", boxes->size());
    // Sized before the loop so that each task writes its own elements: no two tasks share an
    // index, and the order does not depend on scheduling.
    std::vector<BarcodeResult> results(boxes->size());
    const HandOff to_pool, from_pool;
    to_pool.give();
    // The body is copied into oneTBB's tasks (the range form), so that reading its captures is
    // part of oneTBB's hand-off of the task.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, boxes->size()),
                      [&](const tbb::blocked_range<size_t> &range) {
                        to_pool.take();
                        for (size_t i = range.begin(); i != range.end(); ++i)
                          results[i] = decode_box((*boxes)[i]);
                        from_pool.give();
                      });
    // parallel_for returns normally only after every range has run, so this take comes after all
    // the gives.
    from_pool.take();
    lock.unlock(); // the last box is done
    if (results.empty())
      return unexpected(ScanError::no_barcodes());
    return results;
  } catch (...) {
    // oneTBB rethrows a worker's exception in the calling thread, so a failing box ends up here as
    // well; the results of the other boxes are discarded.
    failure = std::current_exception();
  }
  // A failure left the work while the lock was held: mark it for the life of the decoder.
  if (!lock.owns_lock())
    lock.lock();
  // Set while holding the mutex, as the check at the top reads it under the same mutex.
  slot.poisoned = true;
  lock.unlock();
  return unexpected(
      ScanError::decode(fmt::format("Box decoding failed: {}", failure_text(failure))));
}

ScanResult<std::vector<BarcodeResult>> BarcodeDecoder::decode_yolo(const RgbImage &image) const {
  if (!detector || !detector->detector)
    return unexpected(ScanError::decode(kNoDetector));
  YoloDetector &model = *detector->detector;
  // The box step runs on pool threads while this thread holds the slot's mutex. Nothing called
  // from it may lock the slot again, since std::mutex is not recursive and the call would wait
  // forever.
  auto results = decode_boxes_locked(
      *detector, image, [&](const RgbImage &picture) { return model.detect(picture); },
      [&](BarcodeResult box) { return decode_crop(image, std::move(box)); });
  if (!results)
    return results;
  return one_per_code_and_place(std::move(*results));
}

// Tries the cut-out as it is, then in black and white. The position stays the detector's box,
// without the margin, and a box that cannot be read comes back with its text untouched.
BarcodeResult BarcodeDecoder::decode_crop(const RgbImage &image, BarcodeResult box) const {
  if (!box.position)
    return box;
  auto &log = log::logger(log::kDecoder);
  const PixelBox &at = *box.position;
  const PixelBox rect = cutout_rect(at, image.width, image.height);
  const RgbImage cut = crop(image, rect.x, rect.y, rect.width, rect.height);

  // A box starting beyond the picture leaves nothing to read: x 120 in a picture 100 wide gives a
  // cut-out starting at 100 with width 0.
  if (!cut.empty()) {
    if (auto text = decode_image(cut)) {
      log.info("✅ crop x={} y={}: decoded \"{}\"", at.x, at.y, printable_code(*text));
      box.text = std::move(*text);
      return box;
    }
    if (auto text = decode_image(black_and_white(cut))) {
      log.info("✅ crop x={} y={}: decoded (binarized) \"{}\"", at.x, at.y, printable_code(*text));
      box.text = std::move(*text);
      return box;
    }
  }
  log.info("❌ crop x={} y={}: no barcode decoded", at.x, at.y);
  if (save_failed)
    save_failed_crop(*save_failed, cut, at.x, at.y);
  return box;
}

} // namespace velunor::scan
