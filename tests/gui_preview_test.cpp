// The live picture: cycles run one by one with a fake camera (frame size, the count message, a
// finished sheet kept on the Grid Scan tab, the automatic reset on a tab switch, the spacing of
// capture warnings with a clock of the test's own, a busy camera), then the thread itself, also
// while the window is stalled.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/gui_state.h"
#include "app/gui/preview_thread.h"
#include "common/logging.h"
#include "scan/camera/camera.h"
#include "scan/core/image_ops.h"
#include "support/captured_log.h"
#include "support/fake_camera.h"
#include "support/gui_helpers.h"
#include "ui/main_window.h"

namespace vt = velunor::testing;
namespace app = velunor::app;
namespace vlog = velunor::log;
using namespace std::chrono_literals;
using velunor::scan::BarcodeResult;
using velunor::scan::PixelBox;
using velunor::scan::RgbImage;
using velunor::ui::MainWindow;

namespace {

std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point test_clock() { return g_now; }

class Preview : public ::testing::Test {
protected:
  void SetUp() override {
    vt::ensure_widgets_application();
    auto created = MainWindow::create();
    ASSERT_TRUE(created) << created.error();
    window_.emplace(std::move(*created));
    backend_ = std::make_shared<vt::FakeCameraBackend>();
    camera_ = backend_->add_camera(0, "Preview Camera");
    camera_->set_frames({RgbImage(1920, 1080, 90)});
    installed_ = std::make_unique<velunor::scan::ScopedCameraBackend>(backend_);
    auto opened = velunor::scan::open_camera(0);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(velunor::scan::start_camera(*opened));
    shared_.camera->camera = std::move(*opened);
    shared_.window = window_->weak();
    timings_.now = &test_clock;
  }
  void TearDown() override {
    window_.reset();
    shared_ = {};
    installed_.reset();
  }

  // Runs the closures posted so far.
  void settle() { vt::run_posted_events(); }

  std::optional<MainWindow> window_;
  std::shared_ptr<vt::FakeCameraBackend> backend_;
  std::shared_ptr<vt::FakeCamera> camera_;
  std::unique_ptr<velunor::scan::ScopedCameraBackend> installed_;
  app::PreviewShared shared_{{},
                             std::make_shared<app::ActiveTab>(app::kCameraTab),
                             std::make_shared<app::SharedCamera>(),
                             std::make_shared<app::CameraScanState>(),
                             std::make_shared<app::GridScanState>()};
  app::PreviewTimings timings_;
};

// Counts the closures that the event loop runs: posting queues each one as a call to the
// application object.
class RunClosures : public QObject {
public:
  RunClosures() { QCoreApplication::instance()->installEventFilter(this); }
  ~RunClosures() override { QCoreApplication::instance()->removeEventFilter(this); }
  int count = 0;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override {
    if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall)
      ++count;
    return false;
  }
};

void show_finished_sheet(app::GridScanState &grid) {
  std::lock_guard hold(grid.mutex);
  grid.reset();
  grid.active = true;
  grid.cells = {BarcodeResult{"8470001234568", {}, PixelBox{1, 2, 3, 4}}};
  grid.sheet_id = "QZ1";
}

} // namespace

TEST_F(Preview, FramesArriveAt1024x768WithACountEvery30) {
  // A pattern that tells every source pixel apart shows the nearest-neighbour sampling.
  RgbImage pattern(1920, 1080);
  for (uint32_t y = 0; y < pattern.height; ++y)
    for (uint32_t x = 0; x < pattern.width; ++x) {
      uint8_t *p = pattern.pixel(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
    }
  camera_->set_frames({pattern});
  vt::CapturedLog log;
  app::PreviewLoop loop(shared_, timings_);
  EXPECT_EQ(loop.run_cycle(), 66ms);
  settle();
  const QImage frame = window_->camera_frame();
  EXPECT_EQ(frame.width(), 1024);
  EXPECT_EQ(frame.height(), 768);
  EXPECT_EQ(vt::rgb_from_qimage(frame).pixels,
            velunor::scan::resize(pattern, 1024, 768, velunor::scan::ResizeFilter::Nearest).pixels);

  for (int i = 1; i < 60; ++i)
    loop.run_cycle();
  settle();
  EXPECT_EQ(loop.frames_posted(), 60u);
  EXPECT_EQ(log.matching("📺 Preview: sent 30 frames (1024x768)").size(), 2u);
}

TEST_F(Preview, OverlayOnlyOnTheCameraTabAndOnlyForMedicineCodesWithPositions) {
  {
    std::lock_guard hold(shared_.camera_state->mutex);
    shared_.camera_state->overlay_active = true;
    shared_.camera_state->frame_width = 1920;
    shared_.camera_state->frame_height = 1080;
    shared_.camera_state->detections = {
        {"8470001234568", {}, PixelBox{960, 540, 300, 200}},
        {"QZ123", {}, PixelBox{100, 100, 300, 200}},
        {"8470001234568", {}, std::nullopt},
    };
  }
  app::PreviewLoop loop(shared_, timings_);
  loop.run_cycle();
  settle();
  RgbImage live = vt::rgb_from_qimage(window_->camera_frame());
  // (960, 540) of 1920×1080 is (512, 384) of 1024×768.
  EXPECT_EQ(live.pixel(512, 384)[1], 255);
  EXPECT_EQ(live.pixel(512, 384)[0], 0);
  EXPECT_EQ(live.pixel(54, 72)[1], 90); // the identifier's box is not outlined

  // A frame of another size than the scanned one scales the boxes.
  camera_->set_frames({RgbImage(960, 540, 90)});
  loop.run_cycle();
  settle();
  live = vt::rgb_from_qimage(window_->camera_frame());
  EXPECT_EQ(live.pixel(512, 384)[1], 255);

  shared_.active_tab->store(app::kGridTab);
  loop.run_cycle();
  settle();
  live = vt::rgb_from_qimage(window_->camera_frame());
  EXPECT_EQ(live.pixel(512, 384)[1], 90);

  // Without the overlay flag nothing is drawn either.
  shared_.active_tab->store(app::kCameraTab);
  {
    std::lock_guard hold(shared_.camera_state->mutex);
    shared_.camera_state->overlay_active = false;
  }
  loop.run_cycle();
  settle();
  live = vt::rgb_from_qimage(window_->camera_frame());
  EXPECT_EQ(live.pixel(512, 384)[1], 90);
}

TEST_F(Preview, FinishedSheetStaysOnTheGridTab) {
  show_finished_sheet(*shared_.grid_state);
  shared_.active_tab->store(app::kGridTab);
  app::PreviewLoop loop(shared_, timings_);
  loop.run_cycle(); // the first cycle never resets (no previous tab)
  settle();
  EXPECT_TRUE(window_->camera_frame().isNull());
  EXPECT_EQ(loop.frames_posted(), 0u);
  EXPECT_EQ(camera_->grab_count(), 1); // the camera is still read

  // A frame posted for the Grid tab just before the sheet appeared is dropped on arrival.
  app::show_preview_frame(*window_, *shared_.grid_state, app::kGridTab, 2, 1,
                          std::vector<uint8_t>(6, 7));
  EXPECT_TRUE(window_->camera_frame().isNull());
  app::show_preview_frame(*window_, *shared_.grid_state, app::kCameraTab, 2, 1,
                          std::vector<uint8_t>(6, 7));
  EXPECT_EQ(window_->camera_frame().width(), 2);

  // On the Camera tab the live picture goes on.
  shared_.active_tab->store(app::kCameraTab);
  loop.run_cycle();
  settle();
  EXPECT_EQ(window_->camera_frame().width(), 1024);
}

TEST_F(Preview, SwitchFromCameraToGridClearsAFinishedSheet) {
  window_->set_grid_status("complete");
  window_->set_grid_drug_count(1);
  window_->set_grid_sheet_id("QZ1");
  window_->set_grid_results({{"1", "8470001234568", "1: X", "detected"}});
  show_finished_sheet(*shared_.grid_state);
  vt::CapturedLog log;
  app::PreviewLoop loop(shared_, timings_);

  loop.run_cycle(); // tab 0
  shared_.active_tab->store(app::kGridTab);
  loop.run_cycle(); // 0 → 1: reset
  settle();
  EXPECT_EQ(log.matching("🔄 Grid Scan: Auto-reset on tab switch").size(), 1u);
  EXPECT_EQ(window_->grid_status(), "not-started");
  EXPECT_EQ(window_->grid_drug_count(), 0);
  EXPECT_EQ(window_->grid_sheet_id(), "");
  EXPECT_TRUE(window_->grid_results().empty());
  {
    std::lock_guard hold(shared_.grid_state->mutex);
    EXPECT_FALSE(shared_.grid_state->active);
    EXPECT_TRUE(shared_.grid_state->cells.empty());
  }
  EXPECT_EQ(loop.frames_posted(), 2u); // live frames show again at once

  // Grid → Camera → Grid with no sheet held changes nothing.
  shared_.active_tab->store(app::kCameraTab);
  loop.run_cycle();
  shared_.active_tab->store(app::kGridTab);
  loop.run_cycle();
  EXPECT_EQ(log.matching("Auto-reset").size(), 1u);

  // A sheet shown while on the Grid tab is kept as long as the tab stays.
  show_finished_sheet(*shared_.grid_state);
  loop.run_cycle();
  std::lock_guard hold(shared_.grid_state->mutex);
  EXPECT_TRUE(shared_.grid_state->sheet_on_show());
}

TEST_F(Preview, CaptureWarningsAtMostOnceEveryFiveSeconds) {
  camera_->fail_grab("select timeout");
  vt::CapturedLog log;
  app::PreviewLoop loop(shared_, timings_);
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  const auto warnings = [&] { return log.matching("📷 Preview capture failed").size(); };

  g_now = start;
  EXPECT_EQ(loop.run_cycle(), 66ms);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_TRUE(
      log.has(vlog::kGui, " WARN", "📷 Preview capture failed: Camera error: select timeout"));
  g_now = start + 4999ms;
  loop.run_cycle();
  EXPECT_EQ(warnings(), 1u);
  g_now = start + 5s;
  loop.run_cycle();
  EXPECT_EQ(warnings(), 2u);
  g_now = start + 9s;
  loop.run_cycle();
  EXPECT_EQ(warnings(), 2u);
  settle();
  EXPECT_TRUE(window_->camera_frame().isNull());
}

TEST_F(Preview, BusyOrMissingCamera) {
  app::PreviewLoop loop(shared_, timings_);
  {
    std::lock_guard busy(shared_.camera->mutex);
    EXPECT_EQ(loop.run_cycle(), 10ms);
  }
  EXPECT_EQ(camera_->grab_count(), 0);

  shared_.camera->camera.reset();
  EXPECT_EQ(loop.run_cycle(), 66ms);
  settle();
  EXPECT_TRUE(window_->camera_frame().isNull());
}

TEST_F(Preview, ThreadPostsFramesAndStopsWhenAsked) {
  app::PreviewTimings fast;
  fast.start_delay = 5ms;
  fast.cycle_pause = 5ms;
  vt::CapturedLog log;
  auto thread = app::spawn_preview_thread(shared_, fast);
  ASSERT_TRUE(vt::wait_until([&] { return !log.matching("📺 Preview: sent 30 frames").empty(); }));
  settle(); // the frame posted before that line
  EXPECT_EQ(window_->camera_frame().width(), 1024);
  thread->stop();
  const int grabs = camera_->grab_count();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(camera_->grab_count(), grabs);

  // A thread told to stop during its start delay never reads the camera, and ends without
  // waiting for the delay.
  app::PreviewTimings slow;
  slow.start_delay = 2 * vt::kWaitLimit;
  const auto begun = std::chrono::steady_clock::now();
  app::spawn_preview_thread(shared_, slow).reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, vt::kWaitLimit);
  EXPECT_EQ(camera_->grab_count(), grabs);
}

TEST_F(Preview, AStalledWindowHasOneFrameWaitingAndGetsTheNewest) {
  // Every frame of its own grey, so the one shown tells which it was.
  std::vector<RgbImage> frames;
  for (int i = 0; i < 200; ++i)
    frames.emplace_back(64, 48, static_cast<uint8_t>(i));
  camera_->set_frames(frames);
  app::PreviewTimings fast;
  fast.start_delay = 1ms;
  fast.cycle_pause = 1ms;
  auto thread = app::spawn_preview_thread(shared_, fast);
  // The UI thread is stuck (as in a modal dialog on a slow folder): it runs no events while the
  // preview goes on taking frames.
  const auto give_up = std::chrono::steady_clock::now() + vt::kWaitLimit;
  while (camera_->grab_count() < 40 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(2ms);
  thread->stop();
  const int grabs = camera_->grab_count();
  ASSERT_GE(grabs, 40);

  // Once the window runs again, one closure was waiting, with the last frame taken.
  RunClosures ran;
  settle();
  EXPECT_EQ(ran.count, 1);
  const RgbImage shown = vt::rgb_from_qimage(window_->camera_frame());
  ASSERT_EQ(shown.width, 1024u);
  EXPECT_EQ(shown.pixel(0, 0)[0], (grabs - 1) % 200);

  // The next frame is handed over again.
  app::PreviewLoop loop(shared_, timings_);
  loop.run_cycle();
  settle();
  EXPECT_EQ(ran.count, 2);
  EXPECT_EQ(vt::rgb_from_qimage(window_->camera_frame()).pixel(0, 0)[0], grabs % 200);
}

TEST_F(Preview, PostsAfterTheWindowIsGoneDoNothing) {
  app::PreviewLoop loop(shared_, timings_);
  window_.reset();
  loop.run_cycle();
  settle();
  EXPECT_EQ(loop.frames_posted(), 1u);
}
