#pragma once
// What both scan screens share: the context their start handlers hold and hand to each scan
// task, and how a medicine code finds its product.

#include <memory>
#include <optional>
#include <string_view>

#include "app/gui/background_runner.h"
#include "app/gui/gui_state.h"
#include "common/prescription_db.h"
#include "scan/read/barcode_decoder.h"
#include "ui/main_window.h"

namespace velunor::app {

// What a start handler holds and hands to each of its tasks; `State` is the screen's results.
template <class State> struct ScanContext {
  ui::WeakWindow window;
  std::shared_ptr<SharedCamera> camera;
  std::shared_ptr<const scan::BarcodeDecoder> decoder;
  std::shared_ptr<State> state;
  std::shared_ptr<const PrescriptionDb> db; // null: no product names
  BackgroundRunner run_task;
};

using CameraScanContext = ScanContext<CameraScanState>;
using SheetScanContext = ScanContext<GridScanState>;

// The product of a medicine code found by a screen: the code's national code looked up in the
// database. Nothing when the code holds no national code or the database does not know it.
std::optional<ProductInfo> lookup_medicine(const PrescriptionDb &db, std::string_view code);

} // namespace velunor::app
