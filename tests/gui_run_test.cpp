// The GUI mode in this process with fake cameras: the start-up's camera list, default camera and
// detector fallback, the window's camera choice, and a clean exit (preview joined, stream
// stopped, scan tasks finished) while a scan may still run. The address-sanitizer script runs
// this file.

#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/core/args.h"
#include "app/gui/gui.h"
#include "common/logging.h"
#include "scan/camera/camera.h"
#include "support/captured_log.h"
#include "support/fake_camera.h"
#include "support/gui_helpers.h"
#include "support/paths.h"
#include "ui/main_window.h"
#include "ui/window_state.h"

namespace vt = velunor::testing;
namespace vlog = velunor::log;
using namespace std::chrono_literals;
using velunor::scan::RgbImage;
using velunor::ui::MainWindow;
using velunor::ui::WeakWindow;

namespace {

// Runs `step` on the UI thread every 10 ms while the window runs, until it returns true; then
// closes the window. The window is closed after the tests' bound of a wait at the latest.
void drive(MainWindow &window, std::function<bool(MainWindow &)> step) {
  auto *timer = new QTimer(window.quick_window());
  const auto deadline = std::chrono::steady_clock::now() + vt::kWaitLimit;
  QObject::connect(timer, &QTimer::timeout, timer,
                   [weak = window.weak(), step = std::move(step), deadline, timer] {
                     auto shown = weak.upgrade();
                     if (!shown)
                       return;
                     if (step(*shown) || std::chrono::steady_clock::now() > deadline) {
                       timer->stop();
                       shown->quick_window()->close();
                     }
                   });
  timer->start(10);
}

class GuiRun : public ::testing::Test {
protected:
  void SetUp() override {
    vt::ensure_widgets_application();
    // No model in the home folder and a hub that refuses connections: the detector falls back.
    setenv("HOME", home_.path().c_str(), 1);
    setenv("VELUNOR_MODEL_HUB", "https://127.0.0.1:9", 1);
    unsetenv("VELUNOR_CAMERA_INDEX");
    unsetenv("VELUNOR_FAKE_CAMERA");
    backend_ = std::make_shared<vt::FakeCameraBackend>();
    installed_ = std::make_unique<velunor::scan::ScopedCameraBackend>(backend_);
    options_.preview.start_delay = 10ms;
    options_.preview.cycle_pause = 10ms;
  }
  void TearDown() override {
    installed_.reset();
    unsetenv("VELUNOR_MODEL_HUB");
  }

  vt::TempDir home_;
  std::shared_ptr<vt::FakeCameraBackend> backend_;
  std::unique_ptr<velunor::scan::ScopedCameraBackend> installed_;
  velunor::app::GuiOptions options_;
  velunor::app::Args args_;
};

} // namespace

TEST_F(GuiRun, StartsOnTheNetumCameraSwitchesAndExitsCleanly) {
  auto webcam = backend_->add_camera(0, "Integrated Webcam");
  auto netum = backend_->add_camera(2, "USB NETUM 2D Scanner");
  webcam->set_frames({RgbImage(640, 480, 40)});
  netum->set_frames({RgbImage(800, 600, 200)});

  std::vector<std::string> names;
  int selected = -1;
  bool saw_netum_frame = false;
  bool switched = false;
  options_.before_run = [&](MainWindow &window) {
    names = window.camera_names();
    selected = window.selected_camera();
    drive(window, [&](MainWindow &w) {
      const QImage frame = w.camera_frame();
      if (frame.isNull())
        return false;
      EXPECT_EQ(frame.size(), QSize(1024, 768));
      if (!switched) {
        saw_netum_frame = frame.pixelColor(10, 10).red() == 200;
        emit w.state()->camera_selected(0); // from either screen's camera list
        switched = true;
        return false;
      }
      if (frame.pixelColor(10, 10).red() != 40)
        return false;
      // Leave while a scan may still be running.
      emit w.state()->start_camera_scan();
      emit w.state()->start_sheet_scan();
      return true;
    });
  };

  vt::CapturedLog log;
  const auto result = velunor::app::run_gui(args_, nullptr, options_);
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(names, (std::vector<std::string>{"Integrated Webcam", "USB NETUM 2D Scanner"}));
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(saw_netum_frame);
  const auto gui = log.messages(vlog::kGui);
  ASSERT_GE(gui.size(), 6u);
  EXPECT_EQ(gui[0], "Available cameras:");
  EXPECT_EQ(gui[1], "  0: Integrated Webcam");
  EXPECT_EQ(gui[2], "  2: USB NETUM 2D Scanner");
  EXPECT_EQ(gui[3], "🧠 GUI: Initializing YOLO/RT-DETR...");
  EXPECT_TRUE(gui[4].starts_with("⚠️ Failed to initialize YOLO: Decode error: "));
  EXPECT_TRUE(gui[4].ends_with(". Falling back to standard detection."));
  EXPECT_EQ(gui[5], "Default camera: USB NETUM 2D Scanner (index 2)");
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "Switched to camera 0"));

  // At exit the stream was stopped and every holder let go of the camera; nothing reads it any
  // more.
  EXPECT_GE(webcam->stop_count(), 1);
  EXPECT_FALSE(webcam->streaming());
  EXPECT_EQ(webcam->open_devices(), 0);
  EXPECT_EQ(netum->open_devices(), 0);
  const int grabs = webcam->grab_count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(webcam->grab_count(), grabs);
}

TEST_F(GuiRun, WithoutCamerasTheWindowStillRuns) {
  std::vector<std::string> names;
  int selected = -1;
  options_.before_run = [&](MainWindow &window) {
    names = window.camera_names();
    selected = window.selected_camera();
    emit window.state()->camera_selected(0); // "No cameras found": nothing happens
    emit window.state()->take_photo();       // no camera: nothing happens
    emit window.state()->export_pdf();       // nothing scanned
    drive(window, [](MainWindow &) { return true; });
  };
  vt::CapturedLog log;
  const auto result = velunor::app::run_gui(args_, nullptr, options_);
  ASSERT_TRUE(result);
  EXPECT_EQ(names, (std::vector<std::string>{"No cameras found"}));
  EXPECT_EQ(selected, 0);
  const auto gui = log.messages(vlog::kGui);
  ASSERT_GE(gui.size(), 2u);
  EXPECT_EQ(gui[0], "Available cameras:");
  EXPECT_EQ(gui[1], "🧠 GUI: Initializing YOLO/RT-DETR...");
  EXPECT_TRUE(log.matching("Default camera").empty());
  EXPECT_TRUE(log.matching("No cameras found").empty());
  EXPECT_TRUE(log.has(vlog::kGui, " WARN", "No drugs to export"));
}

TEST_F(GuiRun, ADefaultCameraThatCannotOpenLeavesTheChoiceShown) {
  backend_->add_camera(0, "Integrated Webcam");
  auto netum = backend_->add_camera(2, "usb netum scanner");
  netum->fail_open("Permission denied");
  int selected = -1;
  options_.before_run = [&](MainWindow &window) {
    selected = window.selected_camera();
    drive(window, [](MainWindow &) { return true; });
  };
  vt::CapturedLog log;
  ASSERT_TRUE(velunor::app::run_gui(args_, nullptr, options_));
  EXPECT_EQ(selected, 1);
  EXPECT_TRUE(log.matching("Default camera").empty());
  EXPECT_EQ(netum->open_devices(), 0);
}
