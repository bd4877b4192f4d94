#pragma once
// Scanned texts and database names are outside input: before they reach the console, control
// characters are shown as visible escapes so that a crafted barcode cannot move the cursor,
// retitle the terminal or forge log lines. The GS separator (0x1D) of GS1 texts stays as read.

#include <string>
#include <string_view>

namespace velunor {

// C0 controls (but GS), DEL and C1 controls become \xNN / \u{NN}; bytes that are not valid
// UTF-8 become \xNN; everything else is kept.
std::string printable(std::string_view text);

} // namespace velunor
