#pragma once
// Outside texts (scanned texts, file names, arguments, database names, library and device
// messages) are shown on the console as visible escapes where they hold a character that would
// change what the console shows: a control character could move the cursor, retitle the
// terminal or forge log lines, and a bidirectional control or a line separator could show a file
// name reversed or break a line in two.

#include <string>
#include <string_view>

namespace velunor {

// The text as it may be shown. C0 controls and DEL become \xNN, C1 controls \u{NN}; the line and
// paragraph separators (U+2028, U+2029) and the bidirectional controls (ALM U+061C, LRM and RLM
// U+200E/U+200F, the embeddings and overrides U+202A–U+202E, the isolates U+2066–U+2069) become
// \u{NNNN}; bytes that are not well-formed UTF-8 (common/utf8.h) become \xNN, one escape a byte.
// Everything else is kept.
std::string printable(std::string_view text);

// A scanned code as it may be shown: as printable, but the GS separator (0x1D) of a GS1 element
// string stays as read, since it belongs to the code. Only for the text of a code; any other
// outside text goes through printable.
std::string printable_code(std::string_view code);

} // namespace velunor
