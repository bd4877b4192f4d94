// JPEG through libjpeg-turbo's TurboJPEG interface, which decodes straight into RGB rows.

#include "scan/picture/jpeg_codec.h"

#include <new>
#include <string_view>

#include <fmt/format.h>

#include <turbojpeg.h>

#include "scan/picture/picture_codecs.h"

namespace velunor::scan {

namespace {

constexpr const char *kNoMemory = "Not enough memory to decode the JPEG image";

// The most scans decoded (TJFLAG_LIMITSCANS; the number is libjpeg-turbo's), and the words of its
// message when a picture has more.
constexpr int kMaxScans = 500;
constexpr std::string_view kScanLimitMessage = "more than 500 scans";

// Adobe's CMYK as libjpeg gives it (inverted inks) to RGB, in place from 4 to 3 bytes a pixel.
void cmyk_to_rgb(std::vector<uint8_t> &pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned k = pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c)
      pixels[i * 3 + c] = static_cast<uint8_t>((pixels[i * 4 + c] * k + 127) / 255);
  }
  pixels.resize(count * 3);
}

// TurboJPEG takes the data through a non-const pointer but does not write through it.
unsigned char *jpeg_data(std::span<const uint8_t> bytes) {
  return const_cast<unsigned char *>(bytes.data());
}

} // namespace

void JpegDecoder::HandleDeleter::operator()(void *handle) const { tjDestroy(handle); }

Expected<JpegDecoder, std::string> JpegDecoder::open(std::span<const uint8_t> bytes,
                                                     uint64_t max_pixels) {
  JpegDecoder decoder;
  decoder.handle_.reset(tjInitDecompress());
  if (!decoder.handle_)
    return unexpected(std::string(kNoMemory));
  decoder.bytes_ = bytes;
  int width = 0, height = 0, subsampling = 0, colour_space = 0;
  if (tjDecompressHeader3(decoder.handle_.get(), jpeg_data(bytes),
                          static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colour_space) != 0) {
    codec::log_library_message("libjpeg-turbo", tjGetErrorStr2(decoder.handle_.get()));
    return unexpected(std::string());
  }
  if (auto refusal = codec::size_refusal(static_cast<uint64_t>(width),
                                         static_cast<uint64_t>(height), max_pixels))
    return unexpected(std::move(*refusal));
  decoder.width_ = static_cast<uint32_t>(width);
  decoder.height_ = static_cast<uint32_t>(height);
  decoder.cmyk_ = colour_space == TJCS_CMYK || colour_space == TJCS_YCCK;
  return decoder;
}

Expected<RgbImage, std::string> JpegDecoder::decode() {
  const std::size_t count = static_cast<std::size_t>(width_) * height_;
  std::vector<uint8_t> pixels;
  try {
    pixels.resize(count * (cmyk_ ? 4 : 3));
  } catch (const std::bad_alloc &) {
    return unexpected(std::string(kNoMemory));
  }
  // At most 500 scans: a progressive file with endless scans would otherwise run for minutes.
  if (tjDecompress2(handle_.get(), jpeg_data(bytes_), static_cast<unsigned long>(bytes_.size()),
                    pixels.data(), static_cast<int>(width_), 0, static_cast<int>(height_),
                    cmyk_ ? TJPF_CMYK : TJPF_RGB, TJFLAG_LIMITSCANS) != 0) {
    const std::string_view message = tjGetErrorStr2(handle_.get());
    codec::log_library_message("libjpeg-turbo", message);
    if (message.find(kScanLimitMessage) != std::string_view::npos)
      return unexpected(fmt::format(
          "The JPEG image has more than {} progressive scans, the most that are decoded",
          kMaxScans));
    // A warning (e.g. data that ends early) still gives the picture, grey where data is missing.
    if (tjGetErrorCode(handle_.get()) != TJERR_WARNING)
      return unexpected(std::string());
  }
  if (cmyk_)
    cmyk_to_rgb(pixels, count);
  return RgbImage(width_, height_, std::move(pixels));
}

namespace codec {

namespace {

class Handle {
public:
  explicit Handle(tjhandle handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr)
      tjDestroy(handle_);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  tjhandle get() const { return handle_; }

private:
  tjhandle handle_;
};

} // namespace

Decoded decode_jpeg(Bytes bytes, uint64_t max_pixels) {
  auto decoder = JpegDecoder::open(bytes, max_pixels);
  if (!decoder)
    return unexpected(std::move(decoder).error());
  return decoder->decode();
}

Encoded encode_jpeg(const RgbImage &image, int quality) {
  Handle handle(tjInitCompress());
  if (handle.get() == nullptr)
    return unexpected(std::string("not enough memory to encode the picture as JPEG"));
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGB, &jpeg, &size, TJSAMP_420, quality, 0);
  struct Free {
    unsigned char *buffer;
    ~Free() { tjFree(buffer); }
  } free_buffer{jpeg};
  if (failed != 0) {
    log_library_message("libjpeg-turbo", tjGetErrorStr2(handle.get()));
    return unexpected(std::string("the JPEG encoder failed"));
  }
  return std::vector<uint8_t>(jpeg, jpeg + size);
}

} // namespace codec

} // namespace velunor::scan
