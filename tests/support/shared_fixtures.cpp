/*
 * Answers the two questions behind failing or skipping a test: whether it runs in CI, and whether
 * its fixture path exists.
 */
#include "support/shared_fixtures.h"

#include <cstdlib>
#include <system_error>

namespace velunor::testing {

bool running_in_ci() {
  const char *value = std::getenv("CI");
  return value != nullptr && *value != '\0';
}

std::optional<std::string> missing_fixture(const std::filesystem::path &path) {
  // With an error_code, a path that cannot be examined counts as missing instead of throwing.
  std::error_code error;
  if (std::filesystem::exists(path, error))
    return std::nullopt;
  return "the fixtures are not beside the project at " + path.string();
}

} // namespace velunor::testing
