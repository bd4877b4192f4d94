// JPEG through libjpeg-turbo's libjpeg interface, which decodes straight into RGB rows and lets
// a progress monitor count the scans as they come.

#include "scan/picture/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>
// After jpeglib.h: the error codes and the ERREXIT macro.
#include <jerror.h>
#include <turbojpeg.h>

#include "scan/picture/picture_codecs.h"

namespace velunor::scan {

namespace {

constexpr const char *kNoMemory = "Not enough memory to decode the JPEG image";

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

int max_jpeg_scans(uint64_t pixels, uint64_t max_scan_pixels) {
  const uint64_t weighed = pixels == 0 ? kMaxJpegScans : max_scan_pixels / pixels;
  return static_cast<int>(
      std::clamp<uint64_t>(weighed, uint64_t{kMinJpegScans}, uint64_t{kMaxJpegScans}));
}

// libjpeg's decompressor with its error manager and progress monitor. libjpeg reports a fatal
// error by calling error_exit, which must not return: it jumps back to `jump`, set by guarded()
// around each call into the library. Nothing between the two owns a resource, so the jump skips
// no destructor. The session stays at one address (libjpeg keeps pointers to its members).
struct JpegDecoder::Session {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  bool created = false;
  bool header_read = false;
  std::span<const uint8_t> bytes;
  // The library's last message (its first warning, or the error that stopped it).
  char message[JMSG_LENGTH_MAX] = {};
  // The scans allowed, and whether a scan beyond them began (and of what kind of file).
  int max_scans = kMaxJpegScans;
  bool too_many_scans = false;
  bool progressive = false;

  static Session &of(j_common_ptr common) { return *static_cast<Session *>(common->client_data); }

  static void on_error(j_common_ptr common) {
    (*common->err->output_message)(common);
    std::longjmp(of(common).jump, 1);
  }

  // Called by emit_message for the first warning and for traces, and by on_error.
  static void on_message(j_common_ptr common) {
    (*common->err->format_message)(common, of(common).message);
  }

  // Called before each step of input: a row of blocks of the current scan, or the markers up to
  // the next scan. So a scan beyond the limit is refused before any of its data is decoded.
  static void on_progress(j_common_ptr common) {
    Session &session = of(common);
    if (session.info.input_scan_number > session.max_scans) {
      session.too_many_scans = true;
      session.progressive = session.info.progressive_mode != 0;
      std::longjmp(session.jump, 1);
    }
  }

  // Runs `step` (calls into libjpeg, owning nothing) with the library's fatal errors as false.
  template <class Step> bool guarded(Step step) {
    if (setjmp(jump) != 0)
      return false;
    step();
    return true;
  }

  // The library's message, if it left one, to the debug log.
  void log_message() {
    if (message[0] != '\0')
      codec::log_library_message("libjpeg-turbo", message);
    message[0] = '\0';
  }

  bool read_header() {
    return guarded([this] {
      jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
      jpeg_read_header(&info, TRUE);
    });
  }
};

void JpegDecoder::SessionDeleter::operator()(Session *session) const {
  if (session->created)
    jpeg_destroy_decompress(&session->info);
  delete session;
}

Expected<JpegDecoder, std::string> JpegDecoder::open(std::span<const uint8_t> bytes,
                                                     uint64_t max_pixels) {
  JpegDecoder decoder;
  decoder.session_.reset(new (std::nothrow) Session);
  if (!decoder.session_)
    return unexpected(std::string(kNoMemory));
  Session &session = *decoder.session_;
  session.bytes = bytes;
  session.info.err = jpeg_std_error(&session.errors);
  session.errors.error_exit = Session::on_error;
  session.errors.output_message = Session::on_message;
  session.info.client_data = &session;
  if (!session.guarded([&session] { jpeg_create_decompress(&session.info); })) {
    session.log_message();
    return unexpected(std::string(kNoMemory));
  }
  session.created = true;
  session.info.client_data = &session;
  session.progress.progress_monitor = Session::on_progress;
  session.info.progress = &session.progress;
  const bool read = session.read_header();
  session.log_message();
  if (!read)
    return unexpected(std::string());
  const uint64_t width = session.info.image_width, height = session.info.image_height;
  if (auto refusal = codec::size_refusal(width, height, max_pixels))
    return unexpected(std::move(*refusal));
  session.header_read = true;
  decoder.width_ = static_cast<uint32_t>(width);
  decoder.height_ = static_cast<uint32_t>(height);
  decoder.cmyk_ =
      session.info.jpeg_color_space == JCS_CMYK || session.info.jpeg_color_space == JCS_YCCK;
  return decoder;
}

Expected<RgbImage, std::string> JpegDecoder::decode(uint64_t max_scan_pixels) {
  Session &session = *session_;
  const std::size_t count = static_cast<std::size_t>(width_) * height_;
  const std::size_t channels = cmyk_ ? 4 : 3;
  std::vector<uint8_t> pixels;
  std::vector<JSAMPROW> rows;
  try {
    pixels.resize(count * channels);
    rows.resize(height_);
  } catch (const std::bad_alloc &) {
    return unexpected(std::string(kNoMemory));
  }
  for (uint32_t y = 0; y < height_; ++y)
    rows[y] = pixels.data() + std::size_t{y} * width_ * channels;
  // A second decode reads the header again: the first one left the library past the end.
  if (!session.header_read && !session.read_header()) {
    session.log_message();
    return unexpected(std::string());
  }
  session.header_read = false;
  session.max_scans = max_jpeg_scans(count, max_scan_pixels);
  session.too_many_scans = false;
  jpeg_decompress_struct &info = session.info;
  info.out_color_space = cmyk_ ? JCS_CMYK : JCS_EXT_RGB;
  // The scans of a progressive file are all read here, each counted by the progress monitor;
  // then the rows are made, and the markers up to the end are read.
  const bool decoded = session.guarded([&info, &rows] {
    jpeg_start_decompress(&info);
    if (info.output_width != info.image_width || info.output_height != info.image_height ||
        info.output_components != (info.out_color_space == JCS_CMYK ? 4 : 3))
      ERREXIT(&info, JERR_CONVERSION_NOTIMPL);
    while (info.output_scanline < info.output_height)
      if (jpeg_read_scanlines(&info, rows.data() + info.output_scanline,
                              info.output_height - info.output_scanline) == 0)
        ERREXIT(&info, JERR_INPUT_EMPTY); // never with data in memory; no endless loop
    jpeg_finish_decompress(&info);
  });
  if (!decoded)
    session.guarded([&info] { jpeg_abort_decompress(&info); });
  session.log_message();
  if (session.too_many_scans) {
    const std::string_view scans = session.progressive ? "progressive scans" : "scans";
    if (session.max_scans == kMaxJpegScans)
      return unexpected(fmt::format("The JPEG image has more than {} {}, the most that are decoded",
                                    kMaxJpegScans, scans));
    return unexpected(
        fmt::format("The JPEG image has more than {} {}, the most that are decoded at {}×{} pixels",
                    session.max_scans, scans, width_, height_));
  }
  if (!decoded)
    return unexpected(std::string());
  // Warnings (data that ends early, a scan out of order) leave the picture, grey where data is
  // missing.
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
