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

// One result per code and place: of the boxes that read the same text at the same place
// (same_place of scan/check/symbol_quad.h: one box holds the other's centre, or they overlap by
// more than a quarter of the smaller), one result stays, where the first of them was, with the
// smallest of their boxes: each box that reads a code holds all of it, so the smallest lies closest
// around it. Boxes that read nothing, and equal texts at different places, all stay.
std::vector<BarcodeResult> one_per_code_and_place(std::vector<BarcodeResult> results);

} // namespace velunor::scan
