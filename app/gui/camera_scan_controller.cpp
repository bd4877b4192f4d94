#include "app/gui/camera_scan_controller.h"

#include <algorithm>
#include <exception>
#include <set>

#include "common/logging.h"
#include "common/printable.h"
#include "model/domain/drug.h"

namespace velunor::app {

namespace {

void give_up(const CameraScanContext &context, const std::string &reason) {
  log::logger(log::kGui).warn("⚠️ Camera Scan stopped: no frame could be captured ({})",
                              printable(reason));
  context.window.post([](ui::MainWindow &window) { reset_camera_view(window); });
}

} // namespace

void install_camera_scan_handler(ui::MainWindow &window, CameraScanContext context) {
  context.window = window.weak();
  window.on_start_camera_scan(
      [context = std::move(context)] { handle_start_camera_scan(context); });
}

void handle_start_camera_scan(const CameraScanContext &context) {
  {
    std::lock_guard hold(context.state->mutex);
    context.state->reset();
    context.state->overlay_active = true;
  }
  if (auto window = context.window.upgrade()) {
    window->set_camera_status("scanning");
    window->set_camera_code_count(0);
    window->set_camera_codes({});
  }
  context.run_task([context] { camera_scan_task(context); });
}

void camera_scan_task(const CameraScanContext &context) {
  auto &log = log::logger(log::kGui);
  CameraScanState &state = *context.state;

  auto frame = capture_frame_blocking(*context.camera);
  if (!frame) {
    give_up(context, frame.error());
    return;
  }
  {
    std::lock_guard hold(state.mutex);
    state.frame_width = frame->width;
    state.frame_height = frame->height;
  }
  log.info("📷 Captured photo: {}x{}", frame->width, frame->height);

  std::vector<scan::BarcodeResult> results;
  try {
    results = detect_codes_blocking(*context.decoder, *frame);
  } catch (const std::exception &e) {
    log.warn("⚠️ Camera Scan decoding failed: {}", printable(e.what()));
    results.clear();
  }

  const auto valid = static_cast<size_t>(
      std::count_if(results.begin(), results.end(), [](const scan::BarcodeResult &result) {
        return domain::is_drug_code(result.text);
      }));
  log.info("🔍 Found {} barcodes ({} valid)", results.size(), valid);
  for (const scan::BarcodeResult &result : results)
    if (domain::is_drug_code(result.text))
      log.info("  ✓ {}", printable(result.text));

  {
    std::lock_guard hold(state.mutex);
    state.detections = std::move(results);
  }
  {
    std::lock_guard hold(state.mutex);
    state.last_frame = std::move(*frame);
  }

  if (context.db) {
    std::vector<std::string> codes;
    {
      std::lock_guard hold(state.mutex);
      codes = collect_valid_codes(state.detections);
    }
    for (const std::string &code : codes) {
      auto product = lookup_medicine(*context.db, code);
      if (!product)
        continue;
      log.info("📋 {} → {}", printable(code), printable(product->trade_name));
      std::lock_guard hold(state.mutex);
      state.products[code] = std::move(product->trade_name);
    }
  }

  context.window.post(
      [state = context.state](ui::MainWindow &window) { show_camera_results(window, *state); });
  log.info("⏹ Scanning complete");
}

std::vector<scan::BarcodeResult> detect_codes_blocking(const scan::BarcodeDecoder &decoder,
                                                       const scan::RgbImage &frame) {
  auto found = decoder.decode_yolo(frame);
  if (found) {
    log::logger(log::kGui).info("🧠 Single Scan: used YOLO/RT-DETR");
    return std::move(found).value();
  }
  return decoder.decode_with_positions(frame);
}

std::vector<std::string> collect_valid_codes(const std::vector<scan::BarcodeResult> &results) {
  std::set<std::string> codes; // std::string compares bytes; a proper prefix sorts first
  for (const scan::BarcodeResult &result : results)
    if (domain::is_drug_code(result.text))
      codes.insert(result.text);
  return {codes.begin(), codes.end()};
}

std::vector<ui::DetectedCodeRow> build_detected_code_rows(const std::vector<std::string> &codes,
                                                          const CameraScanState &state) {
  std::vector<ui::DetectedCodeRow> rows;
  rows.reserve(codes.size());
  for (const std::string &code : codes) {
    const auto product = state.products.find(code);
    const auto count =
        std::count_if(state.detections.begin(), state.detections.end(),
                      [&](const scan::BarcodeResult &result) { return result.text == code; });
    rows.push_back({code, product != state.products.end() ? product->second : std::string(),
                    static_cast<int>(count)});
  }
  return rows;
}

void show_camera_results(ui::MainWindow &window, CameraScanState &state) {
  std::lock_guard hold(state.mutex);
  const std::vector<std::string> codes = collect_valid_codes(state.detections);
  std::vector<ui::DetectedCodeRow> rows = build_detected_code_rows(codes, state);
  window.set_camera_code_count(static_cast<int>(codes.size()));
  window.set_camera_codes(std::move(rows));
  window.set_camera_status("complete");
}

void reset_camera_view(ui::MainWindow &window) {
  window.set_camera_status("not-started");
  window.set_camera_code_count(0);
  window.set_camera_codes({});
}

} // namespace velunor::app
