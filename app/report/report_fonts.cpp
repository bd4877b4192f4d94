#include "app/report/report_fonts.h"

#include <memory>

#include <fontconfig/fontconfig.h>

#include "app/report/truetype_check.h"

namespace velunor::app {

namespace {

struct ConfigDeleter {
  void operator()(FcConfig *config) const { FcConfigDestroy(config); }
};
struct PatternDeleter {
  void operator()(FcPattern *pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetDeleter {
  void operator()(FcFontSet *set) const { FcFontSetDestroy(set); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;
using FontSet = std::unique_ptr<FcFontSet, FontSetDeleter>;

constexpr const char *kFamily = "Arial";

// Whether a candidate of fontconfig's list can be the font of the weight: an upright face of
// the weight (a bold face at least semi-bold), the first face of its file (the PDF library
// loads that one), and, as far as fontconfig knows, TrueType; its file still has to pass the
// check.
bool is_candidate(const FcPattern *font, int weight) {
  int found_weight = FC_WEIGHT_REGULAR;
  FcPatternGetInteger(font, FC_WEIGHT, 0, &found_weight);
  if (weight >= FC_WEIGHT_BOLD && found_weight < FC_WEIGHT_DEMIBOLD)
    return false;
  int slant = FC_SLANT_ROMAN;
  FcPatternGetInteger(font, FC_SLANT, 0, &slant);
  if (slant != FC_SLANT_ROMAN)
    return false;
  int index = 0;
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  if (index != 0)
    return false;
  FcChar8 *format = nullptr;
  if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) == FcResultMatch && format &&
      FcStrCmp(format, reinterpret_cast<const FcChar8 *>("TrueType")) != 0)
    return false;
  return true;
}

// The first of fontconfig's candidates for "Arial" in the weight, best first, that can be the
// font of the weight and whose file passes the TrueType check.
std::optional<std::filesystem::path> find_font(FcConfig *config, int weight) {
  Pattern wanted(FcPatternCreate());
  if (!wanted)
    return std::nullopt;
  FcPatternAddString(wanted.get(), FC_FAMILY, reinterpret_cast<const FcChar8 *>(kFamily));
  FcPatternAddInteger(wanted.get(), FC_WEIGHT, weight);
  FcPatternAddInteger(wanted.get(), FC_SLANT, FC_SLANT_ROMAN);
  if (!FcConfigSubstitute(config, wanted.get(), FcMatchPattern))
    return std::nullopt;
  FcDefaultSubstitute(wanted.get());
  FcResult result = FcResultNoMatch;
  // Untrimmed: a font that adds no characters to the ones before it is still a candidate.
  FontSet sorted(FcFontSort(config, wanted.get(), FcFalse, nullptr, &result));
  if (!sorted)
    return std::nullopt;
  for (int i = 0; i < sorted->nfont; ++i) {
    const FcPattern *font = sorted->fonts[i];
    FcChar8 *file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file || !*file ||
        !is_candidate(font, weight))
      continue;
    std::filesystem::path path(reinterpret_cast<const char *>(file));
    if (check_truetype_file(path))
      return path;
  }
  return std::nullopt;
}

} // namespace

ReportFontFiles find_report_fonts() {
  std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
  if (!config)
    return {};
  return ReportFontFiles{
      .regular = find_font(config.get(), FC_WEIGHT_REGULAR),
      .bold = find_font(config.get(), FC_WEIGHT_BOLD),
  };
}

} // namespace velunor::app
