#pragma once
// The fixtures kept beside the project (../shared from the repository root), which are never
// copied into it. A test that reads them needs them in CI: there a missing folder fails the
// test; elsewhere the test is skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velunor::testing {

// ../shared beside the repository, as the build was configured.
inline std::filesystem::path shared_dir() { return VELUNOR_SHARED_DIR; }

// Whether the tests run in CI: the variable CI holds a non-empty value.
bool running_in_ci();

// Why `path` cannot be used (it does not exist), or none when it exists.
std::optional<std::string> missing_fixture(const std::filesystem::path &path);

} // namespace velunor::testing

// Ends the test (or its SetUp) when `path` is missing: a failure in CI, a skip elsewhere.
#define VELUNOR_REQUIRE_SHARED_FIXTURE(path)                                                       \
  do {                                                                                             \
    if (const auto velunor_missing_ = ::velunor::testing::missing_fixture(path)) {                 \
      if (::velunor::testing::running_in_ci())                                                     \
        GTEST_FAIL() << *velunor_missing_ << " (CI is set: the fixtures must be there)";           \
      else                                                                                         \
        GTEST_SKIP() << *velunor_missing_;                                                         \
    }                                                                                              \
  } while (false)
