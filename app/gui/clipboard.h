#pragma once
// Clipboard copies: one text from a copy button, or "Copiar todo" with every medicine of the
// Grid Scan list. Plain text on the system clipboard; the outcome is logged with the target
// velunor_scan::gui ("📋 Copied to clipboard" or "❌ Failed to set clipboard text: {}").
// Everything here runs on the UI thread.

#include <string>
#include <string_view>
#include <vector>

#include "ui/window_rows.h"

namespace velunor::app {

// One row of the Grid Scan list as the window shows it (number, code, description, status).
using SheetRowText = ui::SheetCellRow;

// The "Copiar todo" text: for every row whose status is exactly "detected" and whose code is not
// empty, its description and a line feed when the description is not empty, then its code and a
// line feed. Other rows contribute nothing.
std::string copy_all_text(const std::vector<ui::SheetCellRow> &rows);

// Replaces the clipboard's content with the text (also an empty one) and logs the outcome.
void copy_to_clipboard(std::string_view text);

// The handler of the window's `copy_text` callback.
void handle_copy_text(std::string_view text);

// The handler of `copy_all`, given the rows the window shows: copies their text when it is not
// empty; otherwise does nothing and logs nothing.
void handle_copy_all(const std::vector<ui::SheetCellRow> &rows);

} // namespace velunor::app
