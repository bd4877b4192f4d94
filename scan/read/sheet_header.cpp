// The sheet identifier: a Code 128 "QZ..." code in a strip along the left edge (upright sheet)
// or along the right edge (sheet upside down).

#include <string_view>

#include "common/logging.h"
#include "common/printable.h"
#include "scan/core/image_ops.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/box_geometry.h"
#include "scan/read/zxing_reader.h"

namespace velunor::scan {

namespace {

// Every sheet identifier begins with these letters.
constexpr std::string_view kSheetIdPrefix = "QZ";

bool is_sheet_id(std::string_view text) { return text.starts_with(kSheetIdPrefix); }

std::optional<std::string> read_identifier(const RgbImage &picture, const ReaderHints &hints) {
  auto read = zxing_read(to_luma(picture), hints);
  if (read && is_sheet_id(read->text))
    return std::move(read->text);
  return std::nullopt;
}

} // namespace

std::optional<std::string> decode_sheet_id(const RgbImage &strip, const ReaderHints &hints) {
  try {
    if (auto id = read_identifier(strip, hints))
      return id;
    return read_identifier(rotate180(strip), hints);
  } catch (...) { // allocation of the grey or turned copy
    return std::nullopt;
  }
}

SheetHeader BarcodeDecoder::decode_header(const RgbImage &image) const {
  auto &log = log::logger(log::kDecoder);
  const uint32_t strip = identifier_strip_width(image.width);
  ReaderHints hints;
  hints.possible_formats = {BarcodeFormat::Code128};
  hints.try_harder = true;

  if (auto id = decode_sheet_id(crop(image, 0, 0, strip, image.height), hints)) {
    log.info("📋 Sheet ID found in LEFT strip: {}", printable(*id));
    return {{std::move(*id)}, false};
  }
  if (auto id = decode_sheet_id(crop(image, image.width - strip, 0, strip, image.height), hints)) {
    log.info("📋 Sheet ID found in RIGHT strip: {}", printable(*id));
    return {{std::move(*id)}, true};
  }
  log.info("ℹ️  No valid QZ sheet identifier found in left or right strips");
  return {{}, false};
}

} // namespace velunor::scan
