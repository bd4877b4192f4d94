// Placeholder until the sheet identifier search lands.
#include "scan/barcode_decoder.h"

namespace velunor::scan {
std::pair<std::vector<std::string>, bool> BarcodeDecoder::decode_header(const RgbImage &) const {
  return {{}, false};
}
} // namespace velunor::scan
