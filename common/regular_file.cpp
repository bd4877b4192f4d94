#include "common/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace velunor {

namespace {

// The smallest larger buffer taken when a file turns out longer than its size said.
constexpr std::size_t kGrowth = 64 * 1024;

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

FileKind kind_of(mode_t mode) {
  if (S_ISDIR(mode))
    return FileKind::Folder;
  if (S_ISFIFO(mode))
    return FileKind::Fifo;
  if (S_ISCHR(mode))
    return FileKind::CharacterDevice;
  if (S_ISBLK(mode))
    return FileKind::BlockDevice;
  if (S_ISSOCK(mode))
    return FileKind::Socket;
  return FileKind::Unknown;
}

const char *kind_name(FileKind kind) {
  switch (kind) {
  case FileKind::Folder:
    return "a folder";
  case FileKind::Fifo:
    return "a FIFO";
  case FileKind::CharacterDevice:
    return "a character device";
  case FileKind::BlockDevice:
    return "a block device";
  case FileKind::Socket:
    return "a socket";
  case FileKind::Unknown:
    break;
  }
  return "an unknown kind of file";
}

} // namespace

RegularFile::~RegularFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::string RegularFile::reopen_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

Expected<uint64_t, std::string> RegularFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0)
    return unexpected(errno_text(errno));
  return static_cast<uint64_t>(info.st_size);
}

Expected<std::vector<uint8_t>, std::string> RegularFile::read_all(std::size_t max_bytes) const {
  const auto too_large = [] { return unexpected(std::string("the file is too large")); };
  const auto known = size();
  if (!known)
    return unexpected(known.error());
  if (*known > max_bytes)
    return too_large();
  // Straight into one buffer of the file's size and one byte more, to see the end at once. A
  // file that turns out longer (it grows meanwhile, or its size says nothing, as in /proc) is
  // read again from its start into a larger buffer, made only after the smaller one is given
  // back: memory never holds more than max_bytes + 1 bytes of it, nor two copies.
  const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  std::size_t capacity = static_cast<std::size_t>(*known) + 1;
  for (;;) {
    std::vector<uint8_t> data(capacity);
    std::size_t filled = 0;
    while (filled < data.size()) {
      const ssize_t got =
          ::pread(fd_, data.data() + filled, data.size() - filled, static_cast<off_t>(filled));
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return unexpected(errno_text(errno));
      if (got == 0)
        break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled < data.size()) {
      data.resize(filled);
      return data;
    }
    if (capacity >= limit)
      return too_large();
    const auto now = size();
    if (now && *now > max_bytes)
      return too_large();
    const std::size_t doubled = capacity > limit / 2 ? limit : capacity * 2;
    const std::size_t wanted =
        std::max({doubled, kGrowth, now ? static_cast<std::size_t>(*now) + 1 : 0});
    capacity = std::min(wanted, limit);
  }
}

std::string OpenFailure::text() const {
  if (system_error != 0)
    return errno_text(system_error);
  return std::string("not a regular file (") + kind_name(kind) + ")";
}

Expected<RegularFile, OpenFailure> open_regular_file_detailed(const std::filesystem::path &path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  RegularFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.fd() < 0)
    return unexpected(OpenFailure{errno});
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0)
    return unexpected(OpenFailure{errno});
  if (!S_ISREG(info.st_mode))
    return unexpected(OpenFailure{0, kind_of(info.st_mode)});
  // Back to ordinary reads for whoever reads through this descriptor.
  const int flags = ::fcntl(file.fd(), F_GETFL);
  if (flags >= 0)
    ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Expected<RegularFile, std::string> open_regular_file(const std::filesystem::path &path) {
  auto file = open_regular_file_detailed(path);
  if (!file)
    return unexpected(file.error().text());
  return std::move(file).value();
}

} // namespace velunor
