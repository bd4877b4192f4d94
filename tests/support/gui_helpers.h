#pragma once
// Helpers for the tests of the window's controller: the application object, waiting while the
// event loop runs, running what was posted to it, and window pictures read back as RGB.

#include <chrono>
#include <functional>

#include <QImage>

#include "scan/core/rgb_image.h"
#include "support/wait_limit.h"

class QWindow;

namespace velunor::testing {

// The process's application object as the program makes it (QApplication, for the dialogs).
// Call before anything else creates one.
void ensure_widgets_application();

// Runs the event loop until `done` holds or the time is up; gives the last value of `done`.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout = kWaitLimit);

// Waits until the window is exposed (QTest's wait, with the tests' bound in place of its 5 s).
bool wait_for_exposed(QWindow *window);

// Runs the events already posted to this thread, among them the closures that other threads
// posted before the call (the window's posting), then deletes the objects whose deletion was
// deferred until now (deleteLater, as list views do with the delegates they let go). The event
// loop would do both later, at a time that depends on the machine's load; a test that checks
// what the closures did, or counts items, runs them first.
void run_posted_events();

// A window picture as RGB bytes (empty for a null picture).
scan::RgbImage rgb_from_qimage(const QImage &image);

} // namespace velunor::testing
