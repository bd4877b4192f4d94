#pragma once
// Files the program reads (database, model, fonts, settings) are taken only when they are
// regular files. The check never blocks: the file is opened with O_NONBLOCK, so a FIFO or a
// device at the path is refused at once instead of waiting for a writer, and the type is read
// from the open descriptor (fstat), so the file checked is the file read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/expected.h"

namespace velunor {

// An open regular file, read-only; closed when the object goes.
class RegularFile {
public:
  explicit RegularFile(int fd) noexcept : fd_(fd) {}
  RegularFile(RegularFile &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RegularFile &operator=(RegularFile &&) = delete;
  RegularFile(const RegularFile &) = delete;
  ~RegularFile();

  int fd() const noexcept { return fd_; }
  // A name under /proc/self/fd that opens this same file again, for libraries that only take a
  // path: whatever is renamed or placed at the original path meanwhile, they read this file.
  std::string reopen_path() const;
  // The file's size in bytes now.
  Expected<uint64_t, std::string> size() const;
  // Reads the whole file from its start; fails when it holds more than `max_bytes`. Holds at
  // most max_bytes + 1 bytes of it at any time, in one buffer, also when the file grows while
  // it is read.
  Expected<std::vector<uint8_t>, std::string> read_all(std::size_t max_bytes) const;

private:
  int fd_;
};

// What a path holds when it is not a regular file.
enum class FileKind { Folder, Fifo, CharacterDevice, BlockDevice, Socket, Unknown };

// Why a path was not opened: the system's error number, or, when that is 0, the kind of file
// the path holds.
struct OpenFailure {
  int system_error = 0;
  FileKind kind = FileKind::Unknown;

  // A sentence fragment such as "No such file or directory" or "not a regular file (a FIFO)".
  std::string text() const;
};

// Opens `path` (links followed) for reading when it is a regular file.
Expected<RegularFile, OpenFailure> open_regular_file_detailed(const std::filesystem::path &path);
// The same, with the failure's text as the error.
Expected<RegularFile, std::string> open_regular_file(const std::filesystem::path &path);

} // namespace velunor
