#pragma once
// The live frame on its way from the preview thread to the window. At most one frame waits: a
// newer frame replaces the waiting one, so a window that stalls (a modal dialog, a slow save)
// holds one frame however long it stalls, and shows the newest frame once it runs again.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace velunor::app {

// One scaled frame and the tab that was selected when it was taken.
struct PreviewFrame {
  int32_t tab = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels; // RGB, 3 bytes a pixel, rows without padding
};

// The one place where a frame waits for the window. Safe from any thread.
class PreviewFrameSlot {
public:
  // Leaves `frame` for the window, dropping a frame that still waits. Returns true when the slot
  // was empty: the caller then posts one collection to the window. False means a collection is
  // already on its way and will take this frame instead.
  bool put(PreviewFrame frame);

  // Takes the waiting frame, if any. The next put asks for a new collection.
  std::optional<PreviewFrame> take();

private:
  std::mutex mutex_;
  std::optional<PreviewFrame> waiting_;
};

} // namespace velunor::app
