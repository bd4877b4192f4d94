// Placeholder until per-box decoding lands.
#include "scan/barcode_decoder.h"

namespace velunor::scan {
// Returns this error for every image, so callers must handle a failed result; decode_crop hands
// its box back as it came.
ScanResult<std::vector<BarcodeResult>> BarcodeDecoder::decode_yolo(const RgbImage &) const {
  return unexpected(ScanError::decode("YOLO detector not initialized. Use .with_yolo(path) first."));
}
BarcodeResult BarcodeDecoder::decode_crop(const RgbImage &, BarcodeResult box) const { return box; }
} // namespace velunor::scan
