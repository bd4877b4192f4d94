#include "app/report/report_fonts.h"

#include <memory>

#include <fontconfig/fontconfig.h>

namespace velunor::app {

namespace {

struct ConfigDeleter {
  void operator()(FcConfig *config) const { FcConfigDestroy(config); }
};
struct PatternDeleter {
  void operator()(FcPattern *pattern) const { FcPatternDestroy(pattern); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

constexpr const char *kFamily = "Arial";

std::optional<std::filesystem::path> match(FcConfig *config, int weight) {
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
  Pattern found(FcFontMatch(config, wanted.get(), &result));
  if (!found || result != FcResultMatch)
    return std::nullopt;
  FcChar8 *file = nullptr;
  if (FcPatternGetString(found.get(), FC_FILE, 0, &file) != FcResultMatch || !file || !*file)
    return std::nullopt;
  int found_weight = FC_WEIGHT_REGULAR;
  FcPatternGetInteger(found.get(), FC_WEIGHT, 0, &found_weight);
  if (weight >= FC_WEIGHT_BOLD && found_weight < FC_WEIGHT_DEMIBOLD)
    return std::nullopt;
  int slant = FC_SLANT_ROMAN;
  FcPatternGetInteger(found.get(), FC_SLANT, 0, &slant);
  if (slant != FC_SLANT_ROMAN)
    return std::nullopt;
  return std::filesystem::path(reinterpret_cast<const char *>(file));
}

} // namespace

ReportFontFiles find_report_fonts() {
  std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
  if (!config)
    return {};
  return ReportFontFiles{
      .regular = match(config.get(), FC_WEIGHT_REGULAR),
      .bold = match(config.get(), FC_WEIGHT_BOLD),
  };
}

} // namespace velunor::app
