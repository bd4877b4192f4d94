#pragma once
// "Escanear papel": one camera frame, the sheet identifier and every code of the sheet in
// reading order, the products of the medicine codes, then the Grid Scan screen filled with the
// numbered medicines, the identifier, the count and the annotated picture of the sheet.
//
// The start handler runs on the UI thread; the scan itself (capture, decoding, product lookups)
// runs as one task through the controller's task runner; the result reaches the window through a
// closure posted to the UI thread. Log target: velunor_scan::gui.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/gui/background_runner.h"
#include "app/gui/gui_state.h"
#include "app/gui/label_placement.h"
#include "app/gui/overlay_drawing.h"
#include "app/gui/scan_context.h"
#include "common/prescription_db.h"
#include "scan/read/barcode_decoder.h"
#include "ui/main_window.h"
#include "ui/window_rows.h"

namespace velunor::app {

// Box colours of the annotated sheet, by the result's index among all results.
inline constexpr std::array<Rgb, 5> kSheetBoxColours = {
    Rgb{0, 230, 80}, Rgb{0, 200, 255}, Rgb{255, 210, 0}, Rgb{255, 100, 0}, Rgb{180, 60, 255}};

// The annotated picture is always this size, whatever the camera's.
inline constexpr uint32_t kSheetPictureWidth = 1024;
inline constexpr uint32_t kSheetPictureHeight = 768;

// Installs handle_start_sheet_scan on the window's `start_sheet_scan` (the window in the context
// is replaced by the window's own weak handle).
void install_sheet_scan_handler(ui::MainWindow &window, SheetScanContext context);

// Clears the sheet state and the screen ("scanning", no rows, no identifier), then starts a
// sheet task without waiting for it. UI thread.
void handle_start_sheet_scan(const SheetScanContext &context);

// The whole scan of one sheet; ends by posting the display step. A frame that cannot be taken
// ends it with a warning and the screen posted back to "not-started". `generation` is the
// state's scan generation when the scan was started: once a camera switch has raised it, the
// task stores nothing and posts nothing (the switch has put the screen back itself).
void sheet_scan_task(const SheetScanContext &context, uint64_t generation);

// A decoded sheet: its identifier ("" when none) and its cells in reading order.
struct DecodedSheet {
  std::string sheet_id;
  std::vector<scan::BarcodeResult> cells;
};

DecodedSheet decode_sheet_blocking(const scan::BarcodeDecoder &decoder,
                                   const scan::RgbImage &frame);

// A medicine code of a sheet's cells and the number of its row: its place among the medicine
// codes in reading order, from 1. The list, the copied text and the numbers on the annotated
// picture all take their numbers from here.
struct MedicineRow {
  uint32_t number = 0;
  std::size_t index = 0; // in `cells`
};

// The medicine codes of `cells` (is_drug_code), in their order, numbered.
std::vector<MedicineRow> medicine_rows(const std::vector<scan::BarcodeResult> &cells);

// One row per medicine code of `cells`, numbered as medicine_rows, described by number and
// trade name ("{n}: Medicamento desconocido" without one).
std::vector<ui::SheetCellRow> build_sheet_rows(const std::vector<scan::BarcodeResult> &cells,
                                               const ProductNames &products);

// The frame scaled to 1024×768 with a coloured box around each medicine code that has a
// position, in the colour of the result's index among all results, and the number of its row
// (its place among the medicine codes, as the list shows it) next to the box or in one of its
// corners, where it covers no other number and no other box (place_number_labels). A box at
// (0, 0, 0, 0), a reader's mark for "no position", is drawn at the corner with its number
// centred on it.
scan::RgbImage annotate_sheet_picture(const scan::RgbImage &frame,
                                      const std::vector<scan::BarcodeResult> &cells);

// The numbers of that picture, one per drawn box in the order of `cells`, for a frame of
// `frame_width` × `frame_height`.
std::vector<NumberLabel> sheet_picture_labels(uint32_t frame_width, uint32_t frame_height,
                                              const std::vector<scan::BarcodeResult> &cells);

// The display step (UI thread): rows, identifier, count, "complete" and the annotated picture;
// nothing when a camera switch came after the scan of `generation` was started.
void show_sheet_results(ui::MainWindow &window, GridScanState &state, uint64_t generation,
                        const scan::RgbImage &frame);

// The Grid Scan screen back to "not-started" with no rows, count 0 and no identifier; the
// picture is left as it is.
void reset_sheet_view(ui::MainWindow &window);

} // namespace velunor::app
