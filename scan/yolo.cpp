/*
 * Answers both loading and detection with a decode error, so load_detector hands out no detector
 * and callers must handle failure.
 */
#include "scan/yolo.h"

namespace velunor::scan {

YoloDetector::~YoloDetector() = default;

ScanResult<std::vector<BarcodeResult>> YoloDetector::detect(const RgbImage &) {
  return unexpected(ScanError::decode("detector not available"));
}

ScanResult<std::unique_ptr<YoloDetector>> load_detector(std::filesystem::path) {
  return unexpected(ScanError::decode("detector not available"));
}

} // namespace velunor::scan
