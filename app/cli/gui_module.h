#pragma once
// The GUI mode lives in a module of its own (velunor-scan-gui.so beside the executable), loaded
// only when the window is to open: a command-line run then loads none of the GUI's libraries
// (Qt Quick, Widgets, the PDF and font libraries).

#include <memory>

#include "app/cli/app_error.h"
#include "app/cli/args.h"
#include "common/expected.h"
#include "common/prescription_db.h"

namespace velunor::app {

// What the executable hands to the module's entry point, and the result it gets back.
struct GuiModuleCall {
  const Args *args = nullptr;
  std::shared_ptr<const PrescriptionDb> db;
  Expected<void, AppError> result;
};

// The module's entry point: `extern "C" void velunor_gui_main(GuiModuleCall &)`.
inline constexpr const char *kGuiModuleEntry = "velunor_gui_main";
inline constexpr const char *kGuiModuleFile = "velunor-scan-gui.so";

// Loads the module and runs the GUI mode (run_gui) in it. A module that cannot be loaded is
// an error of the window's creation.
Expected<void, AppError> run_gui_module(const Args &args, std::shared_ptr<const PrescriptionDb> db);

} // namespace velunor::app
