#include "scan/read/barcode_decoder.h"

#include "scan/model/yolo.h"

namespace velunor::scan {

ReaderHints build_hints(std::optional<BarcodeFormat> format_hint) {
  ReaderHints hints;
  if (format_hint)
    hints.possible_formats = {*format_hint};
  else
    hints.possible_formats = {BarcodeFormat::Ean13, BarcodeFormat::DataMatrix};
  hints.try_harder = true;
  hints.also_inverted = true;
  return hints;
}

DetectorSlot::DetectorSlot(std::unique_ptr<YoloDetector> d) : detector(std::move(d)) {}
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

} // namespace velunor::scan
