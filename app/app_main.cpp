/*
 * Sets up logging and parses the arguments, which may end the process for help or a usage error,
 * then returns an error either way.
 */
#include "app/app_main.h"

#include "app/args.h"
#include "common/logging.h"

namespace velunor {

MainResult async_main(int argc, char **argv) {
  log::init_logging();
  const Args args = Args::parse(argc, argv);
  if (args.image)
    return unexpected(AppError("command-line scan is not available in this build"));
  return unexpected(AppError("the window is not available in this build"));
}

MainResult run_async_main(int argc, char **argv) { return async_main(argc, argv); }

} // namespace velunor
