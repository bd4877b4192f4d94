#include "app/gui/preview_frame.h"

#include <utility>

namespace velunor::app {

bool PreviewFrameSlot::put(PreviewFrame frame) {
  std::optional<PreviewFrame> dropped;
  std::lock_guard hold(mutex_);
  const bool was_empty = !waiting_.has_value();
  // The older pixels are released after the lock, by `dropped`.
  dropped = std::exchange(waiting_, std::move(frame));
  return was_empty;
}

std::optional<PreviewFrame> PreviewFrameSlot::take() {
  std::lock_guard hold(mutex_);
  return std::exchange(waiting_, std::nullopt);
}

} // namespace velunor::app
