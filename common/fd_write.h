#pragma once

#include <string_view>

namespace velunor {

// Writes all of `text` to a file descriptor, retrying short writes and interruptions. A closed
// or broken stream drops the rest silently: console output is never worth a failure.
void write_all(int fd, std::string_view text);

} // namespace velunor
