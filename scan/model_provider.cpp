// Placeholder until model provisioning lands.
#include "common/home.h"
#include "scan/barcode_decoder.h"
#include "scan/yolo.h"

namespace velunor::scan {
// Only joins names onto home_dir(): it does not check that the file exists or create the
// directories, so a caller must be ready for a path that leads to no file.
std::filesystem::path default_model_path() {
  return home_dir() / ".velunor" / "models" / "barcode_detector.onnx";
}
ScanResult<BarcodeDecoder> with_yolo(BarcodeDecoder, std::filesystem::path model_path) {
  auto detector = load_detector(std::move(model_path));
  if (!detector)
    return unexpected(detector.error());
  return unexpected(ScanError::decode("not available"));
}
ScanResult<BarcodeDecoder> with_default_yolo(BarcodeDecoder decoder) {
  return with_yolo(std::move(decoder), default_model_path());
}
} // namespace velunor::scan
