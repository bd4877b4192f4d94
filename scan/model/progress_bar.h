#pragma once
// The download's progress bar on standard error:
//   ⠁ [00:00:03] [#########>--------------------] 12.50 MiB/40.00 MiB (7s)
// a green spinner, the elapsed time, a bar as wide as the terminal allows (filled part cyan,
// the rest blue), bytes so far and the total in units of 1024, and the estimated time left.
// Drawn only when the stream is a terminal, and redrawn at most 20 times a second.

#include <chrono>
#include <cstdint>
#include <string>

namespace velunor::scan {

// What one drawing of the bar shows.
struct ProgressView {
  uint64_t position = 0;
  uint64_t length = 0; // 0: nothing announced (the bar shows full)
  double elapsed_seconds = 0;
  size_t tick = 0;       // spinner frame
  bool finished = false; // the spinner rests
};

// One line of the bar, `columns` wide at most (the bar takes what the other parts leave).
std::string render_progress(const ProgressView &view, size_t columns, bool colour);
// 1024-based byte counts as the bar shows them: "512 B", "1.50 KiB", "40.00 MiB".
std::string binary_bytes(uint64_t bytes);

class ProgressBar {
public:
  // A bar of `length` bytes on `fd`; draws nothing unless `fd` is a terminal.
  ProgressBar(int fd, uint64_t length);
  ~ProgressBar(); // a bar that was not finished ends its line where it stands
  ProgressBar(const ProgressBar &) = delete;
  ProgressBar &operator=(const ProgressBar &) = delete;

  bool visible() const noexcept { return visible_; }
  void set_position(uint64_t position);
  // Draws the bar a last time at its full length and leaves it on the terminal.
  void finish();

private:
  void draw(bool force);

  int fd_;
  bool visible_;
  bool colour_;
  bool done_ = false;
  uint64_t length_;
  uint64_t position_ = 0;
  size_t tick_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  bool drawn_ = false;
};

} // namespace velunor::scan
