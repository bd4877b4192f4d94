// TIFF through libtiff, read from and written to memory. The first page is read through
// libtiff's RGBA interface, which knows every photometric kind, into the result's own buffer.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <tiffio.h>

#include "scan/picture/jpeg_head.h"
#include "scan/picture/picture_codecs.h"

namespace velunor::scan::codec {

namespace {

// The largest tile of a picture smaller than it: tiles of up to 2048 × 2048 pixels are common
// whatever the picture's size.
constexpr uint64_t kMaxTilePixelsOfASmallPicture = 2048 * 2048;

void on_message(const char *module, const char *format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  log_library_message("libtiff", module != nullptr ? std::string(module) + ": " + text : text);
}

// libtiff writes its errors and warnings to standard error unless told otherwise.
void quiet_libtiff() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(on_message);
    TIFFSetWarningHandler(on_message);
  });
}

// A file in memory: the picture's bytes when reading, a growing buffer when writing.
struct MemoryFile {
  Bytes in;
  std::vector<uint8_t> *out = nullptr;
  uint64_t at = 0;

  uint64_t size() const { return out != nullptr ? out->size() : in.size(); }
};

tmsize_t read_proc(thandle_t handle, void *buffer, tmsize_t length) {
  auto *file = static_cast<MemoryFile *>(handle);
  if (file->out != nullptr || length < 0 || file->at > file->in.size())
    return 0;
  const auto n = std::min<uint64_t>(static_cast<uint64_t>(length), file->in.size() - file->at);
  std::memcpy(buffer, file->in.data() + file->at, n);
  file->at += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t write_proc(thandle_t handle, void *buffer, tmsize_t length) {
  auto *file = static_cast<MemoryFile *>(handle);
  if (file->out == nullptr || length < 0)
    return 0;
  try {
    const uint64_t end = file->at + static_cast<uint64_t>(length);
    if (end > file->out->size())
      file->out->resize(end);
    std::memcpy(file->out->data() + file->at, buffer, static_cast<std::size_t>(length));
    file->at = end;
    return length;
  } catch (const std::bad_alloc &) { // must not unwind through libtiff
    return 0;
  }
}

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
  auto *file = static_cast<MemoryFile *>(handle);
  const uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->size() : 0;
  file->at = base + offset;
  return file->at;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t handle) { return static_cast<MemoryFile *>(handle)->size(); }
int map_proc(thandle_t, void **, toff_t *) { return 0; }
void unmap_proc(thandle_t, void *, toff_t) {}

struct Closer {
  TIFF *tiff;
  ~Closer() {
    if (tiff != nullptr)
      TIFFClose(tiff);
  }
};

TIFF *open_memory(MemoryFile &file, const char *mode) {
  quiet_libtiff();
  return TIFFClientOpen("picture", mode, &file, read_proc, write_proc, seek_proc, close_proc,
                        size_proc, map_proc, unmap_proc);
}

// The bytes libtiff hands to libjpeg for strip or tile `index`: its bytes within the file (none
// for one that begins beyond the file's end, which libtiff does not decode).
Bytes strip_bytes(TIFF *tiff, uint32_t index, Bytes file) {
  const uint64_t offset = TIFFGetStrileOffset(tiff, index);
  if (offset >= file.size())
    return {};
  const uint64_t length =
      std::min<uint64_t>(TIFFGetStrileByteCount(tiff, index), file.size() - offset);
  return file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// Why the JPEG data of the picture's strips or tiles is not decoded, if it is not. libtiff hands
// each strip to libjpeg as it is, and libjpeg decodes whatever frame it finds: a progressive one
// (which TIFF does not allow), or one whose components come in separate scans, is read in up to
// 100 scans, each over the whole strip, with its coefficients held whole (a minute and a gigabyte
// for 120 megapixels). So each strip's markers are followed as libjpeg reads them to its first
// scan (jpeg_head.h): only a frame decoded in that one scan is let through, and data that libjpeg
// would not read as a JPEG stream is refused as damaged. Strips that share their bytes would be
// decoded again for each strip, so together they may hold no more bytes than the file: the check
// and the decoding read at most the file's size.
//
// Old-style JPEG (compression 6) is refused rather than checked: libtiff does not hand its strips
// to libjpeg as they are, but builds the stream itself from tables kept elsewhere in the file and
// a frame taken from another stream or from tags, with the strips' bytes as the scan data;
// checking what libjpeg reads would mean building that stream again as libtiff does. The scheme
// was replaced by the present JPEG compression in 1995, and writers no longer use it.
std::optional<std::string> jpeg_refusal(TIFF *tiff, Bytes file) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (compression == COMPRESSION_OJPEG)
    return std::string("The TIFF image uses old-style JPEG compression (6), which is not read");
  if (compression != COMPRESSION_JPEG)
    return std::nullopt;
  const bool tiled = TIFFIsTiled(tiff) != 0;
  const std::string_view kind = tiled ? "tile" : "strip";
  const uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    total += strip_bytes(tiff, i, file).size();
    if (total > file.size())
      return fmt::format("The TIFF image's JPEG {}s overlap: together they hold more bytes than "
                         "the file",
                         kind);
  }
  for (uint32_t i = 0; i < count; ++i) {
    const Bytes data = strip_bytes(tiff, i, file);
    if (data.empty())
      continue; // libtiff reports it when decoding
    const auto damaged = [&](std::string_view what) {
      return fmt::format("The TIFF image holds damaged JPEG data: {} {} of {} {}", kind, i + 1,
                         count, what);
    };
    switch (read_jpeg_head(data)) {
    case JpegHead::OneScan:
      continue;
    case JpegHead::Progressive:
      return std::string("The TIFF image holds progressive JPEG data, which TIFF does not allow");
    case JpegHead::SeveralScans:
      return std::string("The TIFF image holds JPEG data in several scans, which is not read");
    case JpegHead::Unsupported:
      return std::string("The TIFF image holds lossless or hierarchical JPEG data, which is not "
                         "read");
    case JpegHead::NoStart:
      return damaged("does not begin with a JPEG start marker");
    case JpegHead::BadMarker:
      return damaged("has a damaged or unknown marker before its first scan");
    case JpegHead::NoFrame:
      return damaged("ends before its frame header and first scan");
    }
  }
  return std::nullopt;
}

} // namespace

Decoded decode_tiff(Bytes bytes, uint64_t max_pixels) {
  MemoryFile file{bytes};
  Closer tiff{open_memory(file, "rm")};
  if (tiff.tiff == nullptr)
    return unexpected(std::string());
  uint32_t width = 0, height = 0;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tiff.tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff.tiff, TIFFTAG_ORIENTATION, &orientation);
  if (auto refusal = size_refusal(width, height, max_pixels))
    return unexpected(std::move(*refusal));
  // Each tile is decoded whole into a buffer of its own: a tile far larger than the picture would
  // take memory and time that the picture's size does not bound.
  if (TIFFIsTiled(tiff.tiff) != 0) {
    uint32_t tile_width = 0, tile_height = 0;
    TIFFGetField(tiff.tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff.tiff, TIFFTAG_TILELENGTH, &tile_height);
    if (uint64_t{tile_width} * tile_height >
        std::max(uint64_t{width} * height, kMaxTilePixelsOfASmallPicture))
      return unexpected(fmt::format("The TIFF image of {}×{} pixels is stored in tiles of {}×{}, "
                                    "larger than the picture",
                                    width, height, tile_width, tile_height));
  }
  if (auto refusal = jpeg_refusal(tiff.tiff, bytes))
    return unexpected(std::move(*refusal));
  char reason[1024];
  if (TIFFRGBAImageOK(tiff.tiff, reason) == 0) {
    log_library_message("libtiff", reason);
    return unexpected(std::string());
  }
  // RGBA words first, narrowed to RGB in place: no second copy of the picture.
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<uint8_t> pixels(count * 4);
  // Asking for the file's own orientation keeps the rows and columns as stored.
  if (TIFFReadRGBAImageOriented(tiff.tiff, width, height,
                                reinterpret_cast<uint32_t *>(pixels.data()), orientation, 0) == 0)
    return unexpected(std::string());
  for (std::size_t i = 0; i < count; ++i) {
    uint32_t abgr = 0;
    std::memcpy(&abgr, pixels.data() + i * 4, 4);
    pixels[i * 3] = static_cast<uint8_t>(TIFFGetR(abgr));
    pixels[i * 3 + 1] = static_cast<uint8_t>(TIFFGetG(abgr));
    pixels[i * 3 + 2] = static_cast<uint8_t>(TIFFGetB(abgr));
  }
  pixels.resize(count * 3);
  return RgbImage(width, height, std::move(pixels));
}

// 8-bit RGB, LZW-compressed strips.
Encoded encode_tiff(const RgbImage &image) {
  std::vector<uint8_t> bytes;
  MemoryFile file{{}, &bytes};
  bool written = true;
  {
    Closer tiff{open_memory(file, "w")};
    if (tiff.tiff == nullptr)
      return unexpected(std::string("the TIFF encoder failed"));
    TIFFSetField(tiff.tiff, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tiff.tiff, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tiff.tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff.tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff.tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff.tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff.tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff.tiff, 0));
    std::vector<uint8_t> row(static_cast<std::size_t>(image.width) * 3);
    for (uint32_t y = 0; y < image.height && written; ++y) {
      std::memcpy(row.data(), image.pixel(0, y), row.size());
      written = TIFFWriteScanline(tiff.tiff, row.data(), y, 0) == 1;
    }
    written = written && TIFFFlush(tiff.tiff) == 1;
  }
  if (!written)
    return unexpected(std::string("the TIFF encoder failed"));
  return bytes;
}

} // namespace velunor::scan::codec
