/*
 * Keeps one line of a terminal up to date while bytes arrive. set_position and finish record the
 * new state and call draw, which gathers it into a ProgressView, has render_progress lay it out as
 * text and writes that over the previous drawing. draw skips calls that follow the last drawing
 * too closely, unless forced as the constructor and finish do. When the descriptor is not a
 * terminal, nothing is written.
 */
#include "scan/model/progress_bar.h"
#include "common/fd_write.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

namespace velunor::scan {

namespace {

constexpr std::array<std::string_view, 8> kSpinner = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
constexpr std::string_view kSpinnerDone = " ";
constexpr char kFilled = '#';
constexpr char kHead = '>';
constexpr char kEmpty = '-';
constexpr auto kMinRedraw = std::chrono::milliseconds(50); // at most 20 drawings a second
constexpr size_t kDefaultColumns = 80;

std::string elapsed_precise(double seconds) {
  const auto total = static_cast<uint64_t>(seconds > 0 ? seconds : 0);
  return fmt::format("{:02}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
}

std::string human_duration(double seconds) {
  const double s = seconds > 0 ? seconds : 0;
  if (s < 60)
    return fmt::format("{:.0f}s", std::floor(s));
  if (s < 3600)
    return fmt::format("{:.0f}m", std::round(s / 60));
  if (s < 86400)
    return fmt::format("{:.0f}h", std::round(s / 3600));
  return fmt::format("{:.0f}d", std::round(s / 86400));
}

// Assumes that the rest arrives at the average rate since the start: 10 of 40 bytes in 2 s makes 5
// bytes a second, so 6 s are left. The early return covers the cases without a usable rate, and a
// position past the length, where the unsigned subtraction would wrap.
double eta_seconds(const ProgressView &v) {
  if (v.finished || v.length == 0 || v.position == 0 || v.position >= v.length ||
      v.elapsed_seconds <= 0)
    return 0;
  const double rate = static_cast<double>(v.position) / v.elapsed_seconds;
  return static_cast<double>(v.length - v.position) / rate;
}

size_t terminal_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return kDefaultColumns;
}

} // namespace

std::string binary_bytes(uint64_t bytes) {
  constexpr std::array<std::string_view, 6> units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024)
    return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The second condition keeps the index inside the table. 1536 bytes are 1.5 and stay KiB;
  // 1048576 bytes are 1024.0 and become 1.00 MiB.
  while (value >= 1024.0 && unit + 1 < units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, units[unit]);
}

std::string render_progress(const ProgressView &v, size_t columns, bool colour) {
  const std::string_view spinner = v.finished ? kSpinnerDone : kSpinner[v.tick % kSpinner.size()];
  const std::string head = fmt::format(" [{}] [", elapsed_precise(v.elapsed_seconds));
  const std::string tail = fmt::format("] {}/{} ({})", binary_bytes(v.position),
                                       binary_bytes(v.length), human_duration(eta_seconds(v)));
  const size_t used = 1 + head.size() + tail.size(); // the spinner takes one column
  // The unsigned difference would wrap if the fixed parts alone filled the line, hence the 0.
  // Colour codes take no column and are not counted.
  const size_t width = columns > used ? columns - used : 0;

  const double fraction =
      v.length == 0
          ? 1.0
          : std::min(1.0, static_cast<double>(v.position) / static_cast<double>(v.length));
  const auto fill = static_cast<size_t>(std::floor(fraction * static_cast<double>(width)));
  // The head needs some progress and a free cell, so fill + head_chars never exceeds width. With a
  // width of 30, half done gives 15 filled cells, the head and 14 empty ones.
  const size_t head_chars = (fraction > 0 && fill < width) ? 1 : 0;
  std::string filled(fill, kFilled);
  filled.append(head_chars, kHead);
  const std::string rest(width - fill - head_chars, kEmpty);

  if (!colour)
    return fmt::format("{}{}{}{}{}", spinner, head, filled, rest, tail);
  return fmt::format("\x1b[32m{}\x1b[0m{}\x1b[36m{}\x1b[0m\x1b[34m{}\x1b[0m{}", spinner, head,
                     filled, rest, tail);
}

ProgressBar::ProgressBar(int fd, uint64_t length)
    : fd_(fd), visible_(::isatty(fd) == 1), length_(length),
      start_(std::chrono::steady_clock::now()) {
  const char *no_color = std::getenv("NO_COLOR");
  // Has to be settled before the first drawing below, which reads it. An empty NO_COLOR counts as
  // unset.
  colour_ = !(no_color && *no_color);
  draw(true);
}

ProgressBar::~ProgressBar() {
  if (visible_ && drawn_ && !done_)
    write_all(fd_, "\n");
}

void ProgressBar::set_position(uint64_t position) {
  position_ = position;
  draw(false);
}

void ProgressBar::finish() {
  if (done_)
    return;
  if (length_ > 0)
    position_ = length_;
  // Set before the last drawing, which then shows the resting spinner and no time left. It also
  // keeps the destructor from ending the line a second time.
  done_ = true;
  draw(true);
  if (visible_)
    write_all(fd_, "\n");
}

void ProgressBar::draw(bool force) {
  if (!visible_)
    return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_draw_ < kMinRedraw)
    return;
  ProgressView view;
  view.position = position_;
  view.length = length_;
  view.elapsed_seconds = std::chrono::duration<double>(now - start_).count();
  // Advances only when a drawing is made, so skipped calls leave no gap in the spinner's motion.
  view.tick = tick_++;
  view.finished = done_;
  // One column is left free so that the cursor never wraps onto the next line.
  const size_t columns = terminal_columns(fd_);
  const std::string line =
      fmt::format("\r{}\x1b[K", render_progress(view, columns > 1 ? columns - 1 : 1, colour_));
  write_all(fd_, line);
  last_draw_ = now;
  drawn_ = true;
}

} // namespace velunor::scan
