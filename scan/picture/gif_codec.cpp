// GIF through giflib: the first frame only, on the logical screen filled with the background
// colour. Transparency is dropped like any alpha: a transparent pixel keeps its palette colour.

#include <algorithm>
#include <cstring>

#include <gif_lib.h>

#include "scan/picture/picture_codecs.h"

namespace velunor::scan::codec {

namespace {

// The read position over the caller's bytes. `at` stays at or below the size, which the
// subtraction in read_from_memory() relies on.
struct Source {
  Bytes bytes;
  std::size_t at = 0;
};

// giflib's read callback. Near the end it copies what is left and returns that smaller count,
// which is how giflib learns that the data ended.
int read_from_memory(GifFileType *gif, GifByteType *out, int length) {
  auto *source = static_cast<Source *>(gif->UserData);
  const std::size_t n =
      std::min(static_cast<std::size_t>(std::max(length, 0)), source->bytes.size() - source->at);
  std::memcpy(out, source->bytes.data() + source->at, n);
  source->at += n;
  return static_cast<int>(n);
}

// Closes the giflib handle on each way out of decode_gif(); the handle is null when opening
// failed.
struct Closer {
  GifFileType *gif;
  ~Closer() {
    int error = 0;
    if (gif != nullptr)
      DGifCloseFile(gif, &error);
  }
};

bool failed(int status, const GifFileType *gif) {
  if (status == GIF_OK)
    return false;
  const char *text = GifErrorString(gif->Error);
  log_library_message("giflib", text != nullptr ? text : "error");
  return true;
}

// Reads an extension's blocks to the end and drops them, because giflib can find the next record
// only after them. A null block marks the end.
bool skip_extension(GifFileType *gif) {
  int code = 0;
  GifByteType *block = nullptr;
  if (failed(DGifGetExtension(gif, &code, &block), gif))
    return false;
  while (block != nullptr)
    if (failed(DGifGetExtensionNext(gif, &block), gif))
      return false;
  return true;
}

// The frame's rows in the order they are stored: interlaced frames come in four passes.
std::vector<uint32_t> stored_row_order(uint32_t height, bool interlaced) {
  std::vector<uint32_t> order;
  order.reserve(height);
  if (!interlaced) {
    for (uint32_t y = 0; y < height; ++y)
      order.push_back(y);
    return order;
  }
  // For height 10 the passes give rows 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
  constexpr uint32_t kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (uint32_t y = kStart[pass]; y < height; y += kStep[pass])
      order.push_back(y);
  return order;
}

Decoded read_frame(GifFileType *gif, uint64_t max_pixels) {
  if (failed(DGifGetImageDesc(gif), gif))
    return unexpected(std::string());
  const GifImageDesc &frame = gif->Image;
  // The frame's own colour table takes precedence over the one shared by the file.
  const ColorMapObject *colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr || colours->Colors == nullptr || frame.Width <= 0 || frame.Height <= 0 ||
      frame.Left < 0 || frame.Top < 0) {
    log_library_message("giflib", "the first frame has no colour table or no pixels");
    return unexpected(std::string());
  }
  // The canvas is the logical screen, grown when the frame reaches beyond it.
  const uint64_t width = std::max<uint64_t>(gif->SWidth, uint64_t(frame.Left) + frame.Width);
  // A screen 100 high with a 20-row frame at top 90 gives 110. Widening first keeps the sum from
  // overflowing int.
  const uint64_t height = std::max<uint64_t>(gif->SHeight, uint64_t(frame.Top) + frame.Height);
  // Needed besides the check in decode_gif(), as the frame may have made the canvas larger than
  // the screen.
  if (auto refusal = size_refusal(width, height, max_pixels))
    return unexpected(std::move(*refusal));

  RgbImage image(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  const ColorMapObject *screen = gif->SColorMap;
  // Without a shared table, or with an index beyond it, the canvas keeps the colour it was
  // constructed with.
  if (screen != nullptr && gif->SBackGroundColor < screen->ColorCount) {
    const GifColorType background = screen->Colors[gif->SBackGroundColor];
    for (std::size_t i = 0; i < image.pixels.size(); i += 3) {
      image.pixels[i] = background.Red;
      image.pixels[i + 1] = background.Green;
      image.pixels[i + 2] = background.Blue;
    }
  }
  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  // DGifGetLine delivers rows in file order, so y comes from the stored order and not from a plain
  // counter.
  for (const uint32_t y : stored_row_order(static_cast<uint32_t>(frame.Height), frame.Interlace)) {
    if (failed(DGifGetLine(gif, line.data(), frame.Width), gif))
      return unexpected(std::string());
    uint8_t *out =
        image.pixel(static_cast<uint32_t>(frame.Left), static_cast<uint32_t>(frame.Top) + y);
    for (const GifPixelType index : line) {
      // An index beyond the table leaves the background showing; `out` still moves on, so later
      // pixels keep their place.
      if (index < colours->ColorCount) {
        const GifColorType &c = colours->Colors[index];
        out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue;
      }
      out += 3;
    }
  }
  return image;
}

} // namespace

Decoded decode_gif(Bytes bytes, uint64_t max_pixels) {
  // giflib keeps a pointer to this object, so it is declared before the Closer and outlives the
  // handle.
  Source source{bytes};
  int error = 0;
  Closer gif{DGifOpen(&source, read_from_memory, &error)};
  if (gif.gif == nullptr) {
    const char *text = GifErrorString(error);
    log_library_message("giflib", text != nullptr ? text : "cannot open");
    return unexpected(std::string());
  }
  // Refuses a large screen before any record is read. A screen with a zero side passes, since
  // read_frame() can take the size from the frame.
  if (gif.gif->SWidth > 0 && gif.gif->SHeight > 0)
    if (auto refusal = size_refusal(gif.gif->SWidth, gif.gif->SHeight, max_pixels))
      return unexpected(std::move(*refusal));
  // Extensions ahead of the first frame are skipped; that frame, the end record or a failed read
  // ends the loop.
  while (true) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (failed(DGifGetRecordType(gif.gif, &type), gif.gif))
      return unexpected(std::string());
    if (type == IMAGE_DESC_RECORD_TYPE)
      return read_frame(gif.gif, max_pixels);
    if (type == EXTENSION_RECORD_TYPE) {
      if (!skip_extension(gif.gif))
        return unexpected(std::string());
    } else if (type == TERMINATE_RECORD_TYPE) {
      log_library_message("giflib", "the file holds no frame");
      return unexpected(std::string());
    }
  }
}

} // namespace velunor::scan::codec
