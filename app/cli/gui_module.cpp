#include "app/cli/gui_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "app/core/gui_module_call.h"

namespace velunor::app {

namespace {

using Entry = void (*)(GuiModuleCall &);

AppError module_error(std::string cause) {
  return AppError("Failed to create the window", {std::move(cause)});
}

// Beside the executable; the executable's own path comes from the system.
std::filesystem::path module_path() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    return kGuiModuleFile;
  return program.parent_path() / kGuiModuleFile;
}

} // namespace

Expected<void, AppError> run_gui_module(const Args &args,
                                        std::shared_ptr<const PrescriptionDb> db) {
  const std::filesystem::path path = module_path();
  // Kept loaded until the process ends: Qt's objects and exit handlers live in it.
  void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char *reason = ::dlerror();
    return unexpected(module_error(reason != nullptr ? reason : "cannot load " + path.string()));
  }
  const auto entry = reinterpret_cast<Entry>(::dlsym(module, kGuiModuleEntry));
  if (entry == nullptr)
    return unexpected(module_error(path.string() + " has no entry point"));
  GuiModuleCall call{&args, std::move(db), {}};
  entry(call);
  return std::move(call.result);
}

} // namespace velunor::app
