#pragma once
// Tiny localisation models for the tests, built by tests/fixtures/make_model.py with Debian's
// python3-onnx (see that script for the JSON description of a model).

#include <filesystem>
#include <string>

namespace velunor::testing {

// The interpreter that has python3-onnx and numpy.
inline constexpr const char *kModelPython = "/usr/bin/python3";

std::filesystem::path make_model_script();
// Builds every model of `batch_json` (a JSON list of model descriptions, each with its "file")
// into `dir` in one run of the script. Throws std::runtime_error when the script fails.
void make_models(const std::filesystem::path &dir, const std::string &batch_json);
// The same, built once into the build folder and reused by later test processes (the folder's
// name follows the description and the script, so a change builds afresh). Safe when several
// test processes ask at once.
std::filesystem::path cached_models(const std::string &batch_json);

} // namespace velunor::testing
