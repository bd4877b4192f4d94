#include "app/cli/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/printable.h"
#include "scan/picture/picture_codec.h"

namespace velunor::app {

namespace {

class FileDescriptor {
public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// The whole file, or the system's reason why it cannot be read. The open does not block (a
// FIFO without a writer would hold it forever) and anything but a regular file is refused.
Expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path &path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0)
    return unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    return unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(info.st_mode))
    return unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(info.st_mode))
    return unexpected(std::string("Not a regular file"));
  if (info.st_size > std::numeric_limits<int>::max())
    return unexpected(std::string("The file is too large for a picture"));
  // One read into a buffer of the file's size; a file that grows meanwhile is read to its end.
  std::vector<uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  while (true) {
    if (filled == bytes.size()) {
      if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return unexpected(std::string("The file is too large for a picture"));
      bytes.resize(bytes.size() * 2);
    }
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0)
      break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

} // namespace

uint64_t max_image_pixels_from_environment() {
  const char *value = std::getenv(kMaxImagePixelsVariable);
  if (value == nullptr || *value == '\0')
    return scan::kDefaultMaxPicturePixels;
  uint64_t number = 0;
  for (const char *c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || number > (std::numeric_limits<uint64_t>::max() - 9) / 10)
      return scan::kDefaultMaxPicturePixels;
    number = number * 10 + static_cast<uint64_t>(*c - '0');
  }
  return number > 0 ? number : scan::kDefaultMaxPicturePixels;
}

Expected<scan::RgbImage, AppError> read_image_file(const std::filesystem::path &path) {
  const std::string shown = printable(path.string());
  auto fail = [&](std::string reason) {
    return unexpected(AppError(fmt::format("Cannot read image {}", shown), {std::move(reason)}));
  };

  auto bytes = read_file(path);
  if (!bytes)
    return fail(bytes.error());
  const std::string extension = path.extension().string();
  const auto format =
      scan::picture_format_from_extension(extension.empty() ? extension : extension.substr(1));
  if (!format) {
    if (extension.empty())
      return fail("The image format could not be determined: the file name has no extension");
    return fail(fmt::format("The image format could not be determined from the extension \"{}\"",
                            printable(extension)));
  }
  auto image = scan::decode_picture(*bytes, *format, max_image_pixels_from_environment());
  if (!image)
    return fail(std::move(image).error());
  return std::move(image).value();
}

} // namespace velunor::app
