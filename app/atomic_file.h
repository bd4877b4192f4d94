#pragma once
// Writing a whole file so that readers see either the old content or the new one, never a
// half-written file: the bytes go to a temporary file in the same folder, which is flushed to
// disk and then renamed over the target. A failed write leaves an existing file untouched.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace velunor::app {

// Creates or replaces `target` with `bytes`. The error is the operating system's text for the
// step that failed (for example "Permission denied" or "No such file or directory").
Expected<void, std::string> write_file_atomically(const std::filesystem::path &target,
                                                  std::string_view bytes);

} // namespace velunor::app
