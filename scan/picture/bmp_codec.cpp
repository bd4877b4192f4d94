// Windows bitmaps, read and written by hand: 1, 4 and 8 bits with a palette (also run-length
// encoded), 16 and 32 bits with or without bit masks, 24 bits; top-down or bottom-up rows.
// Every offset and size is checked against the data before it is used.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/picture/picture_codecs.h"

namespace velunor::scan::codec {

namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

// Little-endian reads without a bounds check: the caller must have made sure that at + 1, or at +
// 3 for u32, lies inside the data.
uint32_t u16(Bytes b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t u32(Bytes b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// One colour channel described by a bit mask, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  // Mask 0x07E0 gives shift 5 and max 63. A zero mask leaves max at 0, which the call operator
  // tests before it divides.
  explicit Channel(uint32_t m = 0) : mask(m) {
    if (mask != 0) {
      shift = std::countr_zero(mask);
      max = mask >> shift;
    }
  }
  uint8_t operator()(uint32_t value) const {
    if (max == 0)
      return 0;
    // Adding half of max rounds to nearest: a 6-bit 32 gives (32 * 255 + 31) / 63 = 130. The
    // 64-bit factor keeps the product from overflowing when a mask is up to 32 bits wide.
    return static_cast<uint8_t>((((value & mask) >> shift) * 255ull + max / 2) / max);
  }
};

struct Header {
  uint64_t width = 0;
  uint64_t height = 0;
  bool top_down = false;
  uint32_t bits = 0;
  uint32_t compression = kRgb;
  std::array<Channel, 3> channels;                   // red, green, blue
  std::array<std::array<uint8_t, 3>, 256> palette{}; // RGB; missing entries stay black
  uint64_t data_offset = 0;
};

// Reads the headers and the palette; an empty string when the data is damaged or unsupported.
Expected<Header, std::string> read_header(Bytes b, uint64_t max_pixels) {
  const auto damaged = unexpected(std::string());
  // The 14-byte file header and the smallest info header, 12 bytes; this also covers the two fixed
  // reads below.
  if (b.size() < 14 + 12)
    return damaged;
  Header h;
  h.data_offset = u32(b, 10);
  const uint32_t info_size = u32(b, 14);
  // The sum is made in 64 bits, so a huge info_size cannot wrap round and pass.
  if (info_size < 12 || 14ull + info_size > b.size())
    return damaged;
  std::size_t palette_entry = 4;
  uint32_t colours_used = 0;
  if (info_size == 12) { // OS/2 and early Windows
    h.width = u16(b, 18);
    h.height = u16(b, 20);
    h.bits = u16(b, 24);
    palette_entry = 3;
  } else if (info_size >= 40) {
    const auto width = static_cast<int32_t>(u32(b, 18));
    const auto height = static_cast<int32_t>(u32(b, 22));
    // The sign of the height carries the row order: -200 means 200 rows stored top-down. The width
    // has no such meaning, so a negative one is damage.
    if (width <= 0 || height == 0 || height == INT32_MIN)
      return damaged;
    h.width = static_cast<uint64_t>(width);
    h.top_down = height < 0;
    h.height = static_cast<uint64_t>(height < 0 ? -static_cast<int64_t>(height) : height);
    h.bits = u16(b, 28);
    h.compression = u32(b, 30);
    colours_used = u32(b, 46);
  } else {
    return damaged;
  }
  // Comes before decode_bmp() allocates the image from these sizes. The refusal's own text is
  // passed on, unlike the empty string used for damage.
  if (auto refusal = size_refusal(h.width, h.height, max_pixels))
    return unexpected(std::move(*refusal));

  std::size_t after_info = 14 + info_size;
  if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
    if (h.bits != 16 && h.bits != 32)
      return damaged;
    // The masks start at byte 54 either way. After a 40-byte header they are extra data, so they
    // also move after_info on by 12 or 16 bytes.
    std::size_t masks = 14 + 40; // inside the larger headers, after the small one otherwise
    if (info_size == 40) {
      after_info += h.compression == kAlphaBitFields ? 16 : 12;
    }
    if (after_info > b.size() || masks + 12 > b.size())
      return damaged;
    for (std::size_t c = 0; c < 3; ++c)
      h.channels[c] = Channel(u32(b, masks + 4 * c));
  } else if (h.compression == kRgb && h.bits == 16) {
    // Without masks, 16-bit pixels hold five bits per channel and the top bit is ignored; in
    // 32-bit pixels the top byte is ignored.
    h.channels = {Channel(0x7C00), Channel(0x03E0), Channel(0x001F)};
  } else if (h.compression == kRgb && h.bits == 32) {
    h.channels = {Channel(0x00FF0000), Channel(0x0000FF00), Channel(0x000000FF)};
  } else if (h.compression == kRle8 && h.bits != 8) {
    return damaged;
  } else if (h.compression == kRle4 && h.bits != 4) {
    return damaged;
  } else if (h.compression != kRgb && h.compression != kRle8 && h.compression != kRle4) {
    return damaged;
  }
  if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32)
    return damaged;
  if (h.bits <= 8) {
    const uint32_t possible = 1u << h.bits;
    // A count of 0 means a full palette, 16 colours at 4 bits. Capping larger counts keeps i
    // within the 256 entries of h.palette.
    const uint32_t count = colours_used == 0 || colours_used > possible ? possible : colours_used;
    // Whole entries that the data still holds; a palette cut short is accepted and its remaining
    // colours stay black.
    const std::size_t available = (b.size() - std::min(b.size(), after_info)) / palette_entry;
    for (uint32_t i = 0; i < count && i < available; ++i) {
      const std::size_t at = after_info + i * palette_entry;
      // Entries are stored blue, green, red; a fourth byte, where there is one, is stepped over by
      // palette_entry.
      h.palette[i] = {b[at + 2], b[at + 1], b[at]};
    }
  }
  // read_uncompressed() subtracts this offset from the data size, so it must not exceed it.
  if (h.data_offset > b.size())
    return damaged;
  return h;
}

// stored_row must be below h.height, or the bottom-up subtraction wraps. With 10 rows stored
// bottom-up, stored row 0 is picture row 9.
uint8_t *row_of(RgbImage &image, const Header &h, uint64_t stored_row) {
  const auto y = static_cast<uint32_t>(h.top_down ? stored_row : h.height - 1 - stored_row);
  return image.pixel(0, y);
}

bool read_uncompressed(Bytes b, const Header &h, RgbImage &image) {
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, so (120 + 31) / 32
  // * 4 = 16 bytes.
  const uint64_t stride = (h.width * h.bits + 31) / 32 * 4;
  // Dividing the remaining bytes by the height avoids a product that could overflow, and once it
  // passes, each row read below lies inside the data.
  if (stride > (b.size() - h.data_offset) / h.height)
    return false; // the data ends early
  for (uint64_t r = 0; r < h.height; ++r) {
    const uint8_t *in = b.data() + h.data_offset + r * stride;
    uint8_t *out = row_of(image, h, r);
    for (uint64_t x = 0; x < h.width; ++x, out += 3) {
      switch (h.bits) {
      case 1:
      case 4:
      case 8: {
        const uint64_t bit = x * h.bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
        // shift 8 - 4 - 4 = 0, so the low half is taken.
        const unsigned index = (in[bit / 8] >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
        std::memcpy(out, h.palette[index].data(), 3);
        break;
      }
      case 24:
        out[0] = in[x * 3 + 2], out[1] = in[x * 3 + 1], out[2] = in[x * 3];
        break;
      default: {
        const uint32_t value =
            h.bits == 16 ? u16(b, in - b.data() + x * 2) : u32(b, in - b.data() + x * 4);
        for (int c = 0; c < 3; ++c)
          out[c] = h.channels[c](value);
      }
      }
    }
  }
  return true;
}

// Run-length encoded 8- or 4-bit pixels; pixels the runs skip stay black.
bool read_run_length(Bytes b, const Header &h, RgbImage &image) {
  if (h.top_down)
    return false; // not allowed for compressed bitmaps
  const bool four = h.compression == kRle4;
  std::size_t at = h.data_offset;
  uint64_t x = 0, row = 0;
  // Pixels outside the picture are dropped, but x still advances, so the position stays in step
  // with the encoded data.
  auto put = [&](unsigned index) {
    if (x < h.width && row < h.height)
      std::memcpy(row_of(image, h, row) + x * 3, h.palette[index].data(), 3);
    ++x;
  };
  while (at + 2 <= b.size()) {
    const unsigned count = b[at], value = b[at + 1];
    at += 2;
    if (count > 0) { // a run; its pixels beyond the row are skipped at once, not one by one
      // With width 10, x = 8 and a run of 5, two pixels are drawn and x ends at 13.
      const uint64_t shown = x < h.width ? std::min<uint64_t>(count, h.width - x) : 0;
      for (unsigned i = 0; i < shown; ++i)
        put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
      x += count - shown;
    } else if (value == 0) { // end of line
      x = 0;
      ++row;
    } else if (value == 1) { // end of picture
      return true;
    } else if (value == 2) { // jump
      if (at + 2 > b.size())
        return false;
      // The jump is relative, and rows count in stored order, so it moves right and up in the
      // finished picture.
      x += b[at];
      row += b[at + 1];
      at += 2;
    } else { // `value` literal pixels, padded to 16 bits
      // Five 4-bit pixels take 3 bytes, and `at` then moves on by 4. Only the unpadded length is
      // required, so a missing last padding byte is no error here.
      const std::size_t length = four ? (value + 1) / 2 : value;
      if (at + length > b.size())
        return false;
      for (unsigned i = 0; i < value; ++i)
        put(four ? (i % 2 == 0 ? b[at + i / 2] >> 4 : b[at + i / 2] & 0x0F) : b[at + i]);
      at += (length + 1) / 2 * 2;
    }
    // Once the last row is finished the picture counts as complete, even without an end mark.
    if (row >= h.height)
      return true;
  }
  return false; // no end-of-picture mark: the data ends early
}

void put_u16(std::vector<uint8_t> &out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t> &out, uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

} // namespace

Decoded decode_bmp(Bytes bytes, uint64_t max_pixels) {
  auto header = read_header(bytes, max_pixels);
  if (!header)
    return unexpected(std::move(header).error());
  RgbImage image(static_cast<uint32_t>(header->width), static_cast<uint32_t>(header->height));
  const bool read = header->compression == kRle8 || header->compression == kRle4
                        ? read_run_length(bytes, *header, image)
                        : read_uncompressed(bytes, *header, image);
  if (!read)
    return unexpected(std::string());
  return image;
}

// 24 bits, bottom-up, no compression.
Encoded encode_bmp(const RgbImage &image) {
  const uint64_t stride = (static_cast<uint64_t>(image.width) * 3 + 3) / 4 * 4;
  const uint64_t data_size = stride * image.height;
  // The file size field has 32 bits and must also hold the 54 header bytes.
  if (data_size > UINT32_MAX - 54)
    return unexpected(std::string("the picture is too large for a BMP file"));
  std::vector<uint8_t> out;
  out.reserve(54 + data_size);
  out.push_back('B');
  out.push_back('M');
  put_u32(out, static_cast<uint32_t>(54 + data_size));
  put_u32(out, 0);
  put_u32(out, 54);
  put_u32(out, 40);
  put_u32(out, image.width);
  // A positive height declares bottom-up rows, which is why the loop below starts with the
  // picture's last row.
  put_u32(out, image.height);
  put_u16(out, 1);
  put_u16(out, 24);
  put_u32(out, kRgb);
  put_u32(out, static_cast<uint32_t>(data_size));
  put_u32(out, 2835); // 72 dots per inch
  put_u32(out, 2835);
  put_u32(out, 0);
  put_u32(out, 0);
  for (uint32_t r = 0; r < image.height; ++r) {
    const uint8_t *in = image.pixel(0, image.height - 1 - r);
    for (uint32_t x = 0; x < image.width; ++x, in += 3) {
      out.push_back(in[2]);
      out.push_back(in[1]);
      out.push_back(in[0]);
    }
    // Zero bytes up to the stride: a width of 5 gives 15 bytes of pixels and 1 of padding.
    out.resize(out.size() + (stride - image.width * 3ull), 0);
  }
  return out;
}

} // namespace velunor::scan::codec
