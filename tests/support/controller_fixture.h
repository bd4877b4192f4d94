#pragma once
// A test base for the scan controllers: a window, a fake camera backend with one camera, the
// shared camera record, a screen state and a small task pool.

#include <gtest/gtest.h>

#include <QThreadPool>

#include <memory>
#include <optional>
#include <string>

#include "app/gui/gui_state.h"
#include "scan/camera/camera.h"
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

  std::string camera_name_;
  std::optional<ui::MainWindow> window_;
  std::shared_ptr<FakeCameraBackend> backend_;
  std::shared_ptr<FakeCamera> camera_;
  std::unique_ptr<scan::ScopedCameraBackend> installed_;
  std::shared_ptr<app::SharedCamera> shared_camera_ = std::make_shared<app::SharedCamera>();
  std::shared_ptr<ScreenState> state_ = std::make_shared<ScreenState>();
  QThreadPool pool_;
};

} // namespace velunor::testing
