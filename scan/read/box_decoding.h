#pragma once
// Per-box decoding under the detector lock, with the detection and the per-box step handed in,
// so that tests can make either of them fail. BarcodeDecoder::decode_yolo runs it with the
// decoder's detector and decode_crop.

#include <functional>
#include <vector>

#include "scan/read/barcode_decoder.h"

namespace velunor::scan {

using DetectStep = std::function<ScanResult<std::vector<BarcodeResult>>(const RgbImage &)>;
using BoxStep = std::function<BarcodeResult(BarcodeResult)>;

// Takes the slot's lock (waiting for it), detects, decodes every box on the shared worker pool
// (result i belongs to box i) and lets the lock go only after the last box. A poisoned lock
// gives the Decode error "Failed to lock YOLO detector: poisoned lock: another task failed
// inside". An exception from `detect` or from any box poisons the lock for good and comes back
// as a Decode error; it never leaves this function. No box: NoBarcodes.
ScanResult<std::vector<BarcodeResult>> decode_boxes_locked(DetectorSlot &slot,
                                                           const RgbImage &image,
                                                           const DetectStep &detect,
                                                           const BoxStep &decode_box);

// The black-and-white copy read when a cut-out gives nothing: a pixel whose r + g + b is 387 or
// more becomes white, any other black.
RgbImage black_and_white(const RgbImage &image);

} // namespace velunor::scan
