// libcurl is loaded when the first download starts, not with the program: a scan that downloads
// nothing never loads it. (The test programs themselves may map it through other libraries.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "scan/model/curl_library.h"
#include "support/paths.h"
#include "support/run_program.h"

namespace velunor::scan {
namespace {

TEST(CurlLibrary, TheProgramDoesNotLoadItAtStart) {
  // The dynamic loader lists every library the program maps at its start, and runs nothing.
  const auto run = velunor::testing::run_program({velunor::testing::cli_path().string()},
                                                 {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, ::testing::HasSubstr("libc.so")); // the list is there
  EXPECT_THAT(run.out, ::testing::Not(::testing::HasSubstr("libcurl")));
}

TEST(CurlLibrary, LoadedWhenFirstAskedFor) {
  const auto library = curl_library();
  ASSERT_TRUE(library) << library.error();
  EXPECT_NE((*library)->easy_init, nullptr);
  EXPECT_NE((*library)->easy_setopt, nullptr);
  EXPECT_NE((*library)->easy_perform, nullptr);
}

TEST(CurlLibrary, OneLibraryForEveryCaller) {
  const auto first = curl_library();
  const auto second = curl_library();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
}

TEST(CurlLibrary, AMissingLibraryIsAnErrorThatNamesIt) {
  const auto library = load_curl_library("libcurl-of-no-package.so.4");
  ASSERT_FALSE(library);
  EXPECT_THAT(library.error(), ::testing::StartsWith("libcurl could not be loaded: "));
  EXPECT_THAT(library.error(), ::testing::HasSubstr("libcurl-of-no-package.so.4"));
}

} // namespace
} // namespace velunor::scan
