#pragma once
// Writing a whole file so that readers see either the old content or the new one, never a
// half-written file: the bytes go to a temporary file in the same folder, which is flushed to
// disk and then renamed over the target. A failed write leaves an existing file untouched.
// Writing through a symbolic link replaces the file the link points to (the temporary file then
// lies in that file's folder) and keeps the link.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace velunor {

// Creates or replaces `path` (or the file a symbolic link at `path` points to) with `bytes`. The
// error is the operating system's text for the step that failed (for example "Permission denied" or
// "No such file or directory").
Expected<void, std::string> write_file_atomically(const std::filesystem::path &path,
                                                  std::string_view bytes);

} // namespace velunor
