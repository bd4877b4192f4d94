// The entry point of the GUI module (see app/core/gui_module_call.h), with the window's QML types.

#include <QtQml/qqmlextensionplugin.h>

#include "app/core/gui_module_call.h"
#include "app/gui/gui.h"

Q_IMPORT_QML_PLUGIN(VelunorPlugin)

extern "C" __attribute__((visibility("default"))) void
velunor_gui_main(velunor::app::GuiModuleCall &call) {
  call.result = velunor::app::run_gui(*call.args, std::move(call.db));
}
