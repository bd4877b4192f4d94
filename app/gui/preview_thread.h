#pragma once
// The live picture of both screens. A thread of its own takes a frame from the open camera about
// fifteen times a second, outlines the medicine codes of the last Camera Scan in green while the
// Camera Scan tab is selected, scales the frame to 1024×768 and hands it to the window: at most
// one frame waits for the window, a newer one replacing it (preview_frame.h). While the
// Grid Scan tab shows a finished sheet it posts nothing, and coming from the Camera Scan tab to
// the Grid Scan tab clears that sheet. Log target: velunor_scan::gui.
//
// The thread only ever tries the camera lock (a scan or photo holding the camera only delays the
// picture). It is stopped and joined by its owner before the window goes away.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/gui/gui_state.h"
#include "app/gui/preview_frame.h"
#include "ui/main_window.h"

namespace velunor::app {

inline constexpr uint32_t kPreviewWidth = 1024;
inline constexpr uint32_t kPreviewHeight = 768;

struct PreviewTimings {
  std::chrono::milliseconds start_delay{500};       // before the first frame
  std::chrono::milliseconds cycle_pause{66};        // after each cycle
  std::chrono::milliseconds busy_pause{10};         // when another holder has the camera
  std::chrono::milliseconds warning_interval{5000}; // between two capture warnings
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

// The shared objects the preview works on.
struct PreviewShared {
  ui::WeakWindow window;
  std::shared_ptr<ActiveTab> active_tab;
  std::shared_ptr<SharedCamera> camera;
  std::shared_ptr<CameraScanState> camera_state;
  std::shared_ptr<GridScanState> grid_state;
};

// One cycle after another; kept apart from the thread so that a cycle can be run on its own.
class PreviewLoop {
public:
  PreviewLoop(PreviewShared shared, PreviewTimings timings);

  // Runs one cycle and returns how long to pause before the next.
  std::chrono::milliseconds run_cycle();

  // Frames handed to the window, shown or replaced by a newer one before the window ran.
  uint32_t frames_posted() const { return frames_posted_; }

private:
  PreviewShared shared_;
  PreviewTimings timings_;
  int32_t previous_tab_ = -1;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  uint32_t frames_posted_ = 0; // wraps
  std::shared_ptr<PreviewFrameSlot> waiting_;
};

// The live frame on the UI thread: shown unless it was taken for the Grid Scan tab while that
// tab shows a finished sheet.
void show_preview_frame(ui::MainWindow &window, GridScanState &grid_state, int32_t tab,
                        uint32_t width, uint32_t height, const std::vector<uint8_t> &pixels);

// The running preview thread. Destroying it stops and joins the thread.
class PreviewThread {
public:
  PreviewThread(PreviewShared shared, PreviewTimings timings = {});
  ~PreviewThread();
  PreviewThread(const PreviewThread &) = delete;
  PreviewThread &operator=(const PreviewThread &) = delete;

  // Asks the thread to end and waits for it (a capture in progress is finished first).
  void stop();

private:
  void body(PreviewLoop loop, std::chrono::milliseconds start_delay);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// Starts the preview thread. Throws std::runtime_error("failed to spawn thread") when the system
// refuses a new thread.
std::unique_ptr<PreviewThread> spawn_preview_thread(PreviewShared shared,
                                                    PreviewTimings timings = {});

} // namespace velunor::app
