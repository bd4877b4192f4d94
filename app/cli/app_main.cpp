#include "app/cli/app_main.h"

#include "app/cli/cli_scan.h"
#include "app/cli/gui_module.h"
#include "app/core/args.h"
#include "common/logging.h"
#include "common/prescription_db.h"

namespace velunor::app {

MainResult async_main(int argc, char **argv) {
  log::init_logging();
  const Args args = Args::parse(argc, argv);
  const std::shared_ptr<const PrescriptionDb> db = load_prescription_db(default_db_path());
  if (args.image)
    return run_cli_scan(*args.image, args.grid, args.yolo, args.save_failed, db.get());
  return run_gui_module(args, db);
}

// Everything runs on plain threads owned by the parts that need them (the scan tasks, the box
// decoding pool, the database workers), so the main body simply runs on the calling thread.
MainResult run_async_main(int argc, char **argv) { return async_main(argc, argv); }

} // namespace velunor::app
