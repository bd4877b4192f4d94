/*
 * Connects the window's buttons to the copy, photo and report handlers. The photo and report
 * callbacks keep shared handles, take their data out under the lock, and release it before calling
 * the handler that asks for a file.
 */
#include "app/gui/gui_export_callbacks.h"

#include <string>
#include <utility>
#include <vector>

#include "app/gui/clipboard.h"
#include "app/gui/pdf_export.h"
#include "app/gui/photo_save.h"
#include "model/domain/drug.h"

namespace velunor::app {

void install_copy_callbacks(ui::MainWindow &window) {
  window.on_copy_text([](const std::string &text) { handle_copy_text(text); });
  window.on_copy_all([weak = window.weak()] {
    const auto shown = weak.upgrade();
    if (!shown)
      return;
    std::vector<SheetRowText> rows;
    // Rows come from the window, not from the scan state, so the copied text matches the list on
    // screen.
    for (const ui::SheetCellRow &row : shown->grid_results())
      rows.push_back({row.number, row.code, row.description, row.status});
    handle_copy_all(rows);
  });
}

void install_take_photo_callback(ui::MainWindow &window, std::shared_ptr<SharedCamera> camera,
                                 ExportCallbackServices services) {
  window.on_take_photo([camera = std::move(camera), services = std::move(services)] {
    // Declared outside the locked block so the frame outlives it: an open save dialog then does
    // not keep the preview or a camera switch waiting for the camera.
    std::optional<scan::RgbImage> frame;
    {
      std::lock_guard hold(camera->mutex);
      if (!camera->camera)
        return;
      auto captured = scan::capture_frame(*camera->camera);
      if (!captured)
        return;
      frame = std::move(captured).value();
    }
    save_photo(std::move(*frame), *services.dialog, services.run_in_background);
  });
}

void install_export_pdf_callback(ui::MainWindow &window, std::shared_ptr<GridScanState> state,
                                 ExportCallbackServices services) {
  ExportServices export_services;
  export_services.dialog = std::move(services.dialog);
  export_services.run_in_background = std::move(services.run_in_background);
  window.on_export_pdf([state = std::move(state), export_services = std::move(export_services)] {
    std::string sheet_id;
    std::vector<ExportItem> items;
    {
      std::lock_guard hold(state->mutex);
      sheet_id = state->sheet_id;
      // The same test as in medicine_rows, so the report leaves out the codes that the list leaves
      // out.
      items = collect_export_items(state->cells, state->products, [](const std::string &text) {
        return domain::is_drug_code(text);
      });
    }
    handle_export_pdf(std::move(sheet_id), std::move(items), export_services);
  });
}

} // namespace velunor::app
