#pragma once
// The fonts of the tests: files of the Debian font packages that scripts/setup.sh installs, and
// fontconfig configurations of their own that offer only chosen files, so that no test depends on
// the fonts a machine happens to have.
//
//   FontMachine machine({kNimbusSans, kNimbusSansBold, kDejaVuSans});
//   find_report_fonts(); // sees these three fonts only, while `machine` lives

#include <filesystem>
#include <optional>
#include <vector>

#include "support/paths.h"
#include "support/scoped_env.h"

namespace velunor::testing {

struct TestFont {
  const char *package;
  const char *file;
};

// TrueType.
inline constexpr TestFont kDejaVuSans{"fonts-dejavu-core",
                                      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
inline constexpr TestFont kDejaVuSansBold{"fonts-dejavu-core",
                                          "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"};
// TrueType, with Arial's metrics.
inline constexpr TestFont kLiberationSans{
    "fonts-liberation2", "/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf"};
inline constexpr TestFont kLiberationSansBold{
    "fonts-liberation2", "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"};
// OpenType with PostScript outlines (CFF), Helvetica's metrics.
inline constexpr TestFont kNimbusSans{
    "fonts-urw-base35", "/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf"};
inline constexpr TestFont kNimbusSansBold{
    "fonts-urw-base35", "/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf"};

// The font's file; a missing file is a test failure naming its package.
std::filesystem::path font_file(const TestFont &font);

// A fontconfig configuration with only the given fonts (copied into a folder of its own), its
// cache in a temporary folder and the alias rules of a common desktop: "Arial" takes its
// metric-compatible Liberation Sans, then Helvetica's Nimbus Sans, then the sans-serif fonts, of
// which DejaVu Sans comes first. FONTCONFIG_FILE names it while the object lives.
class FontMachine {
public:
  explicit FontMachine(const std::vector<TestFont> &fonts);
  // The folder of the fonts; a file added before fontconfig is next loaded is offered too.
  std::filesystem::path font_dir() const { return dir_.path() / "fonts"; }
  std::filesystem::path config_file() const { return dir_.path() / "fonts.conf"; }

private:
  TempDir dir_;
  std::optional<ScopedEnv> env_;
};

} // namespace velunor::testing
