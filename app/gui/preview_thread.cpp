/*
 * Produces the live prepicture in a loop on its own thread: each cycle captures a frame, draws the
 * code outlines, scales the copy and leaves it in a one-place slot that the window empties.
 * PreviewThread supplies only the timing and the stop signal, while PreviewLoop holds what must
 * survive from one cycle to the next. The camera lock is given up before the state locks are
 * taken, and where both state locks are held, the camera state comes before the grid state. Code
 * that takes both must keep that order or risk a deadlock.
 */
#include "app/gui/preview_thread.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "app/gui/grid_scan_controller.h"
#include "app/gui/overlay_drawing.h"
#include "common/logging.h"
#include "common/printable.h"
#include "model/domain/drug.h"

namespace velunor::app {

namespace {

constexpr Rgb kOverlayColour{0, 255, 0};
constexpr uint32_t kFramesPerMessage = 30;

// Outlines the medicine codes of the last Camera Scan on the frame, scaled from the size of the
// frame they were found in.
void draw_overlay(scan::RgbImage &frame, const CameraScanState &state) {
  // Boxes are stored in pixels of the frame they were found in. With a 1920 wide source and a 960
  // wide frame, sx is 0.5 and a box at x 200 is drawn at 100. A stored size of zero gives the
  // factor 1 instead of a division by zero.
  const float sx = state.frame_width == 0
                       ? 1.0f
                       : static_cast<float>(frame.width) / static_cast<float>(state.frame_width);
  const float sy = state.frame_height == 0
                       ? 1.0f
                       : static_cast<float>(frame.height) / static_cast<float>(state.frame_height);
  for (const scan::BarcodeResult &detection : state.detections) {
    if (!detection.position || !domain::is_drug_code(detection.text))
      continue;
    const scan::PixelBox &box = *detection.position;
    draw_rect_outline(frame, to_pixel(static_cast<float>(box.x) * sx),
                      to_pixel(static_cast<float>(box.y) * sy),
                      to_pixel(static_cast<float>(box.width) * sx),
                      to_pixel(static_cast<float>(box.height) * sy), kOverlayColour);
  }
}

// The frame sampled at width × height by nearest neighbour (the pixel whose centre is nearest
// the target pixel's centre), straight into the buffer that is posted.
std::vector<uint8_t> scale_nearest(const scan::RgbImage &frame, uint32_t width, uint32_t height) {
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 3);
  std::vector<uint32_t> columns(width);
  const double x_ratio = static_cast<double>(frame.width) / width;
  const double y_ratio = static_cast<double>(frame.height) / height;
  // The byte offset of each source column is worked out once and reused for every row. From 1920
  // to 1024 pixels the ratio is 1.875, so target 1 samples 1.5 × 1.875 = 2.81, column 2, offset 6.
  // The min keeps rounding from passing the last column; a width of zero would wrap here, so the
  // caller turns empty frames away first.
  for (uint32_t x = 0; x < width; ++x)
    columns[x] = std::min(static_cast<uint32_t>((x + 0.5) * x_ratio), frame.width - 1) * 3;
  uint8_t *target = out.data();
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t source_y =
        std::min(static_cast<uint32_t>((y + 0.5) * y_ratio), frame.height - 1);
    const uint8_t *row = frame.pixel(0, source_y);
    for (uint32_t x = 0; x < width; ++x, target += 3) {
      const uint8_t *p = row + columns[x];
      target[0] = p[0];
      target[1] = p[1];
      target[2] = p[2];
    }
  }
  return out;
}

} // namespace

PreviewLoop::PreviewLoop(PreviewShared shared, PreviewTimings timings)
    : shared_(std::move(shared)), timings_(timings),
      waiting_(std::make_shared<PreviewFrameSlot>()) {}

std::chrono::milliseconds PreviewLoop::run_cycle() {
  auto &log = log::logger(log::kGui);
  const int32_t tab = shared_.active_tab->load();

  // Coming from the Camera Scan tab to a finished sheet clears it.
  if (previous_tab_ == kCameraTab && tab == kGridTab) {
    std::lock_guard hold(shared_.grid_state->mutex);
    if (shared_.grid_state->sheet_on_show()) {
      shared_.grid_state->reset();
      shared_.window.post([](ui::MainWindow &window) { reset_sheet_view(window); });
      log.info("🔄 Grid Scan: Auto-reset on tab switch");
    }
  }
  // Stored before the early returns below, so a busy or closed camera cannot make the same tab
  // switch count twice.
  previous_tab_ = tab;

  std::unique_lock camera(shared_.camera->mutex, std::try_to_lock);
  if (!camera.owns_lock())
    return timings_.busy_pause;
  if (!shared_.camera->camera)
    return timings_.cycle_pause;
  auto captured = scan::capture_frame(*shared_.camera->camera);
  // Released right after the capture, so that a scan can have the camera while this frame is drawn
  // on and scaled.
  camera.unlock();
  if (!captured) {
    const auto now = timings_.now();
    // The first failure is logged at once. With the default timings a camera that keeps failing is
    // tried about every 66 ms but logged at most once in 5 seconds.
    if (!last_warning_ || now - *last_warning_ >= timings_.warning_interval) {
      log.warn("📷 Preview capture failed: {}", printable(captured.error().to_string()));
      last_warning_ = now;
    }
    return timings_.cycle_pause;
  }
  scan::RgbImage &frame = *captured;

  std::lock_guard hold(shared_.camera_state->mutex);
  const CameraScanState &camera_state = *shared_.camera_state;
  if (tab == kGridTab) {
    // The flag is copied out so that the grid lock is not held during the scaling.
    bool on_show = false;
    {
      std::lock_guard grid(shared_.grid_state->mutex);
      on_show = shared_.grid_state->sheet_on_show();
    }
    if (on_show)
      return timings_.cycle_pause;
  }

  if (tab == kCameraTab && camera_state.overlay_active && !camera_state.detections.empty())
    draw_overlay(frame, camera_state);

  // scale_nearest reads rows without checking them, so the buffer must hold exactly three bytes
  // per pixel. The cast makes the product a size_t before it can overflow 32 bits.
  if (frame.empty() || frame.pixels.size() != static_cast<size_t>(frame.width) * frame.height * 3)
    return timings_.cycle_pause;
  // One collection at a time is queued for the window; until it runs, each newer frame
  // replaces the one it will collect.
  if (waiting_->put({tab, kPreviewWidth, kPreviewHeight,
                     scale_nearest(frame, kPreviewWidth, kPreviewHeight)})) {
    // The closure owns the slot and the grid state jointly with the loop, so it can still run
    // after the loop is gone.
    const bool queued = shared_.window.post(
        [waiting = waiting_, grid_state = shared_.grid_state](ui::MainWindow &window) {
          if (std::optional<PreviewFrame> latest = waiting->take())
            show_preview_frame(window, *grid_state, latest->tab, latest->width, latest->height,
                               latest->pixels);
        });
    if (!queued)
      waiting_->take(); // no event loop: nothing will collect it
  }
  ++frames_posted_;
  if (frames_posted_ % kFramesPerMessage == 0)
    log.info("📺 Preview: sent 30 frames ({}x{})", kPreviewWidth, kPreviewHeight);
  return timings_.cycle_pause;
}

void show_preview_frame(ui::MainWindow &window, GridScanState &grid_state, int32_t tab,
                        uint32_t width, uint32_t height, const std::vector<uint8_t> &pixels) {
  // The tab is the one read when the frame was taken. The sheet is checked again because it may
  // have been finished while the frame waited in the slot.
  if (tab == kGridTab) {
    std::lock_guard hold(grid_state.mutex);
    if (grid_state.sheet_on_show())
      return;
  }
  window.set_camera_frame(ui::MainWindow::image_from_rgb(width, height, pixels));
}

PreviewThread::PreviewThread(PreviewShared shared, PreviewTimings timings) {
  PreviewLoop loop(std::move(shared), timings);
  try {
    // The loop moves into the thread, which alone uses it from then on, so its counters need no
    // lock. The thread starts after all members are initialised, since body uses the mutex and the
    // flag at once.
    thread_ = std::thread(&PreviewThread::body, this, std::move(loop), timings.start_delay);
  } catch (const std::system_error &) {
    throw std::runtime_error("failed to spawn thread");
  }
}

PreviewThread::~PreviewThread() { stop(); }

void PreviewThread::stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's check
    // and its sleep. The lock must end before the join, because body needs it to wake and return.
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void PreviewThread::body(PreviewLoop loop, std::chrono::milliseconds start_delay) {
  std::unique_lock hold(mutex_);
  if (wake_.wait_for(hold, start_delay, [this] { return stopping_; }))
    return;
  for (;;) {
    // The mutex is free during a cycle, so stop() can set the flag while a capture runs. The wait
    // tests the flag before it sleeps, so such a request ends the thread without another pause.
    hold.unlock();
    const std::chrono::milliseconds pause = loop.run_cycle();
    hold.lock();
    if (wake_.wait_for(hold, pause, [this] { return stopping_; }))
      return;
  }
}

std::unique_ptr<PreviewThread> spawn_preview_thread(PreviewShared shared, PreviewTimings timings) {
  return std::make_unique<PreviewThread>(std::move(shared), timings);
}

} // namespace velunor::app
