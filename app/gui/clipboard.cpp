/*
 * Builds the text for copying the whole sheet list and puts text on the system clipboard. Single
 * copies and whole-list copies share one path, which checks that the clipboard may be used, sets
 * the text and reads it back to learn the outcome. The log tells success or failure but not the
 * copied text.
 */
#include "app/gui/clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>
#include <QThread>

#include "common/logging.h"

namespace velunor::app {

namespace {

constexpr const char *kPlaceFailed =
    "Unknown error while interacting with the clipboard: Could not place the specified text to "
    "the clipboard";

} // namespace

// A detected row with description "1: X" and code "123" adds "1: X", a line feed, "123" and a line
// feed; without the description it adds only the code and its line feed.
std::string copy_all_text(const std::vector<ui::SheetCellRow> &rows) {
  std::string text;
  for (const auto &row : rows) {
    if (row.status != "detected" || row.code.empty())
      continue;
    if (!row.description.empty()) {
      text += row.description;
      text += '\n';
    }
    text += row.code;
    text += '\n';
  }
  return text;
}

void copy_to_clipboard(std::string_view text) {
  auto &log = log::logger(log::kGui);
  // The cast gives null both when no application exists and when it is one without a GUI, and the
  // test below then stops before asking for its thread.
  auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
  // The clipboard belongs to the UI thread of a running GUI application.
  QClipboard *clipboard =
      app && QThread::currentThread() == app->thread() ? QGuiApplication::clipboard() : nullptr;
  if (!clipboard) {
    log.error("❌ Failed to set clipboard text: {}", kPlaceFailed);
    return;
  }
  // The length is passed explicitly because a string_view need not end in a null character.
  const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  clipboard->setText(value, QClipboard::Clipboard);
  // Qt reports no failure of its own; reading back tells whether the text was placed.
  if (clipboard->text(QClipboard::Clipboard) != value) {
    // A differing text is reported as a failure, also when something else replaced the clipboard's
    // content between the two calls.
    log.error("❌ Failed to set clipboard text: {}", kPlaceFailed);
    return;
  }
  log.info("📋 Copied to clipboard");
}

void handle_copy_text(std::string_view text) { copy_to_clipboard(text); }

void handle_copy_all(const std::vector<ui::SheetCellRow> &rows) {
  const std::string text = copy_all_text(rows);
  // With no row to copy, the clipboard keeps what it had; passing the empty text on would have
  // replaced it.
  if (!text.empty())
    copy_to_clipboard(text);
}

} // namespace velunor::app
