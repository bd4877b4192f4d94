// The portable any-maps (PBM, PGM, PPM; plain and raw), read and written by hand. Samples are
// scaled from the file's maximum value to 0..255; in bitmaps 1 is black.

#include <cctype>
#include <cstring>

#include "scan/picture/picture_codecs.h"

namespace velunor::scan::codec {

namespace {

// Header and samples are taken from one forward-moving position, with a failed read ending the
// decoding. The header gives the kind, the size and the maximum, and the size is checked before
// the image is allocated. Plain files then go on through the parser sample by sample, while raw
// ones take the remaining bytes as a block whose length is checked once, so the loops index it
// freely. Encoding writes a short text header followed by the pixels as they are.
class Parser {
public:
  explicit Parser(Bytes bytes) : b_(bytes) {}

  // The next decimal number after blanks and comments; none when there is no number.
  std::optional<uint64_t> number() {
    skip_blanks();
    if (at_ >= b_.size() || !std::isdigit(b_[at_]))
      return std::nullopt;
    uint64_t value = 0;
    while (at_ < b_.size() && std::isdigit(b_[at_])) {
      value = value * 10 + (b_[at_++] - '0');
      // Checked after each digit, so the 64-bit value cannot overflow however long the number is,
      // and a product of two such numbers still fits.
      if (value > UINT32_MAX)
        return std::nullopt;
    }
    return value;
  }
  // The next 0 or 1 of a plain bitmap (digits need not be separated).
  std::optional<unsigned> bit() {
    skip_blanks();
    if (at_ >= b_.size() || (b_[at_] != '0' && b_[at_] != '1'))
      return std::nullopt;
    return b_[at_++] - '0';
  }
  // After the header's last number: exactly one blank, then the raw samples.
  bool end_header() {
    if (at_ >= b_.size() || !std::isspace(b_[at_]))
      return false;
    ++at_;
    return true;
  }
  Bytes rest() const { return b_.subspan(at_); }
  // Does not check the bounds: the caller must know that n bytes are there.
  void skip(std::size_t n) { at_ += n; }

private:
  void skip_blanks() {
    while (at_ < b_.size()) {
      if (b_[at_] == '#')
        while (at_ < b_.size() && b_[at_] != '\n' && b_[at_] != '\r')
          ++at_;
      else if (std::isspace(b_[at_]))
        ++at_;
      else
        break;
    }
  }

  Bytes b_;
  std::size_t at_ = 0;
};

} // namespace

Decoded decode_pnm(Bytes bytes, uint64_t max_pixels) {
  const char kind = static_cast<char>(bytes[1]); // '1'..'6', checked by the caller
  const bool bitmap = kind == '1' || kind == '4', raw = kind >= '4';
  const int channels = kind == '3' || kind == '6' ? 3 : 1;
  Parser parser(bytes);
  parser.skip(2);
  const auto width = parser.number(), height = parser.number();
  // A bitmap's header has no maximum; reading one would swallow its first samples.
  const auto maximum = bitmap ? std::optional<uint64_t>(1) : parser.number();
  if (!width || !height || !maximum || *maximum == 0 || *maximum > 65535)
    return unexpected(std::string());
  if (auto refusal = size_refusal(*width, *height, max_pixels))
    return unexpected(std::move(*refusal));
  // Further blanks must not be skipped here, since a raw sample may have the value of a blank.
  if (raw && !parser.end_header())
    return unexpected(std::string());

  RgbImage image(static_cast<uint32_t>(*width), static_cast<uint32_t>(*height));
  const uint64_t count = *width * *height;
  auto scale = [&](uint64_t v) -> std::optional<uint8_t> {
    if (v > *maximum)
      return std::nullopt;
    // Half the maximum is added to round to nearest: with maximum 1023, 512 gives (130560 + 511) /
    // 1023 = 128, where plain division would give 127.
    return static_cast<uint8_t>((v * 255 + *maximum / 2) / *maximum);
  };
  auto put = [&](uint64_t pixel, int channel, uint8_t value) {
    uint8_t *p = image.pixels.data() + pixel * 3;
    if (channels == 1)
      p[0] = p[1] = p[2] = value;
    else
      p[channel] = value;
  };

  if (!raw) {
    for (uint64_t i = 0; i < count; ++i)
      for (int c = 0; c < channels; ++c) {
        const auto v = bitmap ? std::optional<uint64_t>(parser.bit()) : parser.number();
        const auto sample = v ? scale(*v) : std::nullopt;
        if (!sample)
          return unexpected(std::string());
        // Scaling turns a bitmap's 1 into 255, so it is inverted to make 1 black.
        put(i, c, bitmap ? static_cast<uint8_t>(255 - *sample) : *sample);
      }
    return image;
  }

  const Bytes data = parser.rest();
  if (bitmap) {
    // Rows are padded to whole bytes: 10 pixels take (10 + 7) / 8 = 2.
    const uint64_t stride = (*width + 7) / 8;
    // Dividing the data's size instead of multiplying the stride avoids overflow. Bytes beyond the
    // picture are ignored.
    if (stride > data.size() / *height)
      return unexpected(std::string());
    for (uint64_t y = 0; y < *height; ++y)
      for (uint64_t x = 0; x < *width; ++x) {
        // The leftmost pixel is the highest bit: x = 10 is bit 7 - 2 = 5 of the row's second byte.
        const bool black = (data[y * stride + x / 8] >> (7 - x % 8)) & 1;
        put(y * *width + x, 0, black ? 0 : 255);
      }
    return image;
  }
  const uint64_t sample_size = *maximum > 255 ? 2 : 1;
  if (count * channels > data.size() / sample_size)
    return unexpected(std::string());
  for (uint64_t i = 0; i < count; ++i)
    for (int c = 0; c < channels; ++c) {
      const uint64_t at = (i * channels + c) * sample_size;
      // Two-byte samples have the high byte first: 2, 0 is 512.
      const uint64_t v = sample_size == 2 ? (data[at] << 8) | data[at + 1] : data[at];
      const auto sample = scale(v);
      if (!sample)
        return unexpected(std::string());
      put(i, c, *sample);
    }
  return image;
}

// Raw PPM ("P6", maximum 255).
Encoded encode_pnm(const RgbImage &image) {
  const std::string header =
      "P6\n" + std::to_string(image.width) + " " + std::to_string(image.height) + "\n255\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), image.pixels.begin(), image.pixels.end());
  return out;
}

} // namespace velunor::scan::codec
