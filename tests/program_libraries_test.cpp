// The command line loads none of the GUI's libraries (nor OpenCV's image-file module and what it
// drags in): the dynamic loader's own report of a real run lists what was loaded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/paths.h"
#include "support/run_program.h"

namespace vt = velunor::testing;

namespace {

// The shared libraries whose initialisers ran, as the loader reports them (LD_DEBUG=libs).
std::vector<std::string> loaded_libraries(const std::vector<std::string> &arguments) {
  vt::TempDir home;
  std::vector<std::string> args = {vt::cli_path().string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  const auto run = vt::run_program(args, {{"HOME", home.path().string()}, {"LD_DEBUG", "libs"}});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> libraries;
  const std::string marker = "calling init: ";
  for (std::size_t at = run.err.find(marker); at != std::string::npos;
       at = run.err.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    libraries.push_back(run.err.substr(start, run.err.find('\n', start) - start));
  }
  EXPECT_FALSE(libraries.empty()) << "the loader reported nothing";
  return libraries;
}

struct CommandCase {
  const char *name;
  std::vector<std::string> arguments;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class CommandLineRun : public ::testing::TestWithParam<CommandCase> {};

} // namespace

TEST_P(CommandLineRun, LoadsNoGuiOrImageFileModuleLibrary) {
  for (const std::string &library : loaded_libraries(GetParam().arguments))
    for (const char *unwanted : {"libQt6", "velunor-scan-gui", "libhpdf", "libfontconfig",
                                 "libopencv_imgcodecs", "libgdal"})
      EXPECT_EQ(library.find(unwanted), std::string::npos) << library;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandLineRun,
    ::testing::Values(CommandCase{"Help", {"--help"}},
                      CommandCase{"PackScan",
                                  {(vt::source_dir() / "samples" / "pack_ean13.png").string()}}),
    [](const auto &info) { return std::string(info.param.name); });
