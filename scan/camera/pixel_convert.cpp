/*
 * Turns one camera frame into an RGB picture. convert_to_rgb() picks a converter by pixel format;
 * the raw layouts first work out the row stride and the bytes they need, and read pixels only once
 * the buffer is known to be long enough. MJPEG takes its own path through the JPEG decoder,
 * because its size comes from the compressed data. Failures travel back as texts, and nothing is
 * kept between calls.
 */
#include "scan/camera/pixel_convert.h"

#include <algorithm>

#include <fmt/format.h>

#include "scan/picture/jpeg_codec.h"
#include "scan/picture/picture_codec.h"

namespace velunor::scan {

namespace {

using Text = Expected<RgbImage, std::string>;

inline uint8_t clamp_byte(int value) { return static_cast<uint8_t>(std::clamp(value, 0, 255)); }

// BT.601 limited range, 8-bit fixed point.
inline void yuv_to_rgb(int y, int u, int v, uint8_t *out) {
  // The factors are scaled by 256, and the 128 makes the shift round to nearest. With neutral
  // chroma (u = v = 128), y = 16 gives 128 >> 8 = 0 and y = 235 gives (298 * 219 + 128) >> 8 =
  // 255. Values outside 16 to 235 can leave the byte range, hence the clamping.
  const int c = 298 * (y - 16) + 128;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = clamp_byte((c + 409 * e) >> 8);
  out[1] = clamp_byte((c - 100 * d - 208 * e) >> 8);
  out[2] = clamp_byte((c + 516 * d) >> 8);
}

// The stride to use for rows of `row_bytes`, or an error when the given one is too short.
Expected<uint64_t, std::string> effective_stride(const FrameView &frame, uint64_t row_bytes) {
  if (frame.stride == 0)
    return row_bytes;
  if (frame.stride < row_bytes)
    return velunor::unexpected(fmt::format("{} frame row stride of {} bytes is shorter than a row "
                                           "of {} bytes",
                                           pixel_format_name(frame.format), frame.stride,
                                           row_bytes));
  return uint64_t{frame.stride};
}

std::string too_short(const FrameView &frame, uint64_t needed) {
  return fmt::format("{} frame of {}x{} holds {} bytes, {} needed", pixel_format_name(frame.format),
                     frame.width, frame.height, frame.data.size(), needed);
}

// The row stride of a single-plane frame whose rows hold `row_bytes`, once the buffer is known to
// hold every row.
Expected<uint64_t, std::string> single_plane_stride(const FrameView &frame, uint64_t row_bytes) {
  auto stride = effective_stride(frame, row_bytes);
  if (!stride)
    return stride;
  // The last row needs no padding after it. An RGB24 frame of 640x480 with a stride of 2048 needs
  // 2048 * 479 + 1920 = 982912 bytes. The height must not be 0 here, or height - 1 would wrap;
  // convert_to_rgb() turns such frames away first.
  const uint64_t needed = *stride * (frame.height - 1) + row_bytes;
  if (frame.data.size() < needed)
    return velunor::unexpected(too_short(frame, needed));
  return stride;
}

Text packed_rgb(const FrameView &frame, bool swap) {
  // Widened before multiplying, so that a large width does not wrap at 32 bits.
  const uint64_t row_bytes = uint64_t{frame.width} * 3;
  auto stride = single_plane_stride(frame, row_bytes);
  if (!stride)
    return velunor::unexpected(stride.error());

  RgbImage image(frame.width, frame.height);
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t *src = frame.data.data() + *stride * y;
    uint8_t *dst = image.pixel(0, y);
    if (!swap) {
      // The bytes are already in R G B order, so a row is copied whole, without its padding.
      std::copy_n(src, row_bytes, dst);
      continue;
    }
    for (uint32_t x = 0; x < frame.width; ++x, src += 3, dst += 3) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
    }
  }
  return image;
}

Text yuyv(const FrameView &frame) {
  // Two pixels share four bytes; an odd width still ends on a whole pair.
  const uint64_t row_bytes = (uint64_t{frame.width} + 1) / 2 * 4;
  auto stride = single_plane_stride(frame, row_bytes);
  if (!stride)
    return velunor::unexpected(stride.error());

  RgbImage image(frame.width, frame.height);
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t *src = frame.data.data() + *stride * y;
    uint8_t *dst = image.pixel(0, y);
    for (uint32_t x = 0; x < frame.width; x += 2, src += 4) {
      yuv_to_rgb(src[0], src[1], src[3], dst);
      dst += 3;
      // In the last pair of an odd row the second pixel is only filler; writing it would run past
      // the end of the output row.
      if (x + 1 < frame.width) {
        yuv_to_rgb(src[2], src[1], src[3], dst);
        dst += 3;
      }
    }
  }
  return image;
}

Text nv12(const FrameView &frame) {
  const uint64_t row_bytes = frame.width;
  auto stride = effective_stride(frame, row_bytes);
  if (!stride)
    return velunor::unexpected(stride.error());
  // The chroma plane follows the full luma plane, padding included.
  const uint64_t chroma_offset = *stride * frame.height;
  const uint64_t chroma_rows = (uint64_t{frame.height} + 1) / 2;
  const uint64_t chroma_row_bytes = (uint64_t{frame.width} + 1) / 2 * 2;
  // A packed 640x480 frame needs 307200 + 640 * 239 + 640 = 460800 bytes, one and a half per
  // pixel.
  const uint64_t needed = chroma_offset + *stride * (chroma_rows - 1) + chroma_row_bytes;
  if (frame.data.size() < needed)
    return velunor::unexpected(too_short(frame, needed));

  RgbImage image(frame.width, frame.height);
  const uint8_t *base = frame.data.data();
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t *luma = base + *stride * y;
    // Two luma rows share one chroma row: rows 0 and 1 use chroma row 0, rows 2 and 3 use row 1.
    const uint8_t *chroma = base + chroma_offset + *stride * (y / 2);
    uint8_t *dst = image.pixel(0, y);
    for (uint32_t x = 0; x < frame.width; ++x, dst += 3) {
      // Two neighbouring pixels share one U V pair, so x = 4 and x = 5 both read the bytes at
      // offset 4.
      const uint8_t *uv = chroma + (x / 2) * 2;
      yuv_to_rgb(luma[x], uv[0], uv[1], dst);
    }
  }
  return image;
}

// What a failure of the JPEG decoder means for a frame; damaged data comes as "".
std::string mjpeg_failure(const std::string &error) {
  if (error.empty())
    return "MJPEG frame cannot be decoded: the JPEG data is damaged";
  return fmt::format("MJPEG frame cannot be decoded: {}", error);
}

Text mjpeg(const FrameView &frame) {
  if (frame.data.empty())
    return velunor::unexpected(std::string("MJPEG frame is empty"));
  auto decoder = JpegDecoder::open(frame.data, kDefaultMaxPicturePixels);
  if (!decoder)
    return velunor::unexpected(mjpeg_failure(decoder.error()));
  // If either side is 0, the frame announces no size and the comparison below is left out.
  const bool announced = frame.width != 0 && frame.height != 0;
  // A JPEG smaller than the stream's size is accepted and keeps its own size.
  if (announced && (decoder->width() > frame.width || decoder->height() > frame.height))
    return velunor::unexpected(fmt::format("MJPEG frame of {}x{} does not fit the stream's {}x{}",
                                           decoder->width(), decoder->height(), frame.width,
                                           frame.height));
  auto image = decoder->decode();
  if (!image)
    return velunor::unexpected(mjpeg_failure(image.error()));
  return image;
}

} // namespace

std::string_view pixel_format_name(PixelFormat format) {
  switch (format) {
  case PixelFormat::Mjpeg:
    return "MJPEG";
  case PixelFormat::Yuyv:
    return "YUYV";
  case PixelFormat::Nv12:
    return "NV12";
  case PixelFormat::Rgb24:
    return "RGB24";
  case PixelFormat::Bgr24:
    return "BGR24";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

Expected<RgbImage, std::string> convert_to_rgb(const FrameView &frame) {
  // Handled before the size check, since an MJPEG frame may come without a width and height.
  if (frame.format == PixelFormat::Mjpeg)
    return mjpeg(frame);
  if (frame.width == 0 || frame.height == 0)
    return velunor::unexpected(fmt::format("{} frame has no pixels ({}x{})",
                                           pixel_format_name(frame.format), frame.width,
                                           frame.height));
  switch (frame.format) {
  case PixelFormat::Yuyv:
    return yuyv(frame);
  case PixelFormat::Nv12:
    return nv12(frame);
  case PixelFormat::Rgb24:
    return packed_rgb(frame, false);
  case PixelFormat::Bgr24:
    return packed_rgb(frame, true);
  // Already handled above; listed so that the switch names each enumerator.
  case PixelFormat::Mjpeg:
    break;
  }
  return velunor::unexpected(std::string("unknown pixel format"));
}

} // namespace velunor::scan
