/*
 * Supports GUI tests that have to drive Qt's event loop themselves: it creates the application
 * object, pumps events until a condition or a time limit is met, flushes posted work and converts
 * pictures to packed RGB.
 */
#include "support/gui_helpers.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <cstring>
#include <stdexcept>

#include "ui/gui_application.h"

namespace velunor::testing {

void ensure_widgets_application() {
  auto app = ui::ensure_application(&ui::make_application<QApplication>);
  if (!app)
    throw std::runtime_error("no application object: " + app.error());
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Events run before each check, so even a zero timeout gives one pass, and a condition met in
    // the last pass still counts as success.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done())
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    QThread::msleep(2);
  }
}

bool wait_for_exposed(QWindow *window) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit);
  return QTest::qWaitForWindowExposed(window, static_cast<int>(limit.count()));
}

void run_posted_events() {
  // Posted closures go first, since they may themselves call deleteLater; the second call then
  // deletes those objects too.
  QCoreApplication::sendPostedEvents();
  // Asked for by name, deferred deletions are carried out whatever loop level posted them;
  // events processed outside a running loop leave those posted at the outermost level waiting.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

scan::RgbImage rgb_from_qimage(const QImage &image) {
  if (image.isNull())
    return {};
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  scan::RgbImage out(static_cast<uint32_t>(rgb.width()), static_cast<uint32_t>(rgb.height()));
  // QImage pads its scan lines to multiples of four bytes, so a width of 5 has 15 bytes of pixels
  // in a 16-byte line. Copying line by line leaves the padding out.
  const size_t row = static_cast<size_t>(rgb.width()) * 3;
  for (int y = 0; y < rgb.height(); ++y)
    std::memcpy(out.pixels.data() + row * static_cast<size_t>(y), rgb.constScanLine(y), row);
  return out;
}

} // namespace velunor::testing
