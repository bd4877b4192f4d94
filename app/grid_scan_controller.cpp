/*
 * Captures one camera frame, reads the sheet's header and drug barcodes from it, and shows them as
 * numbered rows and an outlined picture. Control passes through three steps: the start handler
 * clears the shared state and the screen, a task does the slow capture, decoding and product
 * lookups, and a closure posted to the window displays the result. The task hands its results over
 * through GridScanState, whose mutex guards each access made here, while the frame to draw travels
 * inside the closure. A failed capture puts the screen back to its start, whereas a failed
 * decoding still completes, with an empty list.
 */
#include "app/grid_scan_controller.h"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/printable.h"
#include "model/domain/drug.h"
#include "scan/image_ops.h"

namespace velunor::app {

namespace {

constexpr const char *kNotStarted = "not-started";
constexpr const char *kScanning = "scanning";
constexpr const char *kComplete = "complete";

// Compares before adding, because unsigned addition would wrap to a small number. With a =
// 4294967290 and b = 10 the limit is 4294967285, a is above it, and the result is 4294967295
// instead of 4.
uint32_t saturating_add(uint32_t a, uint32_t b) {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max()
                                                      : a + b;
}

// A scan that cannot go on puts its screen back, so that a new scan can be started.
void give_up(const SheetScanContext &context, const std::string &reason) {
  log::logger(log::kGui).warn("⚠️ Sheet scan stopped: no frame could be captured ({})",
                              printable(reason));
  // The task does not run on the UI thread, so the reset is posted instead of being called
  // directly.
  context.window.post([](ui::MainWindow &window) { reset_sheet_view(window); });
}

} // namespace

// The weak handle must be stored before the context is moved into the callback. The window owns
// that callback, so it refers back to the window without owning it.
void install_sheet_scan_handler(ui::MainWindow &window, SheetScanContext context) {
  context.window = window.weak();
  window.on_start_sheet_scan([context = std::move(context)] { handle_start_sheet_scan(context); });
}

void handle_start_sheet_scan(const SheetScanContext &context) {
  {
    // The flag is set after reset() and under the same lock, so clearing the old scan cannot undo
    // it and no other holder of the lock sees the state half prepared.
    std::lock_guard hold(context.state->mutex);
    context.state->reset();
    context.state->active = true;
  }
  // When the window is already gone only the screen update is skipped; the task is started all the
  // same.
  if (auto window = context.window.upgrade()) {
    window->set_grid_status(kScanning);
    window->set_grid_drug_count(0);
    window->set_grid_results({});
    window->set_grid_sheet_id("");
  }
  // The task gets its own copy of the context, since it may still be running after the handler has
  // returned.
  context.run_task([context] { sheet_scan_task(context); });
}

void sheet_scan_task(const SheetScanContext &context) {
  auto &log = log::logger(log::kGui);

  // No state lock is held during capture, decoding or lookups, so the UI thread never waits on
  // this task for them.
  auto frame = capture_frame_blocking(*context.camera);
  if (!frame) {
    give_up(context, frame.error());
    return;
  }
  log.info("📷 Captured photo: {}x{}", frame->width, frame->height);

  std::pair<std::string, std::vector<scan::BarcodeResult>> decoded;
  try {
    decoded = decode_sheet_blocking(*context.decoder, *frame);
  } catch (const std::exception &e) {
    log.warn("⚠️ Sheet decoding failed: {}", printable(e.what()));
    // An exception leaves an empty sheet ID and no cells, and the scan goes on to report
    // "complete" with a count of 0.
    decoded = {};
  }
  // These names refer into `decoded`, so the moves further down empty that pair without copying
  // its parts.
  auto &[sheet_id, results] = decoded;

  if (!sheet_id.empty())
    log.info("📋 Sheet ID: {}", printable(sheet_id));
  else
    log.info("ℹ️  No header barcode found");
  log.info("🧠 Decoded {} drug barcodes", results.size());

  ProductNames products;
  if (context.db) {
    for (const scan::BarcodeResult &result : results) {
      // Names are keyed by the full barcode text, which is also what build_sheet_rows looks up. A
      // text already resolved is skipped when it repeats, but one that found no product is looked
      // up again for each cell that carries it.
      if (!drug::is_drug_code(result.text) || products.contains(result.text))
        continue;
      const auto national_code = drug::extract_national_code(result.text);
      if (!national_code)
        continue;
      if (auto product = lookup_product(*context.db, *national_code))
        products.emplace(result.text, std::move(product->trade_name));
    }
  }

  {
    // All four results are stored under one lock, so a reader never meets new cells with old
    // product names. The frame is copied here because the closure below takes the original.
    std::lock_guard hold(context.state->mutex);
    context.state->sheet_id = std::move(sheet_id);
    context.state->cells = std::move(results);
    context.state->last_frame = *frame;
    context.state->products = std::move(products);
  }

  // The closure shares ownership of the state and owns its frame, so both outlive this task. The
  // cells are read from the state when the closure runs, not when it is posted.
  context.window.post([state = context.state, shown = std::move(*frame)](ui::MainWindow &window) {
    show_sheet_results(window, *state, shown);
  });
  log.info("⏹ Sheet scanning complete");
}

std::pair<std::string, std::vector<scan::BarcodeResult>>
decode_sheet_blocking(const scan::BarcodeDecoder &decoder, const scan::RgbImage &frame) {
  // The header comes first because it also tells whether the sheet is upside down, which
  // decode_sheet needs. Only the first identifier is used, and a sheet without one gets an empty
  // ID.
  auto [identifiers, upside_down] = decoder.decode_header(frame);
  std::string sheet_id = identifiers.empty() ? std::string() : std::move(identifiers.front());
  log::logger(log::kGui).info("🔖 decode_header: sheet_id=\"{}\" rot={}", printable(sheet_id),
                              upside_down);
  return {std::move(sheet_id), decoder.decode_sheet(frame, upside_down)};
}

std::vector<ui::SheetCellRow> build_sheet_rows(const std::vector<scan::BarcodeResult> &cells,
                                               const ProductNames &products) {
  std::vector<ui::SheetCellRow> rows;
  // Only drug codes use up a number: a drug code, another barcode and a second drug code give rows
  // 1 and 2. A product with an empty trade name gets the same fallback text as a code that was not
  // found.
  int n = 0;
  for (const scan::BarcodeResult &cell : cells) {
    if (!drug::is_drug_code(cell.text))
      continue;
    ++n;
    const auto product = products.find(cell.text);
    const std::string description = product != products.end() && !product->second.empty()
                                        ? fmt::format("{}: {}", n, product->second)
                                        : fmt::format("{}: Medicamento desconocido", n);
    rows.push_back({std::to_string(n), cell.text, description, "detected"});
  }
  return rows;
}

scan::RgbImage annotate_sheet_picture(const scan::RgbImage &frame,
                                      const std::vector<scan::BarcodeResult> &cells) {
  scan::RgbImage picture =
      scan::resize(frame, kSheetPictureWidth, kSheetPictureHeight, scan::ResizeFilter::Triangle);
  if (picture.empty()) // an empty frame: a black picture of the right size
    return scan::RgbImage(kSheetPictureWidth, kSheetPictureHeight);
  // Box positions are in frame pixels, so each axis needs its own factor when the frame and the
  // picture differ in shape. For a frame twice as wide as the picture, sx is 0.5 and an x of 100
  // becomes 50.
  const float sx = static_cast<float>(kSheetPictureWidth) / static_cast<float>(frame.width);
  const float sy = static_cast<float>(kSheetPictureHeight) / static_cast<float>(frame.height);

  uint32_t drawn = 0;
  for (size_t k = 0; k < cells.size(); ++k) {
    const scan::BarcodeResult &cell = cells[k];
    if (!cell.position || !drug::is_drug_code(cell.text))
      continue;
    const scan::PixelBox &box = *cell.position;
    const uint32_t x = to_pixel(static_cast<float>(box.x) * sx);
    const uint32_t y = to_pixel(static_cast<float>(box.y) * sy);
    uint32_t w = to_pixel(static_cast<float>(box.width) * sx);
    uint32_t h = to_pixel(static_cast<float>(box.height) * sy);
    // A narrow box can shrink to zero when scaled; one pixel is the least that is drawn.
    if (w == 0)
      w = 1;
    if (h == 0)
      h = 1;
    // The colour follows the cell's place among all cells and wraps around the palette, while the
    // number counts only the boxes drawn.
    draw_rect_outline(picture, x, y, w, h, kSheetBoxColours[k % kSheetBoxColours.size()]);
    ++drawn;
    // The digits grow with the box, within 3 to 16: a width of 20 gives 2, raised to 3; 100 gives
    // 12; 200 gives 25, cut to 16.
    uint32_t scale = w / 8;
    if (scale < 4)
      scale = 3;
    else if (scale >= 16)
      scale = 16;
    // The position passed is the middle of the box, so x = 100 and w = 40 give 120. The sums
    // saturate so that a box with huge coordinates cannot wrap round to the picture's left or top
    // edge.
    draw_number(picture, saturating_add(x, w / 2), saturating_add(y, h / 2), drawn, scale);
  }
  return picture;
}

void show_sheet_results(ui::MainWindow &window, GridScanState &state, const scan::RgbImage &frame) {
  // The lock is held to the end because the rows, the sheet ID and the picture all come from the
  // state and must belong to the same scan.
  std::lock_guard hold(state.mutex);
  std::vector<ui::SheetCellRow> rows = build_sheet_rows(state.cells, state.products);
  // The count is taken before the rows are moved into the window.
  const int count = static_cast<int>(rows.size());
  window.set_grid_sheet_id(state.sheet_id);
  window.set_grid_drug_count(count);
  window.set_grid_results(std::move(rows));
  window.set_grid_status(kComplete);
  const scan::RgbImage picture = annotate_sheet_picture(frame, state.cells);
  window.set_camera_frame(
      ui::MainWindow::image_from_rgb(picture.width, picture.height, picture.pixels));
}

// Touches only the window, not GridScanState, so it needs no lock. It must run on the UI thread,
// and callers elsewhere post it.
void reset_sheet_view(ui::MainWindow &window) {
  window.set_grid_status(kNotStarted);
  window.set_grid_drug_count(0);
  window.set_grid_results({});
  window.set_grid_sheet_id("");
}

} // namespace velunor::app
