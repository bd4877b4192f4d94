#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace velunor {

namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

// Closes the descriptor and removes the temporary file unless it was handed over.
class TempFile {
public:
  TempFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!path_.empty())
      ::unlink(path_.c_str());
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path &path() const { return path_; }
  // Closes the descriptor, reporting a failed close (a late write error on some file systems).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void release() { path_.clear(); }

private:
  int fd_;
  std::filesystem::path path_;
};

// The file that writing to `path` changes: a symbolic link is followed, link after link, to the
// path it names (relative links from the link's own folder), which need not exist yet.
Expected<std::filesystem::path, std::string> final_target(std::filesystem::path path) {
  // The system's own limit on links followed while resolving one path.
  constexpr int kMaxLinks = 40;
  for (int links = 0;; ++links) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
      return path;
    if (links == kMaxLinks)
      return unexpected(os_error_text(ELOOP));
    std::error_code error;
    const std::filesystem::path named = std::filesystem::read_symlink(path, error);
    if (error)
      return unexpected(error.message());
    path = named.is_absolute() ? named : path.parent_path() / named;
  }
}

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return fmt::format("{:012x}", engine() & 0xFFFFFFFFFFFFull);
}

} // namespace

Expected<void, std::string> write_file_atomically(const std::filesystem::path &path,
                                                  std::string_view bytes) {
  // Through a symbolic link the link's target is replaced; the link stays as it is.
  const auto resolved = final_target(path);
  if (!resolved)
    return unexpected(resolved.error());
  const std::filesystem::path &target = *resolved;
  const std::filesystem::path folder =
      target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::string base = target.filename().native();
  if (base.empty())
    return unexpected(os_error_text(EISDIR));

  // Replacing a file the user may not write must fail as a direct write would.
  struct stat existing {};
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode))
    return unexpected(os_error_text(EISDIR));
  if (exists && ::access(target.c_str(), W_OK) != 0)
    return unexpected(os_error_text(errno));

  // Keep the temporary name within the usual 255-byte limit of a file name.
  if (base.size() > 200)
    base.resize(200);
  int fd = -1;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = folder / ("." + base + ".tmp-" + random_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return unexpected(os_error_text(errno));
  }
  if (fd < 0)
    return unexpected(os_error_text(EEXIST));
  TempFile file(fd, temp);

  if (exists)
    (void)::fchmod(file.fd(), existing.st_mode & 07777);

  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return unexpected(os_error_text(errno));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(file.fd()) != 0)
    return unexpected(os_error_text(errno));
  if (const int error = file.close(); error != 0)
    return unexpected(os_error_text(error));
  if (::rename(file.path().c_str(), target.c_str()) != 0)
    return unexpected(os_error_text(errno));
  file.release();

  // Make the rename itself durable; a failure here does not undo the write.
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

} // namespace velunor
