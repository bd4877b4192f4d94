#pragma once
// The model file: where it lives, where it is downloaded from, and its download when missing.
// (The decoder's builders that attach the model, with_yolo and with_default_yolo, are in
// scan/read/barcode_decoder.h.)

#include <filesystem>
#include <string>
#include <string_view>

#include "scan/core/scan_error.h"
#include "scan/model/model_download.h"

namespace velunor::scan {

// ~/.velunor/models/barcode_detector.onnx
std::filesystem::path default_model_path();

inline constexpr std::string_view kDefaultModelHub = "https://huggingface.co";
inline constexpr std::string_view kDefaultModelAccount = "velunor";
inline constexpr std::string_view kDefaultModelRepo = "barcode-detector-rtdetr";

// "{hub}/{account}/{repo}/resolve/main/onnx/model.onnx"
std::string model_url(std::string_view hub, std::string_view account, std::string_view repo);
// The download of the model as configured: VELUNOR_MODEL_HUB, VELUNOR_MODEL_ACCOUNT and
// VELUNOR_MODEL_REPO, each falling back to its default when unset or empty.
DownloadRequest default_model_request();

// Succeeds once the file at `model_path` exists, downloading it from `source` when it is
// missing. Downloads in this process are serialised; the holder of the download lock looks for
// the file again first, so a caller that waited finds it and downloads nothing. The file appears
// only by a rename once the whole body is written, flushed and known to load as a model.
ScanResult<void> ensure_model(const std::filesystem::path &model_path,
                              const DownloadRequest &source);
// The same with default_model_request().
ScanResult<void> ensure_model(const std::filesystem::path &model_path);

} // namespace velunor::scan
