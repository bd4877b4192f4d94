// The fixtures kept beside the project: a test that needs them fails in CI when they are
// missing, and is skipped elsewhere.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/shared_fixtures.h"

namespace vt = velunor::testing;

namespace {

// A folder that is never there.
std::filesystem::path absent() { return vt::shared_dir() / "fixtures" / "no-such-folder-here"; }

void require_absent() { VELUNOR_REQUIRE_SHARED_FIXTURE(absent()); }

TEST(SharedFixtures, CiMeansTheVariableHoldsSomething) {
  {
    const vt::ScopedEnv ci("CI", std::nullopt);
    EXPECT_FALSE(vt::running_in_ci());
  }
  {
    const vt::ScopedEnv ci("CI", "");
    EXPECT_FALSE(vt::running_in_ci());
  }
  {
    const vt::ScopedEnv ci("CI", "true");
    EXPECT_TRUE(vt::running_in_ci());
  }
}

TEST(SharedFixtures, MissingFolderFailsTheTestInCi) {
  const vt::ScopedEnv ci("CI", "1");
  EXPECT_FATAL_FAILURE(require_absent(), "no-such-folder-here");
  EXPECT_FALSE(::testing::Test::IsSkipped());
}

TEST(SharedFixtures, MissingFolderIsNamedAndAPresentOneIsNot) {
  const auto missing = vt::missing_fixture(absent());
  ASSERT_TRUE(missing.has_value());
  EXPECT_NE(missing->find(absent().string()), std::string::npos);
  EXPECT_EQ(vt::missing_fixture(vt::source_dir()), std::nullopt);
}

} // namespace
