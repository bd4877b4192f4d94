#include "support/model_fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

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

} // namespace velunor::testing
