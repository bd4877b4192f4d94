#pragma once
// The main body: logging, command line, product database, then the command-line scan or the GUI.

#include "app/core/app_error.h"
#include "common/expected.h"

namespace velunor::app {

using MainResult = Expected<void, AppError>;

// Runs the main body on the calling thread and returns its result.
MainResult run_async_main(int argc, char **argv);
MainResult async_main(int argc, char **argv);

} // namespace velunor::app
