// PNG through libpng. libpng reports errors by longjmp: the functions that call setjmp hold
// no C++ objects of their own, and every buffer they fill belongs to the caller.

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include <png.h>

#include "scan/picture/picture_codecs.h"

namespace velunor::scan::codec {

namespace {

// Decoding runs in a fixed order: peek at the size, create the libpng structures, attach the
// memory source, read the header, set the output form, and only then allocate the image and read
// its rows. Encoding mirrors it, with a sink that appends to a vector. Callbacks find their source
// or sink through libpng's io pointer, so that object must live until the last libpng call that
// reads or writes. An error raised inside a guarded step jumps back to that step's setjmp and
// comes out as false, which the outer function turns into a refusal.
void on_error(png_structp png, png_const_charp message) {
  log_library_message("libpng", message);
  // libpng requires that an error handler does not return. The jump lands in the setjmp armed
  // last, so a function that can raise an error has to arm its own: a buffer armed by a function
  // that has returned is no longer valid.
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp message) { log_library_message("libpng", message); }

struct Source {
  Bytes bytes;
  std::size_t at = 0;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto *source = static_cast<Source *>(png_get_io_ptr(png));
  // Comparing with what is left, rather than adding length to at, cannot overflow; at never passes
  // the size, so the subtraction does not wrap.
  if (length > source->bytes.size() - source->at) {
    png_error(png, "the data ends early");
    return;
  }
  std::memcpy(out, source->bytes.data() + source->at, length);
  source->at += length;
}

class Reader {
public:
  Reader() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (png_ != nullptr)
      info_ = png_create_info_struct(png_);
  }
  // Also runs when creation failed halfway: libpng accepts a null structure, and a missing info is
  // passed as no pointer at all.
  ~Reader() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// Reads the header and asks libpng for 8-bit RGB rows; false on a libpng error.
bool read_header(png_structp png, png_infop info, png_uint_32 *width, png_uint_32 *height) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_read_info(png, info);
  *width = png_get_image_width(png, info);
  *height = png_get_image_height(png, info);
  return true;
}

bool set_rgb_output(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  // The choices below rest on the file's own colour type and depth, taken before any conversion. A
  // 2-bit grey picture, for example, is widened to 8 bits and then tripled to RGB, so its value 3
  // ends as 255, 255, 255.
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE)
    png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (depth == 16)
    png_set_strip_16(png);
  // A palette's transparency would otherwise come out as a fourth channel once the palette is
  // expanded.
  if ((colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0)
    png_set_strip_alpha(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  // Must precede the update of the info, which fixes the row layout; the getters after it describe
  // the converted rows.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The caller's rows hold three bytes a pixel, so any other layout would write past their ends.
  return png_get_channels(png, info) == 3 && png_get_bit_depth(png, info) == 8;
}

bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_read_image(png, rows);
  return true;
}

struct Sink {
  std::vector<uint8_t> *bytes;
};

void write_to_memory(png_structp png, png_bytep data, png_size_t length) {
  auto *sink = static_cast<Sink *>(png_get_io_ptr(png));
  bool stored = true;
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + length);
  } catch (const std::bad_alloc &) { // must not unwind through libpng
    stored = false;
  }
  // Raised only after the catch block has ended: a jump out of the handler would leave the caught
  // exception unreleased.
  if (!stored)
    png_error(png, "out of memory");
}

// Given a null flush function, libpng may install its own, which takes the io pointer for a FILE.
void flush_nothing(png_structp) {}

bool write_rgb(png_structp png, png_infop info, const RgbImage &image, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1); // fast: photos and cut-outs are written while the user waits
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

} // namespace

Decoded decode_png(Bytes bytes, uint64_t max_pixels) {
  // The header chunk comes first: its size is checked before libpng reads anything.
  if (bytes.size() >= 24 && std::memcmp(bytes.data() + 12, "IHDR", 4) == 0) {
    // The 8-byte signature, the chunk's length and its name fill bytes 0 to 15, so width starts at
    // 16 and height at 20. Bytes 0, 0, 4, 0 give 1024.
    auto big_endian = [&](std::size_t at) {
      return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 |
             uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    if (auto refusal = size_refusal(big_endian(16), big_endian(20), max_pixels))
      return unexpected(std::move(*refusal));
  }
  Reader reader;
  if (!reader.ok())
    return unexpected(std::string("Not enough memory to decode the PNG image"));
  Source source{bytes};
  png_set_read_fn(reader.png(), &source, read_from_memory);
  png_uint_32 width = 0, height = 0;
  if (!read_header(reader.png(), reader.info(), &width, &height))
    return unexpected(std::string());
  // The size libpng parsed is the one that sizes the buffers below, so it has to pass the bound
  // too.
  if (auto refusal = size_refusal(width, height, max_pixels))
    return unexpected(std::move(*refusal));
  if (!set_rgb_output(reader.png(), reader.info()))
    return unexpected(std::string());
  RgbImage image(width, height);
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y)
    rows[y] = image.pixel(0, y);
  if (!read_rows(reader.png(), rows.data()))
    return unexpected(std::string());
  return image;
}

Encoded encode_png(const RgbImage &image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  struct Release {
    // Pointers to the locals, so that a return at any point below frees whatever was created.
    png_structp *png;
    png_infop *info;
    ~Release() { png_destroy_write_struct(png, info); }
  } release{&png, &info};
  if (png == nullptr || info == nullptr)
    return unexpected(std::string("not enough memory to encode the picture as PNG"));
  std::vector<uint8_t> bytes;
  Sink sink{&bytes};
  png_set_write_fn(png, &sink, write_to_memory, flush_nothing);
  std::vector<png_bytep> rows(image.height);
  // libpng's signature wants mutable rows, but writing only reads them.
  for (uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.pixel(0, y));
  if (!write_rgb(png, info, image, rows.data()))
    return unexpected(std::string("the PNG encoder failed"));
  return bytes;
}

} // namespace velunor::scan::codec
