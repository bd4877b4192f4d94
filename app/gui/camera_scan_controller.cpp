/*
 * Takes one camera frame, finds the barcodes in it and lists each distinct medicine code with its
 * trade name and number of readings. The start handler clears the shared state and notes its scan
 * generation, a background task fills the state in stages, and a posted closure builds the list
 * from it. A camera switch can come at any moment between these stages, so the generation is
 * compared again, under the state's lock, before each store and before the display. Slow work,
 * meaning capture, decoding and database lookups, is done with the lock released.
 */
#include "app/gui/camera_scan_controller.h"

#include <algorithm>
#include <exception>
#include <set>

#include "common/logging.h"
#include "common/printable.h"
#include "model/domain/drug.h"

namespace velunor::app {

namespace {

// Ends a scan that has no frame. The task is off the UI thread, so the window is reset through a
// posted closure.
void give_up(const CameraScanContext &context, const std::string &reason) {
  log::logger(log::kGui).warn("⚠️ Camera Scan stopped: no frame could be captured ({})",
                              printable(reason));
  context.window.post([](ui::MainWindow &window) { reset_camera_view(window); });
}

// Whether no camera switch came since the scan of `generation` was started. Under the state's
// lock.
bool still_current(const CameraScanState &state, uint64_t generation) {
  // A scan started at generation 4 is current while the state still says 4; one switch makes it 5
  // and the scan is stale. The answer holds only as long as the caller keeps the lock, so a store
  // that depends on it belongs in the same locked block.
  return state.scan_generation == generation;
}

// A scan overtaken by a camera switch stores nothing more and puts its screen back, which the
// switch leaves showing "scanning".
void drop_scan(const CameraScanContext &context) {
  context.window.post([](ui::MainWindow &window) { reset_camera_view(window); });
}

} // namespace

void install_camera_scan_handler(ui::MainWindow &window, CameraScanContext context) {
  // Set before the move, so that the callback stored in the window holds a weak handle and does
  // not keep its own window alive.
  context.window = window.weak();
  window.on_start_camera_scan(
      [context = std::move(context)] { handle_start_camera_scan(context); });
}

void handle_start_camera_scan(const CameraScanContext &context) {
  uint64_t generation = 0;
  {
    // Clearing the state and reading the generation share one lock. A switch therefore falls
    // either before both, and the scan takes the new number, or after both, and the scan is
    // recognised as stale.
    std::lock_guard hold(context.state->mutex);
    context.state->reset();
    context.state->overlay_active = true;
    generation = context.state->scan_generation;
  }
  if (auto window = context.window.upgrade()) {
    window->set_camera_status("scanning");
    window->set_camera_code_count(0);
    window->set_camera_codes({});
  }
  // The generation travels by value with the task; reading it from the state later would make each
  // scan look current.
  context.run_task([context, generation] { camera_scan_task(context, generation); });
}

void camera_scan_task(const CameraScanContext &context, uint64_t generation) {
  auto &log = log::logger(log::kGui);
  CameraScanState &state = *context.state;

  auto frame = capture_frame_blocking(*context.camera);
  if (!frame) {
    give_up(context, frame.error());
    return;
  }
  bool current = false;
  {
    // The check and the store are one locked step. If the lock were released between them, a
    // switch could clear the state and this scan would then write the old camera's frame size into
    // it.
    std::lock_guard hold(state.mutex);
    current = still_current(state, generation);
    if (current) {
      state.frame_width = frame->width;
      state.frame_height = frame->height;
    }
  }
  if (!current)
    return drop_scan(context);
  log.info("📷 Captured photo: {}x{}", frame->width, frame->height);

  std::vector<scan::BarcodeResult> results;
  try {
    // A decoding that throws counts as finding nothing: the scan continues and ends as "complete"
    // with an empty list.
    results = detect_codes_blocking(*context.decoder, *frame);
  } catch (const std::exception &e) {
    log.warn("⚠️ Camera Scan decoding failed: {}", printable(e.what()));
    results.clear();
  }

  // Counts readings, not distinct codes, so a code read three times adds three here but gives one
  // row on the screen.
  const auto valid = static_cast<size_t>(
      std::count_if(results.begin(), results.end(), [](const scan::BarcodeResult &result) {
        return domain::is_drug_code(result.text);
      }));
  log.info("🔍 Found {} barcodes ({} valid)", results.size(), valid);
  for (const scan::BarcodeResult &result : results)
    if (domain::is_drug_code(result.text))
      log.info("  ✓ {}", printable_code(result.text));

  std::vector<std::string> codes;
  {
    // Decoding took place without the lock, so the generation is checked again. The codes are
    // collected from the state because `results` has been moved there, and they are kept in a
    // local list so that the lookups can go on unlocked.
    std::lock_guard hold(state.mutex);
    current = still_current(state, generation);
    if (current) {
      state.detections = std::move(results);
      state.last_frame = std::move(*frame);
      codes = collect_valid_codes(state.detections);
    }
  }
  if (!current)
    return drop_scan(context);

  if (context.db) {
    for (const std::string &code : codes) {
      // The lookup runs unlocked and the lock is taken only to store its name, so the UI thread
      // can use the state between products. A code without a product gets no entry and is listed
      // with an empty name, as are all codes when there is no database.
      auto product = lookup_medicine(*context.db, code);
      if (!product)
        continue;
      log.info("📋 {} → {}", printable_code(code), printable(product->trade_name));
      {
        std::lock_guard hold(state.mutex);
        // A switch during the lookup has already cleared the products; storing this name would put
        // an old scan's entry back.
        current = still_current(state, generation);
        if (current)
          state.products[code] = std::move(product->trade_name);
      }
      if (!current)
        return drop_scan(context);
    }
  }

  // The closure may wait in the UI thread's queue while a switch is handled, so it carries the
  // generation for one last check.
  context.window.post([state = context.state, generation](ui::MainWindow &window) {
    show_camera_results(window, *state, generation);
  });
  log.info("⏹ Scanning complete");
}

std::vector<scan::BarcodeResult> detect_codes_blocking(const scan::BarcodeDecoder &decoder,
                                                       const scan::RgbImage &frame) {
  auto found = decoder.decode_yolo(frame);
  // The choice rests on whether the detector road gave a result at all, not on how many codes are
  // in it: a successful but empty list is returned as it is, without trying the whole-picture
  // reader.
  if (found) {
    log::logger(log::kGui).info("🧠 Single Scan: used YOLO/RT-DETR");
    return std::move(found).value();
  }
  return decoder.decode_with_positions(frame);
}

std::vector<std::string> collect_valid_codes(const std::vector<scan::BarcodeResult> &results) {
  // The set drops repeats and sorts in one go: medicine codes b, a, b come out as a, b.
  std::set<std::string> codes; // std::string compares bytes; a proper prefix sorts first
  for (const scan::BarcodeResult &result : results)
    if (domain::is_drug_code(result.text))
      codes.insert(result.text);
  return {codes.begin(), codes.end()};
}

// Reads the detections and products, so the caller must hold the state's lock. Readings are
// counted by exact text: detections a, b, a give a row for a with 2 and one for b with 1.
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

void show_camera_results(ui::MainWindow &window, CameraScanState &state, uint64_t generation) {
  // A unique_lock, because the stale path releases it early: resetting the view touches only the
  // window and needs nothing from the state.
  std::unique_lock hold(state.mutex);
  if (!still_current(state, generation)) {
    hold.unlock();
    reset_camera_view(window);
    return;
  }
  // The codes are derived again from the stored detections, so the count, the rows and the
  // readings in each row agree with one another.
  const std::vector<std::string> codes = collect_valid_codes(state.detections);
  std::vector<ui::DetectedCodeRow> rows = build_detected_code_rows(codes, state);
  window.set_camera_code_count(static_cast<int>(codes.size()));
  window.set_camera_codes(std::move(rows));
  window.set_camera_status("complete");
}

// Resets what the screen shows and leaves CameraScanState as it is; clearing that is left to the
// start handler and the camera switch.
void reset_camera_view(ui::MainWindow &window) {
  window.set_camera_status("not-started");
  window.set_camera_code_count(0);
  window.set_camera_codes({});
}

} // namespace velunor::app
