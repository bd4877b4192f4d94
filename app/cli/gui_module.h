#pragma once
// Loading the GUI module (app/core/gui_module_call.h) beside the executable and running the GUI
// mode in it.

#include <memory>

#include "app/core/app_error.h"
#include "app/core/args.h"
#include "common/expected.h"
#include "common/prescription_db.h"

namespace velunor::app {

// Loads the module and runs the GUI mode (run_gui) in it. A module that cannot be loaded is
// an error of the window's creation.
Expected<void, AppError> run_gui_module(const Args &args, std::shared_ptr<const PrescriptionDb> db);

} // namespace velunor::app
