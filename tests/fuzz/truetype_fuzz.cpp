// The TrueType check on any bytes. A font that passes it is then given to the PDF library the
// way the report does it (render_report_pdf): the check exists because that library crashes on
// malformed fonts, so a font it lets through must not crash the report.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/report/pdf_report.h"
#include "app/report/truetype_check.h"

namespace app = velunor::app;

namespace {

// The bytes as a file without touching the disk; closed when the object goes.
class MemoryFile {
public:
  MemoryFile(const uint8_t *data, std::size_t size) : fd_(::memfd_create("font", MFD_CLOEXEC)) {
    std::size_t done = 0;
    while (fd_ >= 0 && done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0)
        break;
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
  int fd_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  const auto face = app::check_truetype_font(std::span(data, size));
  if (!face)
    return 0;
  const MemoryFile file(data, size);
  static const auto pages =
      app::layout_report("QZ0123", {{"Ñandú Ácido 500 mg", "8470001234561"}, {"", "x"}}, "d");
  (void)app::render_report_pdf(pages, {.regular = file.path(), .bold = file.path()});
  return 0;
}
