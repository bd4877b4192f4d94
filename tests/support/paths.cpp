/*
 * Makes a uniquely named folder under the system's temporary path and deletes it with its contents
 * when the object goes.
 */
#include "support/paths.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace velunor::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velunor-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

} // namespace velunor::testing
