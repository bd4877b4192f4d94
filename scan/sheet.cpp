// Placeholder until sheet decoding lands.
#include "scan/barcode_decoder.h"

namespace velunor::scan {
std::vector<BarcodeResult> BarcodeDecoder::decode_sheet(const RgbImage &image,
                                                        std::optional<bool>) const {
  return decode_with_positions(image);
}
} // namespace velunor::scan
