#pragma once
// A test base for the scan controllers: a window, a fake camera backend with one camera, the
// shared camera record, a screen state, a small task pool (with jobs that can be held back), the
// screen's start handler installed on them, and the camera switch.

#include <gtest/gtest.h>

#include <QThreadPool>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/gui/background_runner.h"
#include "app/gui/camera_scan_controller.h"
#include "app/gui/camera_switch.h"
#include "app/gui/grid_scan_controller.h"
#include "app/gui/gui_state.h"
#include "app/gui/scan_context.h"
#include "common/prescription_db.h"
#include "scan/camera/camera.h"
#include "scan/read/barcode_decoder.h"
#include "support/fake_camera.h"
#include "support/gui_helpers.h"
#include "ui/main_window.h"

namespace velunor::testing {

template <class ScreenState> class ControllerFixture : public ::testing::Test {
protected:
  explicit ControllerFixture(std::string camera_name) : camera_name_(std::move(camera_name)) {}

  void SetUp() override {
    ensure_widgets_application();
    auto created = ui::MainWindow::create();
    ASSERT_TRUE(created) << created.error();
    window_.emplace(std::move(*created));
    backend_ = std::make_shared<FakeCameraBackend>();
    camera_ = backend_->add_camera(0, camera_name_);
    installed_ = std::make_unique<scan::ScopedCameraBackend>(backend_);
    pool_.setMaxThreadCount(2);
  }

  void TearDown() override {
    release_jobs();
    pool_.waitForDone();
    window_.reset();
    installed_.reset();
  }

  // Opens and starts camera 0 serving `frame`, and puts it in the shared camera record.
  void open_camera_with(const scan::RgbImage &frame) {
    camera_->set_frames({frame});
    auto opened = scan::open_camera(0);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(scan::start_camera(*opened));
    shared_camera_->camera = std::move(*opened);
  }

  // Installs the screen's start handler with a context of the fixture's camera and state, the
  // decoder and the database; the scan tasks run on the pool unless `run_task` is given.
  void install(scan::BarcodeDecoder decoder, std::shared_ptr<const PrescriptionDb> db,
               app::BackgroundRunner run_task = {}) {
    app::ScanContext<ScreenState> context;
    context.camera = shared_camera_;
    context.decoder = std::make_shared<const scan::BarcodeDecoder>(std::move(decoder));
    context.state = state_;
    context.db = std::move(db);
    context.run_task = run_task ? std::move(run_task) : app::thread_pool_runner(pool_);
    if constexpr (std::is_same_v<ScreenState, app::CameraScanState>)
      app::install_camera_scan_handler(*window_, std::move(context));
    else
      app::install_sheet_scan_handler(*window_, std::move(context));
  }

  // A runner on the pool whose jobs wait until release_jobs(); from then on they run at once.
  app::BackgroundRunner held_runner() {
    return [this](std::function<void()> job) {
      pool_.start([gate = gate_, job = std::move(job)] {
        gate.wait();
        job();
      });
    };
  }

  void release_jobs() {
    if (!released_) {
      released_ = true;
      release_.set_value();
    }
  }

  // Camera 0 chosen in the window's camera list (UI thread): the camera is opened again and both
  // scan states are cleared, the other one being a record of its own.
  void choose_camera() {
    std::shared_ptr<app::CameraScanState> camera_state;
    std::shared_ptr<app::GridScanState> grid_state;
    if constexpr (std::is_same_v<ScreenState, app::CameraScanState>) {
      camera_state = state_;
      grid_state = std::make_shared<app::GridScanState>();
    } else {
      camera_state = std::make_shared<app::CameraScanState>();
      grid_state = state_;
    }
    app::handle_camera_selected(
        {scan::list_cameras(), shared_camera_, camera_state, grid_state, window_->weak()}, 0);
  }

  std::string camera_name_;
  std::optional<ui::MainWindow> window_;
  std::shared_ptr<FakeCameraBackend> backend_;
  std::shared_ptr<FakeCamera> camera_;
  std::unique_ptr<scan::ScopedCameraBackend> installed_;
  std::shared_ptr<app::SharedCamera> shared_camera_ = std::make_shared<app::SharedCamera>();
  std::shared_ptr<ScreenState> state_ = std::make_shared<ScreenState>();
  QThreadPool pool_;
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  bool released_ = false;
};

} // namespace velunor::testing
