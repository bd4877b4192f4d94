/*
 * Loads a picture in stages that each refuse bad input with their own reason: read the whole file,
 * choose the format from the extension, compare the first bytes with that format, decode, then
 * convert to RGB. The extension and the content must agree before the decoder sees the data. The
 * format table drives both checks, so a new format needs its extensions and its signature test
 * there.
 */
#include "app/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/printable.h"

namespace velunor {

namespace {

// The extensions are lower case without the dot. The test gets at most the first 64 bytes and must
// cope with fewer, even none.
struct ImageFormat {
  std::string_view name;
  std::vector<std::string_view> extensions;
  bool (*matches)(std::string_view head);
};

bool starts(std::string_view head, std::string_view magic) { return head.starts_with(magic); }

const std::vector<ImageFormat> &formats() {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes inside a signature. As a plain C string "II*\0" would end
  // after three characters and the zero would not be compared.
  static const std::vector<ImageFormat> list = {
      {"PNG", {"png"}, [](std::string_view h) { return starts(h, "\x89PNG\r\n\x1a\n"sv); }},
      {"JPEG",
       {"jpg", "jpeg", "jpe", "jfif"},
       [](std::string_view h) { return starts(h, "\xff\xd8\xff"sv); }},
      {"BMP", {"bmp", "dib"}, [](std::string_view h) { return starts(h, "BM"sv); }},
      {"TIFF",
       {"tif", "tiff"},
       [](std::string_view h) { return starts(h, "II*\0"sv) || starts(h, "MM\0*"sv); }},
      {"WebP",
       {"webp"},
       [](std::string_view h) {
         // The size is tested first because substr throws when its start lies past the end. Other
         // RIFF files, such as WAVE audio, fail on bytes 8 to 11.
         return h.size() >= 12 && starts(h, "RIFF"sv) && h.substr(8, 4) == "WEBP"sv;
       }},
      {"PNM",
       {"pbm", "pgm", "ppm", "pnm"},
       [](std::string_view h) {
         return h.size() >= 2 && h[0] == 'P' && h[1] >= '1' && h[1] <= '6';
       }},
      {"Sun raster",
       {"ras", "sr"},
       [](std::string_view h) { return starts(h, "\x59\xa6\x6a\x95"sv); }},
      {"Radiance HDR",
       {"hdr", "pic"},
       [](std::string_view h) { return starts(h, "#?RADIANCE"sv) || starts(h, "#?RGBE"sv); }},
      {"PFM",
       {"pfm"},
       [](std::string_view h) { return starts(h, "PF\n"sv) || starts(h, "Pf\n"sv); }},
      {"JPEG 2000",
       {"jp2", "j2k", "j2c", "jpc"},
       [](std::string_view h) {
         return starts(h, "\0\0\0\x0cjP  \r\n\x87\n"sv) || starts(h, "\xff\x4f\xff\x51"sv);
       }},
  };
  return list;
}

std::string lower(std::string text) {
  // Taken as unsigned char because tolower is undefined for negative values, which bytes above 127
  // can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "Scan.JPG" becomes ".jpg", then "jpg", and finds the JPEG entry. The pointer stays valid because
// the table is static.
const ImageFormat *format_of(const std::filesystem::path &path) {
  std::string extension = lower(path.extension().string());
  if (extension.empty())
    return nullptr;
  extension.erase(0, 1);
  for (const ImageFormat &format : formats())
    if (std::find(format.extensions.begin(), format.extensions.end(), extension) !=
        format.extensions.end())
      return &format;
  return nullptr;
}

// The whole file, or the system's reason why it cannot be read.
Expected<std::vector<unsigned char>, std::string> read_file(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return unexpected(std::string(std::strerror(errno)));
  // Closes the descriptor on every way out, including an exception from a growing vector.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asked of the open descriptor and not of the path, so the checks concern the same file that is
  // read below.
  if (::fstat(fd, &info) != 0)
    return unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(info.st_mode))
    return unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(info.st_mode))
    return unexpected(std::string("Not a regular file"));
  // OpenCV takes the byte count as an int column count, so a larger file could not be passed on.
  if (info.st_size > std::numeric_limits<int>::max())
    return unexpected(std::string("The file is too large for a picture"));
  std::vector<unsigned char> bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  unsigned char buffer[1 << 16];
  // Reads to the end and does not rely on the size above, since the file may change meanwhile. An
  // interrupted read is repeated, and the limit is tested again after each block.
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0)
      break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return unexpected(std::string("The file is too large for a picture"));
  }
  return bytes;
}

} // namespace

Expected<scan::RgbImage, AppError> read_image_file(const std::filesystem::path &path) {
  // OpenCV would otherwise write its own warnings to standard error; failures are reported here.
  static std::once_flag quiet;
  std::call_once(quiet,
                 [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });

  const std::string shown = printable(path.string());
  auto fail = [&](std::string reason) {
    return unexpected(AppError(fmt::format("Cannot read image {}", shown), {std::move(reason)}));
  };

  // Read before the extension is looked at, so a missing file is reported with the system's reason
  // even when its extension is unknown.
  auto bytes = read_file(path);
  if (!bytes)
    return fail(bytes.error());
  const ImageFormat *format = format_of(path);
  if (format == nullptr) {
    const std::string extension = path.extension().string();
    if (lower(extension) == ".gif")
      return fail("GIF pictures are not supported");
    if (extension.empty())
      return fail("The image format could not be determined: the file name has no extension");
    return fail(fmt::format("The image format could not be determined from the extension \"{}\"",
                            printable(extension)));
  }
  // A shorter file gives a shorter head. An empty file matches no signature and so never reaches
  // the decoder.
  const std::string_view head(reinterpret_cast<const char *>(bytes->data()),
                              std::min<std::size_t>(bytes->size(), 64));
  if (!format->matches(head))
    return fail(fmt::format("The file content is not a {} image", format->name));

  cv::Mat bgr;
  try {
    // Wraps the bytes without copying them, so they must outlive the decoding. The cast to int
    // fits because read_file limits the size.
    const cv::Mat encoded(1, static_cast<int>(bytes->size()), CV_8UC1, bytes->data());
    bgr = cv::imdecode(encoded, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  } catch (const cv::Exception &) {
    // An exception is brought to the same empty result that imdecode gives for data it cannot
    // decode, so one check handles both.
    bgr.release();
  }
  if (bgr.empty() || bgr.type() != CV_8UC3)
    return fail(fmt::format("The {} image data could not be decoded", format->name));

  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  scan::RgbImage image(static_cast<uint32_t>(rgb.cols), static_cast<uint32_t>(rgb.rows));
  // Copied row by row, so the result does not depend on the Mat's rows lying next to each other in
  // memory.
  for (int y = 0; y < rgb.rows; ++y)
    std::memcpy(image.pixel(0, static_cast<uint32_t>(y)), rgb.ptr(y),
                static_cast<std::size_t>(rgb.cols) * 3);
  return image;
}

} // namespace velunor
