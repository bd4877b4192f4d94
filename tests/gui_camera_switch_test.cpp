// Choosing a camera in either screen and recording the selected tab: positions outside the list,
// the switch with both scan states cleared, the camera already open, and failed switches that
// give the old camera its stream back.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/gui/camera_switch.h"
#include "app/gui/gui_state.h"
#include "common/logging.h"
#include "scan/camera/camera.h"
#include "support/captured_log.h"
#include "support/fake_camera.h"
#include "support/gui_helpers.h"
#include "ui/main_window.h"
#include "ui/window_state.h"

namespace vt = velunor::testing;
namespace app = velunor::app;
namespace vlog = velunor::log;
using velunor::scan::BarcodeResult;
using velunor::scan::CameraEntry;
using velunor::scan::RgbImage;

namespace {

// Fixture for the camera switch tests. SetUp opens and starts the first fake camera, then fills
// both scan states, so that a switch has a stream to stop and results to drop. Tests choose a
// camera by its position in context_.cameras, directly or through a window signal, then read the
// counters of the fake cameras, open_index() and states_cleared(). Position and camera index
// differ on purpose: position 1 is camera 2.
class CameraSwitch : public ::testing::Test {
protected:
  void SetUp() override {
    backend_ = std::make_shared<vt::FakeCameraBackend>();
    first_ = backend_->add_camera(0, "Integrated Webcam");
    second_ = backend_->add_camera(2, "USB NETUM 2D Scanner");
    // The fake backend has to be in place before the cameras are listed and opened below, so that
    // both calls reach it.
    installed_ = std::make_unique<velunor::scan::ScopedCameraBackend>(backend_);
    context_.cameras = velunor::scan::list_cameras();
    auto opened = velunor::scan::open_camera(0);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(velunor::scan::start_camera(*opened));
    context_.camera->camera = std::move(*opened);
    fill_states();
  }

  // Gives both states values that differ from the cleared ones. A switch clears them even when it
  // fails, so a test with several switches calls this again before the next one; otherwise
  // states_cleared() would hold without any work done.
  void fill_states() {
    {
      std::lock_guard hold(context_.camera_state->mutex);
      context_.camera_state->detections = {BarcodeResult{"8470001234568", {}, {}}};
      context_.camera_state->overlay_active = true;
      context_.camera_state->frame_width = 640;
    }
    std::lock_guard hold(context_.grid_state->mutex);
    context_.grid_state->cells = {BarcodeResult{"8470001234568", {}, {}}};
    context_.grid_state->active = true;
    context_.grid_state->sheet_id = "QZ1";
  }

  // True only when all the checked fields of both states are reset. A false result therefore
  // proves just that at least one of them survived.
  bool states_cleared() {
    std::lock_guard camera(context_.camera_state->mutex);
    std::lock_guard grid(context_.grid_state->mutex);
    return context_.camera_state->detections.empty() && !context_.camera_state->overlay_active &&
           context_.camera_state->frame_width == 0 && context_.grid_state->cells.empty() &&
           !context_.grid_state->active && context_.grid_state->sheet_id.empty();
  }

  // Gives 999 when no camera is held, an index neither fake camera has, so a lost camera cannot
  // pass for camera 0.
  uint32_t open_index() {
    std::lock_guard hold(context_.camera->mutex);
    return context_.camera->camera ? context_.camera->camera->index() : 999;
  }

  std::shared_ptr<vt::FakeCameraBackend> backend_;
  std::shared_ptr<vt::FakeCamera> first_, second_;
  std::unique_ptr<velunor::scan::ScopedCameraBackend> installed_;
  // Declared last and so destroyed first: its hold on the open camera ends before installed_ and
  // the fakes go.
  app::CameraSwitchContext context_{{},
                                    std::make_shared<app::SharedCamera>(),
                                    std::make_shared<app::CameraScanState>(),
                                    std::make_shared<app::GridScanState>(),
                                    {}};
};

} // namespace

TEST_F(CameraSwitch, PositionsOutsideTheListDoNothing) {
  vt::CapturedLog log;
  // With two cameras the valid positions are 0 and 1. Position 2 is one past the end but also the
  // index of the second camera, so mixing up position and index would show here.
  for (int position : {-1, 2, 100, std::numeric_limits<int>::min()})
    app::handle_camera_selected(context_, position);
  EXPECT_EQ(first_->stop_count(), 0);
  EXPECT_TRUE(first_->streaming());
  EXPECT_FALSE(states_cleared());
  EXPECT_TRUE(log.lines().empty());

  // With no camera at all, every choice is ignored.
  app::CameraSwitchContext none = context_;
  // The copy still points to the same shared camera, so a stop made through it would show in
  // first_'s count.
  none.cameras.clear();
  app::handle_camera_selected(none, 0);
  EXPECT_EQ(first_->stop_count(), 0);
}

TEST_F(CameraSwitch, AnotherCameraReplacesTheOpenOne) {
  vt::CapturedLog log;
  app::handle_camera_selected(context_, 1);
  EXPECT_EQ(open_index(), 2u);
  EXPECT_TRUE(second_->streaming());
  EXPECT_EQ(first_->stop_count(), 1);
  EXPECT_EQ(first_->open_devices(), 0); // the old camera is closed
  EXPECT_TRUE(states_cleared());
  EXPECT_EQ(log.messages(vlog::kGui), (std::vector<std::string>{"Switched to camera 2"}));
}

TEST_F(CameraSwitch, TheCameraAlreadyOpenIsOpenedAgain) {
  vt::CapturedLog log;
  app::handle_camera_selected(context_, 0);
  EXPECT_EQ(open_index(), 0u);
  // One open from SetUp and one from the switch; the single open device below shows that the
  // earlier handle was closed.
  EXPECT_EQ(first_->open_count(), 2);
  EXPECT_EQ(first_->open_devices(), 1);
  EXPECT_TRUE(first_->streaming());
  EXPECT_TRUE(states_cleared());
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "Switched to camera 0"));
}

TEST_F(CameraSwitch, FailuresKeepTheOldCameraStreaming) {
  second_->fail_open("Permission denied");
  {
    vt::CapturedLog log;
    app::handle_camera_selected(context_, 1);
    EXPECT_EQ(open_index(), 0u);
    EXPECT_TRUE(first_->streaming());
    // The first start is SetUp's, the second gives the stream back after the failed open.
    EXPECT_EQ(first_->start_count(), 2);
    EXPECT_TRUE(states_cleared());
    EXPECT_TRUE(log.has(vlog::kGui, " WARN",
                        "⚠️ Failed to switch to camera 2: Camera error: Permission denied"));
    EXPECT_TRUE(log.matching("Switched").empty());
  }

  // Lifts the open failure, so that this attempt gets as far as starting the stream and fails
  // there.
  second_->fail_open(std::nullopt);
  second_->fail_start("Device or resource busy");
  fill_states();
  vt::CapturedLog log;
  app::handle_camera_selected(context_, 1);
  EXPECT_EQ(open_index(), 0u);
  EXPECT_TRUE(first_->streaming());
  EXPECT_EQ(second_->open_devices(), 0); // the new camera is released again
  EXPECT_TRUE(states_cleared());
  EXPECT_TRUE(log.has(vlog::kGui, " WARN", "Device or resource busy"));

  // The old camera cannot stream again either: both failures are told.
  first_->fail_start("gone");
  // second_ still refuses to start, so this switch fails as before and has to fall back on first_,
  // which now fails too.
  log.clear();
  app::handle_camera_selected(context_, 1);
  EXPECT_FALSE(first_->streaming());
  EXPECT_TRUE(
      log.has(vlog::kGui, " WARN", "⚠️ Failed to restart camera 0: Camera error: gone"));
}

TEST_F(CameraSwitch, StartsACameraWhenNoneWasOpen) {
  {
    // The lock must end with this block, because open_index() takes the same mutex later.
    std::lock_guard hold(context_.camera->mutex);
    context_.camera->camera.reset();
  }
  app::handle_camera_selected(context_, 1);
  EXPECT_EQ(open_index(), 2u);
  EXPECT_TRUE(second_->streaming());
}

// The switch drops the sheet: the Grid Scan screen must not go on listing it (export and copy
// would act on a sheet that is gone), also when the chosen camera cannot be opened.
TEST_F(CameraSwitch, GridScanScreenReturnsToNotStarted) {
  vt::ensure_widgets_application();
  auto window = velunor::ui::MainWindow::create();
  ASSERT_TRUE(window) << window.error();
  app::install_camera_switch_handler(*window, context_);
  const auto show_finished_sheet = [&] {
    window->set_grid_sheet_id("QZ1");
    window->set_grid_drug_count(1);
    window->set_grid_results({{"1", "8470001234568", "1: Medicamento desconocido", "detected"}});
    window->set_grid_status("complete");
  };
  // The status is waited for first, because the screen may be reset by a step still in the event
  // queue; the other fields are read only once it has changed.
  const auto back_to_not_started = [&] {
    return vt::wait_until([&] { return window->grid_status() == "not-started"; }) &&
           window->grid_results().empty() && window->grid_sheet_id().empty() &&
           window->grid_drug_count() == 0;
  };

  show_finished_sheet();
  emit window->state()->camera_selected(1);
  EXPECT_TRUE(states_cleared());
  EXPECT_TRUE(back_to_not_started());

  fill_states();
  show_finished_sheet();
  // Camera 2 is open by now, so choosing position 0 has to open first_ again, and that fails.
  first_->fail_open("Permission denied");
  emit window->state()->camera_selected(0);
  EXPECT_TRUE(states_cleared());
  EXPECT_TRUE(back_to_not_started());

  // A position outside the list keeps the sheet and its screen.
  fill_states();
  show_finished_sheet();
  emit window->state()->camera_selected(5);
  // Runs whatever the signal may have queued; without this, a late reset of the screen would go
  // unnoticed.
  vt::run_posted_events();
  EXPECT_EQ(window->grid_status(), "complete");
  EXPECT_EQ(window->grid_results().size(), 1u);
}

TEST_F(CameraSwitch, WindowCallbacksReachTheHandlers) {
  vt::ensure_widgets_application();
  auto window = velunor::ui::MainWindow::create();
  ASSERT_TRUE(window) << window.error();
  app::install_camera_switch_handler(*window, context_);
  auto tab = std::make_shared<app::ActiveTab>(0);
  app::install_tab_handler(*window, tab);

  emit window->state()->camera_selected(1);
  EXPECT_EQ(open_index(), 2u);
  // The tab starts at 0, so 1 is sent first: a 0 would look the same with no handler installed.
  emit window->state()->tab_changed(1);
  EXPECT_EQ(tab->load(), 1);
  emit window->state()->tab_changed(0);
  EXPECT_EQ(tab->load(), 0);
  // The number is stored as given, without a check against the window's tabs.
  app::handle_tab_changed(*tab, 7);
  EXPECT_EQ(tab->load(), 7);
}
