// The picture decoders on any bytes: the first byte picks the format (as a file name's extension
// would), the rest is the file's content. A decoded picture must be as large as it says and
// within the pixel bound; anything else must be refused with an error, never a crash. The size
// read from the header alone (picture_size.h) must never crash either. The bound
// is kept small here so that the runs spend their time in the parsers, not in big allocations.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_input.h"
#include "scan/picture/picture_codec.h"
#include "scan/picture/picture_format.h"
#include "scan/picture/picture_size.h"

using velunor::fuzz::require;
namespace scan = velunor::scan;

namespace {

constexpr std::array kFormats = {scan::PictureFormat::Png,  scan::PictureFormat::Jpeg,
                                 scan::PictureFormat::Bmp,  scan::PictureFormat::Gif,
                                 scan::PictureFormat::Tiff, scan::PictureFormat::WebP,
                                 scan::PictureFormat::Pnm};
constexpr uint64_t kMaxPixels = 4'000'000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const scan::PictureFormat format = kFormats[data[0] % kFormats.size()];
  const auto announced = scan::announced_picture_size(std::span(data + 1, size - 1), format);
  require(!announced || (announced->width > 0 && announced->height > 0),
          "an announced size has pixels");
  const auto picture = scan::decode_picture(std::span(data + 1, size - 1), format, kMaxPixels);
  if (picture) {
    const uint64_t pixels = uint64_t{picture->width} * picture->height;
    require(pixels <= kMaxPixels, "a decoded picture keeps within the bound");
    require(picture->pixels.size() == pixels * 3, "three bytes per pixel");
  }
  return 0;
}
