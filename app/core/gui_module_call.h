#pragma once
// The GUI mode lives in a module of its own (velunor-scan-gui.so beside the executable), loaded
// only when the window is to open: a command-line run then loads none of the GUI's libraries
// (Qt Quick, Widgets, the PDF and font libraries). This is what passes between the two: the
// executable loads the module (app/cli/gui_module.h), the module's entry runs the GUI mode
// (app/gui/gui_module_entry.cpp).

#include <memory>

#include "app/core/app_error.h"
#include "app/core/args.h"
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

} // namespace velunor::app
