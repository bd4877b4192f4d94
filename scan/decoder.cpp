// Placeholder until the plain road lands.
#include "scan/barcode_decoder.h"

namespace velunor::scan {
ScanResult<std::string> BarcodeDecoder::decode_image(const RgbImage &) const {
  return unexpected(ScanError::no_barcodes());
}
} // namespace velunor::scan
