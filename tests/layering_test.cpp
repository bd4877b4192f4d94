// The libraries depend one way only (ARCHITECTURE.md): each folder's sources include headers of
// the folders below it and of no other. Read from the sources themselves, so that a header
// included against the order fails here even where nothing of it is linked (the read check, for
// one, hears the readers only through its witness interface and includes none of scan/read).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/paths.h"

namespace vt = velunor::testing;

namespace {

struct Library {
  std::string folder;
  std::set<std::string> may_include; // besides its own folder
};

const std::vector<Library> &libraries() {
  static const std::set<std::string> scan = {"common",      "scan/core",  "scan/picture",
                                             "scan/camera", "scan/model", "scan/check",
                                             "scan/read"};
  static const std::vector<Library> all = [] {
    std::set<std::string> cli = scan, gui = scan;
    cli.insert({"model/domain", "app/core"});
    gui.insert({"model/domain", "app/core", "app/report", "ui"});
    return std::vector<Library>{
        {"common", {}},
        {"model/domain", {"common"}},
        {"scan/core", {"common"}},
        {"scan/picture", {"common", "scan/core"}},
        {"scan/camera", {"common", "scan/core", "scan/picture"}},
        {"scan/model", {"common", "scan/core"}},
        {"scan/check", {"common", "scan/core"}},
        {"scan/read", {"common", "scan/core", "scan/picture", "scan/model", "scan/check"}},
        {"ui", {"common"}},
        {"app/core", {"common"}},
        {"app/cli", cli},
        {"app/report", {"common"}},
        {"app/gui", gui},
    };
  }();
  return all;
}

// The folder of a project header named in an include ("scan/read/decoder.h" -> "scan/read"),
// or nothing for a header beside the source or outside the project.
std::string folder_of(const std::string &header) {
  const auto slash = header.rfind('/');
  return slash == std::string::npos ? std::string() : header.substr(0, slash);
}

TEST(Layering, EachLibraryIncludesOnlyTheLibrariesBelowIt) {
  std::set<std::string> known;
  for (const Library &library : libraries())
    known.insert(library.folder);
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const Library &library : libraries()) {
    const auto folder = vt::source_dir() / library.folder;
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << library.folder;
    int sources = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
        continue;
      ++sources;
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, include))
          continue;
        const std::string used = folder_of(m[1]);
        if (used.empty() || used == library.folder || !known.contains(used))
          continue;
        EXPECT_TRUE(library.may_include.contains(used))
            << library.folder << '/' << entry.path().filename().string() << ':' << number
            << " includes " << m[1] << ", against the order of the libraries";
      }
    }
    EXPECT_GT(sources, 0) << library.folder << " holds no sources";
  }
}

} // namespace
