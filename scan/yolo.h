#pragma once
// The barcode-localisation model (an RT-DETR network run by ONNX Runtime).

#include <filesystem>
#include <memory>
#include <vector>

#include "scan/barcode_decoder.h"

namespace velunor::scan {

class YoloDetector {
public:
  ~YoloDetector();
  // Boxes found in the picture (text empty, position set), or an error. Needs exclusive use.
  ScanResult<std::vector<BarcodeResult>> detect(const RgbImage &image);
};

ScanResult<std::unique_ptr<YoloDetector>> load_detector(std::filesystem::path model_path);

} // namespace velunor::scan
