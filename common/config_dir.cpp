/*
 * Finds the settings folder from the environment or the home folder and reads or replaces one
 * small text file in it. A read passes size, UTF-8, white space and folder checks in turn, and
 * failing one gives an empty result; a write drops its errors.
 */
#include "common/config_dir.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "common/atomic_file.h"
#include "common/home.h"
#include "common/regular_file.h"
#include "common/utf8.h"

namespace velunor {

namespace {

// A folder path is far shorter; anything larger is not a remembered folder.
constexpr std::size_t kMaxSettingBytes = 64 * 1024;

// Only a regular file: a FIFO at the path would otherwise stop the export until a writer came.
std::optional<std::string> read_small_file(const std::filesystem::path &path) {
  auto file = open_regular_file(path);
  if (!file)
    return std::nullopt;
  auto content = file->read_all(kMaxSettingBytes);
  if (!content)
    return std::nullopt;
  return std::string(content->begin(), content->end());
}

} // namespace

std::filesystem::path config_dir() {
  if (const char *value = std::getenv(kConfigDirVariable); value && is_valid_utf8(value))
    return std::filesystem::path(value);
  return home_dir() / ".velunor";
}

std::optional<std::filesystem::path> read_remembered_export_dir() {
  const auto content = read_small_file(config_dir() / kLastExportDirFile);
  if (!content || !is_valid_utf8(*content))
    return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*content);
  if (trimmed.empty())
    return std::nullopt;
  // `trimmed` is a view into `content`, so the path is built from a copy of it.
  std::filesystem::path folder{std::string(trimmed)};
  std::error_code ec;
  // The error_code form returns false where the other would throw, for example on a folder that
  // may not be searched.
  if (!std::filesystem::is_directory(folder, ec))
    return std::nullopt;
  return folder;
}

void remember_export_dir(const std::filesystem::path &chosen_file) {
  const std::filesystem::path folder = chosen_file.parent_path();
  // A bare "plan.pdf" has no parent path, so the folder remembered before stays.
  if (folder.empty())
    return;
  const std::filesystem::path dir = config_dir();
  std::error_code ec;
  // An empty `dir` means the current folder, which needs no creating.
  if (!dir.empty() && !std::filesystem::exists(dir, ec))
    std::filesystem::create_directories(dir, ec);
  (void)write_file_atomically(dir / kLastExportDirFile, path_to_utf8_lossy(folder));
}

} // namespace velunor
