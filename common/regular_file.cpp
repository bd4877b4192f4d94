#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velunor {

namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode))
    return "a folder";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "an unknown kind of file";
}

} // namespace

RegularFile::~RegularFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::string RegularFile::reopen_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

Expected<std::vector<uint8_t>, std::string> RegularFile::read_all(std::size_t max_bytes) const {
  std::vector<uint8_t> data;
  uint8_t buffer[64 * 1024];
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(fd_, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return unexpected(errno_text(errno));
    if (got == 0)
      return data;
    if (data.size() + static_cast<std::size_t>(got) > max_bytes)
      return unexpected(std::string("the file is too large"));
    data.insert(data.end(), buffer, buffer + got);
    offset += got;
  }
}

Expected<RegularFile, std::string> open_regular_file(const std::filesystem::path &path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  RegularFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0)
    return unexpected(errno_text(errno));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0)
    return unexpected(errno_text(errno));
  if (!S_ISREG(info.st_mode))
    return unexpected(std::string("not a regular file (") + kind_of(info.st_mode) + ")");
  // Back to ordinary reads for whoever reads through this descriptor.
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags >= 0)
    ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

} // namespace velunor
