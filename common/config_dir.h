#pragma once
// The per-user configuration folder and the one setting kept in it: the folder of the last PDF
// export, so that the next export dialog opens there.
//
// The folder is VELUNOR_CONFIG_DIR when it is set and valid UTF-8 (an empty value is the current
// folder), else ".velunor" in the home folder. It is looked up again on every call. The setting
// is the file `last_pdf_export_dir`: the folder as UTF-8 text without a line end. Every failure
// here is silent: the export goes on with the dialog's own default folder.

#include <filesystem>
#include <optional>

namespace velunor {

inline constexpr const char *kConfigDirVariable = "VELUNOR_CONFIG_DIR";
inline constexpr const char *kLastExportDirFile = "last_pdf_export_dir";

std::filesystem::path config_dir();

// The remembered folder when the file can be read as UTF-8 and, trimmed of white space at both
// ends, names an existing folder.
std::optional<std::filesystem::path> read_remembered_export_dir();

// Remembers the folder of a chosen file (nothing when the path has no folder part). Creates the
// configuration folder with its parents when it is missing. Never fails.
void remember_export_dir(const std::filesystem::path &chosen_file);

} // namespace velunor
