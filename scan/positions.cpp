// Placeholder until multi-barcode decoding lands.
#include "scan/barcode_decoder.h"

namespace velunor::scan {
std::vector<BarcodeResult> BarcodeDecoder::decode_with_positions(const RgbImage &) const {
  return {};
}
} // namespace velunor::scan
