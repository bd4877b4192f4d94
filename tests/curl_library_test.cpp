// libcurl is loaded when the first download starts, not with the program: a scan that downloads
// nothing never loads it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "scan/model/curl_library.h"

namespace velunor::scan {
namespace {

// Whether a library whose file name starts with `name` is mapped into this process.
bool mapped(const std::string &name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/" + name) != std::string::npos)
      return true;
  return false;
}

TEST(CurlLibrary, LoadedOnlyWhenItIsFirstAskedFor) {
  // In a process of its own: the other tests of this program may have loaded it already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (mapped("libcurl"))
          std::_Exit(2); // loaded with the program
        const auto library = curl_library();
        if (!library || (*library)->easy_init == nullptr)
          std::_Exit(3);
        std::_Exit(mapped("libcurl") ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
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
  EXPECT_THAT(library.error(), testing::StartsWith("libcurl could not be loaded: "));
  EXPECT_THAT(library.error(), testing::HasSubstr("libcurl-of-no-package.so.4"));
}

} // namespace
} // namespace velunor::scan
