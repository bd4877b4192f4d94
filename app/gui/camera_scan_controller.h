#pragma once
// "Start Scan" on the Camera Scan screen: one camera frame, the barcodes found in it, the
// products of its distinct medicine codes, then the screen's list with one row per distinct
// medicine code and how often it was read. The results stay in CameraScanState, where the
// preview outlines them in green on the live picture.
//
// The start handler runs on the UI thread; the scan itself runs as one task through the
// controller's task runner; the result reaches the window through a closure posted to the UI
// thread. Log target: velunor_scan::gui.

#include <memory>
#include <string>
#include <vector>

#include "app/gui/background_runner.h"
#include "app/gui/gui_state.h"
#include "app/gui/scan_context.h"
#include "common/prescription_db.h"
#include "scan/read/barcode_decoder.h"
#include "ui/main_window.h"
#include "ui/window_rows.h"

namespace velunor::app {

// Installs handle_start_camera_scan on the window's `start_camera_scan` (the window in the
// context is replaced by the window's own weak handle).
void install_camera_scan_handler(ui::MainWindow &window, CameraScanContext context);

// Clears the state, switches the overlay on, shows "scanning" with an empty list, then starts a
// Camera Scan task without waiting for it. UI thread.
void handle_start_camera_scan(const CameraScanContext &context);

// The whole scan of one frame; ends by posting the display step. A frame that cannot be taken
// ends it with a warning and the screen posted back to "not-started". `generation` is the
// state's scan generation when the scan was started: once a camera switch has raised it, the
// task stores nothing more and posts the screen back to "not-started" instead of its results.
void camera_scan_task(const CameraScanContext &context, uint64_t generation);

// The detector road, or the whole-picture reader when the detector gives nothing.
std::vector<scan::BarcodeResult> detect_codes_blocking(const scan::BarcodeDecoder &decoder,
                                                       const scan::RgbImage &frame);

// The distinct medicine codes among the results, in byte order.
std::vector<std::string> collect_valid_codes(const std::vector<scan::BarcodeResult> &results);

// One row per code: its trade name (or empty) and how many detections carry it.
std::vector<ui::DetectedCodeRow> build_detected_code_rows(const std::vector<std::string> &codes,
                                                          const CameraScanState &state);

// The display step (UI thread): count, rows and "complete"; the screen back to "not-started"
// instead when a camera switch came after the scan of `generation` was started.
void show_camera_results(ui::MainWindow &window, CameraScanState &state, uint64_t generation);

// The Camera Scan screen back to "not-started" with an empty list.
void reset_camera_view(ui::MainWindow &window);

} // namespace velunor::app
