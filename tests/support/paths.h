#pragma once
// Paths known to the tests at build time, and a temporary folder that removes itself.

#include <filesystem>
#include <string>

namespace velunor::testing {

inline std::filesystem::path source_dir() { return VELUNOR_SOURCE_DIR; }
inline std::filesystem::path binary_dir() { return VELUNOR_BINARY_DIR; }
inline std::filesystem::path cli_path() { return VELUNOR_CLI_PATH; }

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace velunor::testing
