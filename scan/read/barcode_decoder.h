#pragma once
// The scan engine object and its records. Every decoding road is a method of BarcodeDecoder;
// each road lives in its own source file:
//   decoder.cpp         decode_image and its strategies (the plain road)
//   positions.cpp       decode_with_positions (all barcodes of a picture with their boxes)
//   box_decoding.cpp    decode_yolo, decode_crop (per-box decoding after the detector)
//   sheet_header.cpp    decode_header, decode_sheet_id (the "QZ" sheet identifier)
//   sheet.cpp           decode_sheet, sort_results (reading order)
//   barcode_decoder.cpp the decoder itself and its builders (with_save_failed, with_yolo,
//                       with_default_yolo); the model file is scan/model/model_provider.h

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan/core/barcode_result.h"
#include "scan/core/rgb_image.h"
#include "scan/core/scan_error.h"
#include "scan/read/zxing_reader.h"

namespace velunor::scan {

class YoloDetector; // scan/yolo.h

// The detector behind its lock. The poisoned mark is set when a failure escapes while the
// lock is held; it stays for the life of the decoder.
struct DetectorSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::unique_ptr<YoloDetector> detector;

  explicit DetectorSlot(std::unique_ptr<YoloDetector> d);
  ~DetectorSlot();
};

// The sheet identifier of a picture: at most one "QZ" text, and whether it was found in the right
// strip, which means the sheet lies upside down (turned by 180 degrees).
struct SheetHeader {
  std::vector<std::string> identifiers;
  bool rotated_180 = false;
};

class BarcodeDecoder {
public:
  BarcodeDecoder(); // no detector, no failed-crop folder, rotations tried, no format hint
  ~BarcodeDecoder();
  BarcodeDecoder(BarcodeDecoder &&) noexcept;
  BarcodeDecoder &operator=(BarcodeDecoder &&) noexcept;
  BarcodeDecoder(const BarcodeDecoder &) = delete;
  BarcodeDecoder &operator=(const BarcodeDecoder &) = delete;

  // Fields, in the order of the record.
  std::unique_ptr<DetectorSlot> detector; // null: no detector
  std::optional<std::filesystem::path> save_failed;
  bool try_rotations = true;
  std::optional<BarcodeFormat> format_hint;

  bool has_detector() const noexcept { return detector != nullptr; }

  // Plain road: the first text any strategy reads, or NoBarcodes.
  ScanResult<std::string> decode_image(const RgbImage &image) const;
  // Every barcode the readers find in the whole picture, with positions; never fails.
  std::vector<BarcodeResult> decode_with_positions(const RgbImage &image) const;
  // Detector boxes decoded one by one; one result per box, in box order, except that boxes
  // reading the same text at the same place give one result (one_per_code_and_place).
  ScanResult<std::vector<BarcodeResult>> decode_yolo(const RgbImage &image) const;
  // One box: decode its cut-out; never fails.
  BarcodeResult decode_crop(const RgbImage &image, BarcodeResult box) const;
  // The sheet identifier (at most one) and whether it came from the right strip.
  SheetHeader decode_header(const RgbImage &image) const;
  // A whole sheet in reading order; `rotated_180` absent means: find out with decode_header.
  std::vector<BarcodeResult> decode_sheet(const RgbImage &image,
                                          std::optional<bool> rotated_180) const;
};

// Puts a sheet's results into reading order: columns from left to right after a slant
// correction, each column from the largest centre y to the smallest; both directions reversed
// when the sheet lies upside down. Every result comes back exactly once, unchanged.
std::vector<BarcodeResult> sort_results(std::vector<BarcodeResult> results, uint32_t img_w,
                                        bool is_rotated_180);

// Reads one identifier strip, as it is and turned by 180 degrees: the first text that begins
// with "QZ", or nothing.
std::optional<std::string> decode_sheet_id(const RgbImage &strip, const ReaderHints &hints);

// Builders: they take the decoder by value and hand it back.
BarcodeDecoder with_save_failed(BarcodeDecoder decoder,
                                std::optional<std::filesystem::path> folder);
// Loads the model at `model_path` and attaches it; on failure the decoder is gone.
ScanResult<BarcodeDecoder> with_yolo(BarcodeDecoder decoder, std::filesystem::path model_path);
// Provides the model file (downloading it when missing), then with_yolo.
ScanResult<BarcodeDecoder> with_default_yolo(BarcodeDecoder decoder);

} // namespace velunor::scan
