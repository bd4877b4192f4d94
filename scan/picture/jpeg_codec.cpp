// JPEG through libjpeg-turbo's TurboJPEG interface, which decodes straight into RGB rows.

#include <turbojpeg.h>

#include "scan/picture/picture_codecs.h"

namespace velunor::scan::codec {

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

// Adobe's CMYK as libjpeg gives it (inverted inks) to RGB, in place from 4 to 3 bytes a pixel.
void cmyk_to_rgb(std::vector<uint8_t> &pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned k = pixels[i * 4 + 3];
    for (int c = 0; c < 3; ++c)
      pixels[i * 3 + c] = static_cast<uint8_t>((pixels[i * 4 + c] * k + 127) / 255);
  }
  pixels.resize(count * 3);
}

} // namespace

Decoded decode_jpeg(Bytes bytes, uint64_t max_pixels) {
  Handle handle(tjInitDecompress());
  if (handle.get() == nullptr)
    return unexpected(std::string("Not enough memory to decode the JPEG image"));
  auto *data = const_cast<unsigned char *>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = 0, colour_space = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colour_space) !=
      0) {
    log_library_message("libjpeg-turbo", tjGetErrorStr2(handle.get()));
    return unexpected(std::string());
  }
  if (auto refusal =
          size_refusal(static_cast<uint64_t>(width), static_cast<uint64_t>(height), max_pixels))
    return unexpected(std::move(*refusal));

  const bool cmyk = colour_space == TJCS_CMYK || colour_space == TJCS_YCCK;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<uint8_t> pixels(count * (cmyk ? 4 : 3));
  // At most 500 scans: a progressive file with endless scans would otherwise run for minutes.
  if (tjDecompress2(handle.get(), data, size, pixels.data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_RGB, TJFLAG_LIMITSCANS) != 0) {
    log_library_message("libjpeg-turbo", tjGetErrorStr2(handle.get()));
    // A warning (e.g. data that ends early) still gives the picture, grey where data is missing.
    if (tjGetErrorCode(handle.get()) != TJERR_WARNING)
      return unexpected(std::string());
  }
  if (cmyk)
    cmyk_to_rgb(pixels, count);
  return RgbImage(static_cast<uint32_t>(width), static_cast<uint32_t>(height), std::move(pixels));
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

} // namespace velunor::scan::codec
