/*
 * Runs one sheet scan from button press to filled screen. The start handler clears the shared
 * state, notes its generation and hands a task to the runner; the task captures, decodes and looks
 * up names without holding the state's lock, then stores everything at once and posts the display
 * step. The generation is compared before storing and again on the UI thread, so a result that a
 * camera switch has overtaken is dropped at either point. List rows, picture outlines and number
 * labels all come from medicine_rows, which keeps their numbers equal.
 */
#include "app/gui/grid_scan_controller.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/printable.h"
#include "model/domain/drug.h"
#include "scan/core/image_ops.h"

namespace velunor::app {

namespace {

// Status values of the screen: a start sets scanning, which ends in complete or, after a failed
// capture, goes back to not-started.
constexpr const char *kNotStarted = "not-started";
constexpr const char *kScanning = "scanning";
constexpr const char *kComplete = "complete";

// Whether no camera switch came since the scan of `generation` was started. Under the state's
// lock.
bool still_current(const GridScanState &state, uint64_t generation) {
  return state.scan_generation == generation;
}

// A scan that cannot go on puts its screen back, so that a new scan can be started; after a
// camera switch, which put the screen back itself, it leaves the screen alone.
void give_up(const SheetScanContext &context, uint64_t generation, const std::string &reason) {
  log::logger(log::kGui).warn("⚠️ Sheet scan stopped: no frame could be captured ({})",
                              printable(reason));
  // The generation is compared inside the closure rather than here, since a switch may still come
  // while the closure waits for the UI thread.
  context.window.post([state = context.state, generation](ui::MainWindow &window) {
    std::unique_lock hold(state->mutex);
    if (!still_current(*state, generation))
      return;
    hold.unlock();
    reset_sheet_view(window);
  });
}

} // namespace

void install_sheet_scan_handler(ui::MainWindow &window, SheetScanContext context) {
  context.window = window.weak();
  window.on_start_sheet_scan([context = std::move(context)] { handle_start_sheet_scan(context); });
}

void handle_start_sheet_scan(const SheetScanContext &context) {
  uint64_t generation = 0;
  {
    std::lock_guard hold(context.state->mutex);
    // reset() keeps scan_generation and takes no lock itself; the value is read under the same
    // lock, so it belongs to the state just cleared.
    context.state->reset();
    context.state->active = true;
    generation = context.state->scan_generation;
  }
  if (auto window = context.window.upgrade()) {
    window->set_grid_status(kScanning);
    window->set_grid_drug_count(0);
    window->set_grid_results({});
    window->set_grid_sheet_id("");
  }
  // The context is captured by copy, so the task keeps its own handles after this handler returns.
  context.run_task([context, generation] { sheet_scan_task(context, generation); });
}

void sheet_scan_task(const SheetScanContext &context, uint64_t generation) {
  auto &log = log::logger(log::kGui);

  auto frame = capture_frame_blocking(*context.camera);
  if (!frame) {
    give_up(context, generation, frame.error());
    return;
  }
  log.info("📷 Captured photo: {}x{}", frame->width, frame->height);

  DecodedSheet decoded;
  try {
    decoded = decode_sheet_blocking(*context.decoder, *frame);
  } catch (const std::exception &e) {
    log.warn("⚠️ Sheet decoding failed: {}", printable(e.what()));
    // A decoder exception counts as an empty sheet: the scan still ends in complete, with no rows
    // and no identifier.
    decoded = {};
  }
  auto &[sheet_id, results] = decoded;

  if (!sheet_id.empty())
    log.info("📋 Sheet ID: {}", printable(sheet_id));
  else
    log.info("ℹ️  No header barcode found");
  log.info("🧠 Decoded {} drug barcodes", results.size());

  ProductNames products;
  if (context.db) {
    for (const scan::BarcodeResult &result : results) {
      // Only found products are stored, so a repeated code that was found is not looked up twice.
      if (!domain::is_drug_code(result.text) || products.contains(result.text))
        continue;
      if (auto product = lookup_medicine(*context.db, result.text))
        products.emplace(result.text, std::move(product->trade_name));
    }
  }

  bool current = false;
  {
    std::lock_guard hold(context.state->mutex);
    current = still_current(*context.state, generation);
    if (current) {
      context.state->sheet_id = std::move(sheet_id);
      context.state->cells = std::move(results);
      // Copied, not moved, because the display closure below takes the frame itself.
      context.state->last_frame = *frame;
      context.state->products = std::move(products);
    }
  }

  // Posted after the lock is released, since show_sheet_results takes it again on the UI thread.
  if (current)
    context.window.post(
        [state = context.state, generation, shown = std::move(*frame)](ui::MainWindow &window) {
          show_sheet_results(window, *state, generation, shown);
        });
  log.info("⏹ Sheet scanning complete");
}

DecodedSheet decode_sheet_blocking(const scan::BarcodeDecoder &decoder,
                                   const scan::RgbImage &frame) {
  // The header is read first because its rotation result is passed on to decode_sheet for the
  // cells; of several identifiers the first is kept.
  auto [identifiers, rotated_180] = decoder.decode_header(frame);
  std::string sheet_id = identifiers.empty() ? std::string() : std::move(identifiers.front());
  log::logger(log::kGui).info("🔖 decode_header: sheet_id=\"{}\" rot={}", printable(sheet_id),
                              rotated_180);
  return {std::move(sheet_id), decoder.decode_sheet(frame, rotated_180)};
}

std::vector<MedicineRow> medicine_rows(const std::vector<scan::BarcodeResult> &cells) {
  std::vector<MedicineRow> rows;
  // Other codes take no number but still count in index: with medicine codes at cells 1 and 3
  // only, the rows are {1, 1} and {2, 3}.
  for (std::size_t k = 0; k < cells.size(); ++k)
    if (domain::is_drug_code(cells[k].text))
      rows.push_back({static_cast<uint32_t>(rows.size() + 1), k});
  return rows;
}

std::vector<ui::SheetCellRow> build_sheet_rows(const std::vector<scan::BarcodeResult> &cells,
                                               const ProductNames &products) {
  std::vector<ui::SheetCellRow> rows;
  for (const MedicineRow &row : medicine_rows(cells)) {
    const scan::BarcodeResult &cell = cells[row.index];
    // A missing product and an empty trade name both give the unknown text, as in "2: Medicamento
    // desconocido".
    const auto product = products.find(cell.text);
    const std::string description = product != products.end() && !product->second.empty()
                                        ? fmt::format("{}: {}", row.number, product->second)
                                        : fmt::format("{}: Medicamento desconocido", row.number);
    rows.push_back({std::to_string(row.number), cell.text, description, "detected"});
  }
  return rows;
}

namespace {

struct SheetBox {
  NumberedBox numbered;
  size_t index = 0; // among all results: gives the colour
};

// The outlined boxes of the sheet picture, scaled from the frame, each with its row's number.
std::vector<SheetBox> sheet_boxes(uint32_t frame_width, uint32_t frame_height,
                                  const std::vector<scan::BarcodeResult> &cells) {
  std::vector<SheetBox> boxes;
  if (frame_width == 0 || frame_height == 0)
    return boxes;
  // Each axis has its own factor, because the picture is 1024×768 whatever the frame's shape: a
  // 1920×1080 frame gives about 0.533 and 0.711.
  const float sx = static_cast<float>(kSheetPictureWidth) / static_cast<float>(frame_width);
  const float sy = static_cast<float>(kSheetPictureHeight) / static_cast<float>(frame_height);
  // Every medicine code has a row, with or without a box.
  for (const MedicineRow &row : medicine_rows(cells)) {
    const scan::BarcodeResult &cell = cells[row.index];
    if (!cell.position)
      continue;
    const scan::PixelBox &box = *cell.position;
    const uint32_t x = to_pixel(static_cast<float>(box.x) * sx);
    const uint32_t y = to_pixel(static_cast<float>(box.y) * sy);
    const uint32_t w = std::max<uint32_t>(1, to_pixel(static_cast<float>(box.width) * sx));
    const uint32_t h = std::max<uint32_t>(1, to_pixel(static_cast<float>(box.height) * sy));
    // Edges are held inside the picture and summed in 64 bits so the sum cannot wrap: x 1000 with
    // w 50 ends at 1023, not 1050.
    const PixelRect rect{std::min<int64_t>(x, kSheetPictureWidth - 1),
                         std::min<int64_t>(y, kSheetPictureHeight - 1),
                         std::min<int64_t>(int64_t{x} + w, kSheetPictureWidth - 1),
                         std::min<int64_t>(int64_t{y} + h, kSheetPictureHeight - 1)};
    // A reader that gives no position reports (0, 0, 0, 0): that box stays at the corner.
    boxes.push_back({{rect, row.number, box == scan::PixelBox{}}, row.index});
  }
  return boxes;
}

// Placement gets all the boxes in one call, because a number must avoid the other boxes and
// numbers.
std::vector<NumberLabel> labels_of(const std::vector<SheetBox> &boxes) {
  std::vector<NumberedBox> numbered;
  numbered.reserve(boxes.size());
  for (const SheetBox &box : boxes)
    numbered.push_back(box.numbered);
  return place_number_labels(numbered, kSheetPictureWidth, kSheetPictureHeight);
}

} // namespace

std::vector<NumberLabel> sheet_picture_labels(uint32_t frame_width, uint32_t frame_height,
                                              const std::vector<scan::BarcodeResult> &cells) {
  return labels_of(sheet_boxes(frame_width, frame_height, cells));
}

scan::RgbImage annotate_sheet_picture(const scan::RgbImage &frame,
                                      const std::vector<scan::BarcodeResult> &cells) {
  scan::RgbImage picture =
      scan::resize(frame, kSheetPictureWidth, kSheetPictureHeight, scan::ResizeFilter::Triangle);
  if (picture.empty()) // an empty frame: a black picture of the right size
    return scan::RgbImage(kSheetPictureWidth, kSheetPictureHeight);

  // All outlines first, then the numbers, so that no outline crosses a number.
  const std::vector<SheetBox> boxes = sheet_boxes(frame.width, frame.height, cells);
  for (const SheetBox &box : boxes) {
    const PixelRect &r = box.numbered.box;
    // Opposite edges were clamped to the same limit, so the differences are never negative and the
    // casts keep them. The colour follows the index among all results: a medicine at cell 7 takes
    // colour 7 % 5 = 2, whatever its row number.
    draw_rect_outline(picture, static_cast<uint32_t>(r.left), static_cast<uint32_t>(r.top),
                      static_cast<uint32_t>(r.right - r.left),
                      static_cast<uint32_t>(r.bottom - r.top),
                      kSheetBoxColours[box.index % kSheetBoxColours.size()]);
  }
  for (const NumberLabel &label : labels_of(boxes))
    draw_number(picture, label.cx, label.cy, label.number, label.scale);
  return picture;
}

void show_sheet_results(ui::MainWindow &window, GridScanState &state, uint64_t generation,
                        const scan::RgbImage &frame) {
  // The lock is held to the end, so the cells and names cannot change between the generation
  // check, the rows and the annotated picture.
  std::lock_guard hold(state.mutex);
  if (!still_current(state, generation))
    return;
  std::vector<ui::SheetCellRow> rows = build_sheet_rows(state.cells, state.products);
  const int count = static_cast<int>(rows.size());
  window.set_grid_sheet_id(state.sheet_id);
  window.set_grid_drug_count(count);
  window.set_grid_results(std::move(rows));
  window.set_grid_status(kComplete);
  const scan::RgbImage picture = annotate_sheet_picture(frame, state.cells);
  window.set_camera_frame(
      ui::MainWindow::image_from_rgb(picture.width, picture.height, picture.pixels));
}

// Touches only the window; the shared state stays as the caller left it.
void reset_sheet_view(ui::MainWindow &window) {
  window.set_grid_status(kNotStarted);
  window.set_grid_drug_count(0);
  window.set_grid_results({});
  window.set_grid_sheet_id("");
}

} // namespace velunor::app
