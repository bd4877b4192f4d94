/*
 * Sets up a private fontconfig: copies the chosen fonts into a temporary folder, writes a
 * configuration whose only font folder is that one, then points FONTCONFIG_FILE at it.
 */
#include "support/test_fonts.h"

#include <fstream>

#include <gtest/gtest.h>

namespace velunor::testing {

namespace fs = std::filesystem;

fs::path font_file(const TestFont &font) {
  // ADD_FAILURE records the failure without stopping the test, so the path is returned even when
  // nothing is there.
  if (!fs::is_regular_file(font.file))
    ADD_FAILURE() << font.file << " is missing: scripts/setup.sh installs " << font.package;
  return font.file;
}

FontMachine::FontMachine(const std::vector<TestFont> &fonts) {
  fs::create_directories(font_dir());
  fs::create_directories(dir_.path() / "cache");
  for (const auto &font : fonts) {
    const fs::path file = font_file(font);
    // Copy errors are dropped here: font_file has already reported a missing file, and a font
    // listed twice merely fails its second copy.
    std::error_code ec;
    fs::copy_file(file, font_dir() / file.filename(), ec);
  }
  // The unnamed stream closes at the end of this statement, so the file is written out before the
  // variable names it.
  std::ofstream(config_file())
      << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
      << "  <dir>" << font_dir().string() << "</dir>\n"
      << "  <cachedir>" << (dir_.path() / "cache").string() << "</cachedir>\n"
      << "  <alias binding=\"same\"><family>Arial</family>\n"
      << "    <accept><family>Liberation Sans</family><family>Nimbus Sans</family></accept>\n"
      << "  </alias>\n"
      << "  <alias><family>Arial</family><default><family>sans-serif</family></default></alias>\n"
      << "  <alias><family>sans-serif</family><prefer><family>DejaVu Sans</family></prefer>"
         "</alias>\n"
      << "</fontconfig>\n";
  env_.emplace("FONTCONFIG_FILE", config_file().string());
}

} // namespace velunor::testing
