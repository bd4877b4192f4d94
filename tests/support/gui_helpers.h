#pragma once
// Helpers for the tests of the window's controller: the application object, waiting while the
// event loop runs, and window pictures read back as RGB.

#include <chrono>
#include <functional>

#include <QImage>

#include "scan/core/rgb_image.h"

namespace velunor::testing {

// The process's application object as the program makes it (QApplication, for the dialogs).
// Call before anything else creates one.
void ensure_widgets_application();

// Runs the event loop until `done` holds or the time is up; gives the last value of `done`.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs the event loop for a while.
void process_events_for(std::chrono::milliseconds duration);

// A window picture as RGB bytes (empty for a null picture).
scan::RgbImage rgb_from_qimage(const QImage &image);

} // namespace velunor::testing
