/*
 * Generates model files for tests by running a Python script, and keeps them in the build tree for
 * later runs. cached_models() derives a folder name from its inputs and calls make_models() only
 * if that folder does not exist yet.
 */
#include "support/model_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "support/paths.h"

namespace velunor::testing {

std::filesystem::path make_model_script() {
  return source_dir() / "tests" / "fixtures" / "make_model.py";
}

void make_models(const std::filesystem::path &dir, const std::string &batch_json) {
  std::filesystem::create_directories(dir);
  const auto batch = dir / "models.json";
  {
    // The inner scope closes the file, and so writes out its buffer, before the script reads it.
    std::ofstream out(batch);
    out << batch_json;
    if (!out)
      throw std::runtime_error("cannot write " + batch.string());
  }
  const std::string command =
      fmt::format("'{}' '{}' --batch '{}' --out-dir '{}'", kModelPython,
                  make_model_script().string(), batch.string(), dir.string());
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("make_model.py failed: " + command);
}

std::filesystem::path cached_models(const std::string &batch_json) {
  std::ifstream script(make_model_script(), std::ios::binary);
  const std::string code{std::istreambuf_iterator<char>(script), std::istreambuf_iterator<char>()};
  // The script's own text is part of the key, so editing either the script or the batch leads to a
  // new folder instead of stale models.
  const size_t key = std::hash<std::string>{}(code + '\0' + batch_json);
  const auto root = binary_dir() / "test-fixtures";
  const auto dir = root / fmt::format("models-{:016x}", key);
  if (std::filesystem::is_directory(dir))
    return dir;
  // Built aside and renamed into place, so that no process sees a half-built folder.
  const auto building = root / fmt::format("building-{:016x}-{}", key, ::getpid());
  std::error_code ec;
  // Clears what an earlier run with the same process id may have left behind.
  std::filesystem::remove_all(building, ec);
  make_models(building, batch_json);
  std::filesystem::rename(building, dir, ec);
  if (ec) // another process was first
    std::filesystem::remove_all(building, ec);
  // The rename error alone does not decide: the call succeeds if the folder exists, whichever
  // process placed it, and throws otherwise.
  if (!std::filesystem::is_directory(dir))
    throw std::runtime_error("cannot place the models in " + dir.string());
  return dir;
}

} // namespace velunor::testing
