#include "scan/model/model_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "common/home.h"
#include "common/logging.h"
#include "common/printable.h"
#include "scan/model/ort_api.h"
#include "scan/model/progress_bar.h"
#include "scan/model/yolo.h"

namespace velunor::scan {

namespace fs = std::filesystem;

namespace {

// Serialises model downloads within the process; guards no data.
std::mutex &model_download_lock() {
  static std::mutex lock;
  return lock;
}

// Whether anything (file or folder, links followed) is at the path; any failure counts as none.
bool model_present(const fs::path &path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

std::string errno_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::string env_or(const char *name, std::string_view fallback) {
  const char *value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string random_uuid() {
  std::random_device source;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t word = source();
    for (size_t k = 0; k < 4; ++k)
      bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

ScanError failure(std::string_view what, const std::string &cause) {
  return ScanError::decode(fmt::format("{}: {}", what, cause));
}

// The download's temporary file with the progress bar. Unless committed, the file is removed
// when this object goes, whatever step failed, so that failed attempts leave nothing behind.
class TempModelFile final : public DownloadReceiver {
public:
  explicit TempModelFile(fs::path path) : path_(std::move(path)) {}
  ~TempModelFile() override {
    close_quietly();
    if (!committed_) {
      std::error_code ec;
      fs::remove(path_, ec); // a failure to remove is ignored
    }
  }
  TempModelFile(const TempModelFile &) = delete;
  TempModelFile &operator=(const TempModelFile &) = delete;

  const fs::path &path() const { return path_; }

  std::optional<std::string> on_response(std::optional<uint64_t> length) override {
    bar_.emplace(STDERR_FILENO, length.value_or(0));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
      return fmt::format("Failed to create temp model file: {}", errno_text(errno));
    return std::nullopt;
  }

  std::optional<std::string> on_chunk(std::span<const uint8_t> chunk) override {
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return fmt::format("Failed to write to temp model file: {}", errno_text(errno));
      if (n == 0)
        return std::string("Failed to write to temp model file: failed to write whole buffer");
      chunk = chunk.subspan(static_cast<size_t>(n));
      downloaded_ += static_cast<uint64_t>(n);
    }
    bar_->set_position(downloaded_);
    return std::nullopt;
  }

  void finish_bar() {
    if (bar_)
      bar_->finish(); // "Download complete": the layout has no place for the message
  }

  // Flushes the file to the disk and closes it.
  std::optional<std::string> sync() {
    if (::fsync(fd_) != 0) {
      const int error = errno;
      close_quietly();
      return errno_text(error);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      return errno_text(errno);
    return std::nullopt;
  }

  void commit() { committed_ = true; }

private:
  void close_quietly() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }

  fs::path path_;
  int fd_ = -1;
  uint64_t downloaded_ = 0;
  std::optional<ProgressBar> bar_;
  bool committed_ = false;
};

// Makes a finished rename survive a crash; failures only cost that guarantee.
void sync_folder(const fs::path &folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

ScanResult<void> download_model(const fs::path &model_path, const DownloadRequest &source) {
  auto &log = log::logger(log::kYolo);
  log.info("📥 Model not found. Downloading from Hugging Face...");

  const fs::path folder = model_path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
      return unexpected(failure("Failed to create model directory", ec.message()));
  }

  TempModelFile temp(folder /
                     fmt::format("{}.tmp.{}", model_path.filename().string(), random_uuid()));
  if (auto done = download(source, temp); !done) {
    const DownloadFailure &f = done.error();
    switch (f.stage) {
    case DownloadFailure::Stage::Request:
      return unexpected(failure("Download request failed", f.text));
    case DownloadFailure::Stage::Body:
      return unexpected(failure("Failed to read download chunk", f.text));
    case DownloadFailure::Stage::Response:
    case DownloadFailure::Stage::Chunk:
      return unexpected(ScanError::decode(f.text));
    }
  }
  temp.finish_bar();

  if (auto error = temp.sync())
    return unexpected(failure("Failed to sync temp model file", *error));

  // A success status does not make the body a model (a proxy's page, an empty body): such a
  // file would fail to load on every start. It must load before it takes the model's name.
  // Without the runtime nothing can be checked; the loading then reports that on its own.
  if (ort::runtime()) {
    if (auto check = load_detector(temp.path()); !check)
      return unexpected(std::move(check).error());
  }

  std::error_code ec;
  fs::rename(temp.path(), model_path, ec);
  if (ec)
    return unexpected(failure("Failed to rename temp model file", ec.message()));
  temp.commit();
  sync_folder(folder);

  log.info("✅ Model downloaded to {}", printable(model_path.string()));
  return {};
}

} // namespace

std::string model_url(std::string_view hub, std::string_view account, std::string_view repo) {
  while (hub.ends_with('/'))
    hub.remove_suffix(1);
  return fmt::format("{}/{}/{}/resolve/main/onnx/model.onnx", hub, account, repo);
}

DownloadRequest default_model_request() {
  DownloadRequest request;
  request.url = model_url(env_or("VELUNOR_MODEL_HUB", kDefaultModelHub),
                          env_or("VELUNOR_MODEL_ACCOUNT", kDefaultModelAccount),
                          env_or("VELUNOR_MODEL_REPO", kDefaultModelRepo));
  return request;
}

fs::path default_model_path() {
  return home_dir() / ".velunor" / "models" / "barcode_detector.onnx";
}

ScanResult<void> ensure_model(const fs::path &model_path, const DownloadRequest &source) {
  if (model_present(model_path))
    return {};
  std::lock_guard hold(model_download_lock());
  if (model_present(model_path)) // another holder of the lock has just downloaded it
    return {};
  return download_model(model_path, source);
}

ScanResult<void> ensure_model(const fs::path &model_path) {
  return ensure_model(model_path, default_model_request());
}

} // namespace velunor::scan
