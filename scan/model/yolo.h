#pragma once
// The barcode-localisation model: an RT-DETR network run by ONNX Runtime that finds the boxes of
// the barcodes in a picture without reading them.
//
// Model contract: the first input takes float [1, 3, 480, 480] (planes R, G, B); the scores
// output "logits" (else "output_0") is float [batch, query, class], the boxes output
// "pred_boxes" (else "output_1") is float [batch, query, 4] with centre x, centre y, width and
// height as fractions of the input. Further outputs are ignored.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scan/core/barcode_result.h"
#include "scan/core/rgb_image.h"
#include "scan/core/scan_error.h"

namespace velunor::scan {

class YoloDetector {
public:
  struct Impl;
  explicit YoloDetector(std::unique_ptr<Impl> impl);
  ~YoloDetector();
  YoloDetector(const YoloDetector &) = delete;
  YoloDetector &operator=(const YoloDetector &) = delete;

  // Boxes found in the picture (text empty, position set), in query order after overlap
  // suppression; possibly none. Needs exclusive use of the detector.
  ScanResult<std::vector<BarcodeResult>> detect(const RgbImage &image);
  // Name of the model's first input, the key of the input tensor.
  const std::string &input_name() const;

private:
  std::unique_ptr<Impl> impl_;
};

// The largest model file that is loaded; the file is read into memory whole. An ONNX file that
// keeps its weights inside stays below 2 GiB, and the detector's models take a few hundred MB.
inline constexpr std::size_t kMaxModelBytes = std::size_t{1} << 30;

// Creates the inference session on the model file. Errors (kind Decode):
// "Failed to create ORT session builder: {}" (also when the runtime library cannot be loaded)
// and "Failed to load model: {}" (also when the path is not a regular file: a FIFO, a folder,
// or when the file is larger than kMaxModelBytes).
ScanResult<std::unique_ptr<YoloDetector>> load_detector(std::filesystem::path model_path);

} // namespace velunor::scan
