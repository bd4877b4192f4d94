// The libraries depend one way only (ARCHITECTURE.md): each folder's sources, in nested folders
// too, include headers of the folders below it and of no other. Read from the sources
// themselves, so that a header included against the order fails here even where nothing of it
// is linked (the read check, for one, hears the readers only through its witness interface and
// includes none of scan/read). An include is followed as the compiler follows it, whether its
// name is in quotes or angle brackets, from the root or relative to the source.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/paths.h"

namespace vt = velunor::testing;
namespace fs = std::filesystem;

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

// Whether `path` lies in `folder` or in a folder nested in it (both relative to the root).
bool is_within(const fs::path &path, const fs::path &folder) {
  return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first ==
         folder.end();
}

// The library whose folder holds `path` (relative to the root), nested folders included; none
// for a path outside every library.
const Library *owner_of(const fs::path &path) {
  const Library *owner = nullptr;
  for (const Library &library : libraries())
    if (is_within(path, library.folder) &&
        (owner == nullptr || library.folder.size() > owner->folder.size()))
      owner = &library;
  return owner;
}

// A path relative to the root, or nothing when it leads out of it.
std::optional<fs::path> inside_root(const fs::path &path) {
  if (path.empty() || path.is_absolute() || *path.begin() == "..")
    return std::nullopt;
  return path;
}

// The header that `#include "name"` (`quoted`) or `#include <name>` in the source `source`
// names, relative to `root`, as the compiler finds it: a quoted name first in the source's own
// folder, then, like a name in angle brackets, from the root (the include folder of every
// library). A quoted name found in neither place (a header the build makes) is taken as written:
// from the source's folder when it starts there ("./", "../"), from the root otherwise.
std::optional<fs::path> included(const fs::path &root, const fs::path &source, bool quoted,
                                 const std::string &name) {
  const fs::path from_root = fs::path(name).lexically_normal();
  if (quoted) {
    const fs::path beside = (source.parent_path() / name).lexically_normal();
    if (fs::exists(root / beside) || (!fs::exists(root / from_root) && name.starts_with('.')))
      return inside_root(beside);
  }
  return inside_root(from_root);
}

// Every include, in the sources of the libraries under `root` (in nested folders too), of a
// header of another library that it may not use: "folder/file:line includes ...".
std::vector<std::string> includes_against_the_order(const fs::path &root) {
  const std::regex include(R"re(^\s*#\s*include\s*([<"])([^">]+)[">])re");
  std::vector<std::string> found;
  for (const Library &library : libraries()) {
    if (!fs::is_directory(root / library.folder))
      continue;
    for (const auto &entry : fs::recursive_directory_iterator(root / library.folder)) {
      const auto extension = entry.path().extension();
      if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
        continue;
      const fs::path source = entry.path().lexically_relative(root);
      if (owner_of(source) != &library)
        continue; // a library of its own nested in this one's folder
      std::ifstream in(entry.path());
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, include))
          continue;
        const auto header = included(root, source, m[1] == "\"", m[2]);
        const Library *used = header ? owner_of(*header) : nullptr;
        if (used == nullptr || used == &library || library.may_include.contains(used->folder))
          continue;
        found.push_back(source.string() + ':' + std::to_string(number) + " includes " +
                        m[0].str().substr(m.position(1) - m.position(0)) + " (" + used->folder +
                        ')');
      }
    }
  }
  return found;
}

TEST(Layering, EachLibraryIncludesOnlyTheLibrariesBelowIt) {
  for (const Library &library : libraries()) {
    const auto folder = vt::source_dir() / library.folder;
    ASSERT_TRUE(fs::is_directory(folder)) << library.folder;
    EXPECT_TRUE(std::any_of(fs::recursive_directory_iterator(folder),
                            fs::recursive_directory_iterator(),
                            [](const auto &entry) {
                              const auto extension = entry.path().extension();
                              return extension == ".h" || extension == ".cpp";
                            }))
        << library.folder << " holds no sources";
  }
  EXPECT_EQ(includes_against_the_order(vt::source_dir()), std::vector<std::string>{})
      << "includes against the order of the libraries";
}

// The check on a small tree made here: one source with one include, beside the headers it may
// name.
struct IncludeCase {
  std::string name;
  std::string source; // relative to the root
  std::string include;
  bool against_the_order;
};
void PrintTo(const IncludeCase &c, std::ostream *os) { *os << c.name; }

class OneInclude : public ::testing::TestWithParam<IncludeCase> {};

TEST_P(OneInclude, IsFoundAgainstTheOrderWhereverItIsAndHoweverItIsWritten) {
  const IncludeCase &c = GetParam();
  const vt::TempDir root;
  for (const char *header : {"scan/read/decoder.h", "scan/check/read_check.h",
                             "scan/check/code_place.h", "common/expected.h"}) {
    fs::create_directories((root.path() / header).parent_path());
    std::ofstream(root.path() / header) << "#pragma once\n";
  }
  fs::create_directories((root.path() / c.source).parent_path());
  std::ofstream(root.path() / c.source) << "// made by the test\n" << c.include << "\n";
  const std::vector<std::string> found = includes_against_the_order(root.path());
  if (c.against_the_order)
    EXPECT_EQ(found, std::vector<std::string>{c.source + ":2 " + "includes " +
                                              c.include.substr(c.include.find_first_of("<\"")) +
                                              " (scan/read)"});
  else
    EXPECT_EQ(found, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Includes, OneInclude,
    ::testing::Values(
        IncludeCase{"FromTheRoot", "scan/check/a.cpp", R"(#include "scan/read/decoder.h")", true},
        IncludeCase{"InANestedFolder", "scan/check/inner/deeper/a.cpp",
                    R"(#include "scan/read/decoder.h")", true},
        IncludeCase{"InAngleBrackets", "scan/check/a.cpp", "#include <scan/read/decoder.h>", true},
        IncludeCase{"RelativeToTheSource", "scan/check/a.h", R"(#  include "../read/decoder.h")",
                    true},
        IncludeCase{"RelativeFromANestedFolder", "scan/check/inner/a.cpp",
                    R"(#include "../../read/decoder.h")", true},
        IncludeCase{"RelativeToALibraryBelow", "scan/read/a.cpp",
                    R"(#include "../check/read_check.h")", false},
        IncludeCase{"BesideTheSource", "scan/check/a.cpp", R"(#include "code_place.h")", false},
        IncludeCase{"OfItsOwnFolderFromANestedOne", "scan/check/inner/a.cpp",
                    R"(#include "../code_place.h")", false},
        IncludeCase{"InAngleBracketsOfALibraryBelow", "scan/check/a.cpp",
                    "#include <common/expected.h>", false},
        IncludeCase{"OutsideTheProject", "scan/check/a.cpp", "#include <vector>", false}),
    [](const auto &info) { return info.param.name; });

} // namespace
