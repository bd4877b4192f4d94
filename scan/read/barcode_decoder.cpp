/*
 * Builds up a BarcodeDecoder in steps: a builder takes the decoder by value, sets one field and
 * hands it back, while a failed model step returns its error and lets the decoder go.
 */
#include "scan/read/barcode_decoder.h"

#include "scan/model/model_provider.h"
#include "scan/model/yolo.h"

namespace velunor::scan {

DetectorSlot::DetectorSlot(std::unique_ptr<YoloDetector> d) : detector(std::move(d)) {}
// Defined here, where yolo.h is included, because the unique_ptr can delete a YoloDetector only
// when its type is complete.
DetectorSlot::~DetectorSlot() = default;

BarcodeDecoder::BarcodeDecoder() = default;
BarcodeDecoder::~BarcodeDecoder() = default;
BarcodeDecoder::BarcodeDecoder(BarcodeDecoder &&) noexcept = default;
BarcodeDecoder &BarcodeDecoder::operator=(BarcodeDecoder &&) noexcept = default;

BarcodeDecoder with_save_failed(BarcodeDecoder decoder,
                                std::optional<std::filesystem::path> folder) {
  decoder.save_failed = std::move(folder);
  return decoder;
}

namespace fs = std::filesystem;

ScanResult<BarcodeDecoder> with_yolo(BarcodeDecoder decoder, fs::path model_path) {
  auto detector = load_detector(std::move(model_path));
  if (!detector)
    return unexpected(std::move(detector).error()); // the decoder goes with this scope
  // A fresh slot brings its own mutex and an unset poisoned mark, and replaces a slot attached
  // earlier.
  decoder.detector = std::make_unique<DetectorSlot>(std::move(*detector));
  return decoder;
}

ScanResult<BarcodeDecoder> with_default_yolo(BarcodeDecoder decoder) {
  const fs::path model_path = default_model_path();
  if (auto present = ensure_model(model_path); !present)
    return unexpected(present.error());
  return with_yolo(std::move(decoder), model_path);
}

} // namespace velunor::scan
