// "Start Scan" end to end: a frame with repeated medicine codes served by a fake camera and a
// model that returns their boxes; counts, distinct rows in byte order, product names, the log
// lines, the green outlines on the live picture of the Camera Scan tab only; a scan whose frame
// cannot be taken.

#include <gtest/gtest.h>

#include <QThreadPool>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/gui/background_runner.h"
#include "app/gui/camera_scan_controller.h"
#include "app/gui/gui_state.h"
#include "app/gui/preview_thread.h"
#include "common/logging.h"
#include "common/prescription_db.h"
#include "scan/camera/camera.h"
#include "support/barcode_images.h"
#include "support/captured_log.h"
#include "support/controller_fixture.h"
#include "support/fake_camera.h"
#include "support/gui_helpers.h"
#include "support/paths.h"
#include "support/sheet_fixture.h"
#include "support/sheet_model.h"
#include "support/sqlite_fixture.h"
#include "ui/main_window.h"
#include "ui/window_state.h"

namespace vt = velunor::testing;
namespace app = velunor::app;
namespace vlog = velunor::log;
using velunor::scan::BarcodeDecoder;
using velunor::scan::BarcodeResult;
using velunor::scan::PixelBox;
using velunor::scan::RgbImage;
using velunor::ui::DetectedCodeRow;
using velunor::ui::MainWindow;

namespace {

bool is_green(const RgbImage &image, uint32_t x, uint32_t y) {
  const uint8_t *p = image.pixel(x, y);
  return p[0] == 0 && p[1] == 255 && p[2] == 0;
}

// Whether any pure green pixel lies within 3 pixels of (x, y).
bool green_near(const RgbImage &image, uint32_t x, uint32_t y) {
  for (uint32_t yy = y > 3 ? y - 3 : 0; yy <= y + 3 && yy < image.height; ++yy)
    for (uint32_t xx = x > 3 ? x - 3 : 0; xx <= x + 3 && xx < image.width; ++xx)
      if (is_green(image, xx, yy))
        return true;
  return false;
}

size_t green_count(const RgbImage &image) {
  size_t count = 0;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      count += is_green(image, x, y) ? 1 : 0;
  return count;
}

// A 1280×720 frame: the pack code A twice, the code B (it sorts first), a Code 128 identifier
// and an empty box; the model returns the five boxes.
struct PackFrame {
  RgbImage image;
  std::string a, b;
  std::vector<PixelBox> boxes; // A, A, B, identifier, empty
};

PackFrame make_pack_frame() {
  PackFrame frame;
  frame.a = vt::national_ean13(123456);
  frame.b = vt::ean13_with_check("041234567890");
  frame.image = vt::blank_canvas(1280, 720);
  const auto put = [&](const RgbImage &code, uint32_t x, uint32_t y) {
    vt::place(frame.image, code, x, y);
    frame.boxes.push_back({x, y, code.width, code.height});
  };
  const vt::CodeStyle style{.module = 2, .quiet = 8, .height = 40};
  put(vt::render_ean13(frame.a, style), 40, 40);
  put(vt::render_ean13(frame.a, style), 700, 60);
  put(vt::render_ean13(frame.b, style), 60, 400);
  put(vt::render_code128("QZ555", style), 700, 420);
  frame.boxes.push_back({1000, 250, 150, 100}); // blank paper
  return frame;
}

class CameraScanScreen : public vt::ControllerFixture<app::CameraScanState> {
protected:
  CameraScanScreen() : ControllerFixture("Pack Camera") {}

  bool state_cleared() {
    std::lock_guard hold(state_->mutex);
    return state_->detections.empty() && !state_->last_frame && state_->products.empty() &&
           state_->frame_width == 0 && state_->frame_height == 0 && !state_->overlay_active;
  }

  // The status changes when the task posts its display step; the task may still log after that.
  // Waiting for the task as well keeps its lines inside the test's log capture.
  bool wait_for_status(const std::string &status) {
    const bool reached = vt::wait_until([&] { return window_->camera_status() == status; });
    pool_.waitForDone();
    return reached;
  }

  // One preview cycle with the given tab; gives the picture it posted.
  RgbImage preview_on_tab(int tab) {
    auto active = std::make_shared<app::ActiveTab>(tab);
    app::PreviewLoop loop(
        {window_->weak(), active, shared_camera_, state_, std::make_shared<app::GridScanState>()},
        app::PreviewTimings{});
    window_->set_camera_frame({});
    loop.run_cycle();
    vt::wait_until([&] { return !window_->camera_frame().isNull(); });
    return vt::rgb_from_qimage(window_->camera_frame());
  }
};

} // namespace

TEST_F(CameraScanScreen, RepeatedCodesGiveDistinctRowsWithCountsAndGreenBoxes) {
  vt::TempDir temp;
  const PackFrame frame = make_pack_frame();
  auto decoder = velunor::scan::with_yolo(
      BarcodeDecoder{}, vt::make_box_model(temp.path(), "packs.onnx", 1280, 720, frame.boxes));
  ASSERT_TRUE(decoder) << decoder.error().to_string();
  vt::write_sqlite_db(temp.path() / "p.db",
                      vt::kPrescriptionsTable +
                          "INSERT INTO prescriptions VALUES ('123456', 'Amoxicilina 500', 'x');");
  auto db = velunor::open_prescription_db(temp.path() / "p.db");
  ASSERT_TRUE(db) << db.error();
  open_camera_with(frame.image);
  install(std::move(*decoder), *db);
  vt::CapturedLog log;

  emit window_->state()->start_camera_scan();
  EXPECT_EQ(window_->camera_status(), "scanning");
  EXPECT_EQ(window_->camera_code_count(), 0);
  ASSERT_TRUE(wait_for_status("complete"));

  EXPECT_EQ(window_->camera_codes(),
            (std::vector<DetectedCodeRow>{{frame.b, "", 1}, {frame.a, "Amoxicilina 500", 2}}));
  EXPECT_EQ(window_->camera_code_count(), 2);
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "📷 Captured photo: 1280x720"));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "🧠 Single Scan: used YOLO/RT-DETR"));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "🔍 Found 5 barcodes (3 valid)"));
  EXPECT_EQ(log.matching("  ✓ " + frame.a).size(), 2u);
  EXPECT_EQ(log.matching("  ✓ " + frame.b).size(), 1u);
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "📋 " + frame.a + " → Amoxicilina 500"));
  EXPECT_TRUE(log.matching("📋 " + frame.b).empty());
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "⏹ Scanning complete"));
  {
    std::lock_guard hold(state_->mutex);
    EXPECT_EQ(state_->frame_width, 1280u);
    EXPECT_EQ(state_->frame_height, 720u);
    EXPECT_TRUE(state_->overlay_active);
    EXPECT_EQ(state_->detections.size(), 5u);
  }

  // The live picture of the Camera Scan tab outlines the three medicine codes, nothing else.
  const RgbImage live = preview_on_tab(app::kCameraTab);
  ASSERT_EQ(live.width, 1024u);
  ASSERT_EQ(live.height, 768u);
  const auto scaled = [](const PixelBox &box) {
    return std::pair<uint32_t, uint32_t>{box.x * 1024 / 1280, box.y * 768 / 720};
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto [x, y] = scaled(frame.boxes[i]);
    EXPECT_TRUE(green_near(live, x, y)) << i;
  }
  for (size_t i = 3; i < 5; ++i) {
    const auto [x, y] = scaled(frame.boxes[i]);
    EXPECT_FALSE(green_near(live, x, y)) << i;
  }
  EXPECT_EQ(green_count(preview_on_tab(app::kGridTab)), 0u);

  // A new start clears the list and the outlines at once.
  {
    std::lock_guard block(shared_camera_->mutex); // keeps the task from capturing
    emit window_->state()->start_camera_scan();
    EXPECT_EQ(window_->camera_status(), "scanning");
    EXPECT_TRUE(window_->camera_codes().empty());
    std::lock_guard hold(state_->mutex);
    EXPECT_TRUE(state_->detections.empty());
    EXPECT_TRUE(state_->overlay_active);
  }
  pool_.waitForDone(); // the task's lines go to this test's log capture
}

TEST_F(CameraScanScreen, WithoutDetectorOrDatabaseTheWholeFrameIsRead) {
  const PackFrame frame = make_pack_frame();
  open_camera_with(frame.image);
  install(BarcodeDecoder{}, nullptr);
  vt::CapturedLog log;
  emit window_->state()->start_camera_scan();
  ASSERT_TRUE(wait_for_status("complete"));
  EXPECT_TRUE(log.matching("Single Scan").empty());
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "(3 valid)"));
  EXPECT_EQ(window_->camera_codes(),
            (std::vector<DetectedCodeRow>{{frame.b, "", 1}, {frame.a, "", 2}}));
  EXPECT_TRUE(log.matching("📋").empty());
}

TEST_F(CameraScanScreen, NoFrameReturnsTheScreenToNotStarted) {
  install(BarcodeDecoder{}, nullptr);
  {
    vt::CapturedLog log;
    emit window_->state()->start_camera_scan();
    ASSERT_TRUE(wait_for_status("not-started"));
    EXPECT_TRUE(
        log.has(vlog::kGui, " WARN",
                "⚠️ Camera Scan stopped: no frame could be captured (no camera is open)"));
  }
  open_camera_with(RgbImage(64, 48, 200));
  camera_->fail_grab("select timeout");
  vt::CapturedLog log;
  emit window_->state()->start_camera_scan();
  ASSERT_TRUE(wait_for_status("not-started"));
  EXPECT_TRUE(log.has(vlog::kGui, " WARN", "(Camera error: select timeout)"));
  EXPECT_EQ(window_->camera_code_count(), 0);
  EXPECT_TRUE(window_->camera_codes().empty());
  std::lock_guard hold(state_->mutex);
  EXPECT_EQ(state_->frame_width, 0u);
}

// A camera switch drops the scan under way: started before the switch and held back until it is
// done, it stores nothing (the preview would outline its codes) and lists nothing; its screen
// goes back to "not-started", so that a new scan can be started, and that one is shown.
TEST_F(CameraScanScreen, ScanStartedBeforeACameraSwitchIsDropped) {
  const PackFrame frame = make_pack_frame();
  open_camera_with(frame.image);
  install(BarcodeDecoder{}, nullptr, held_runner());
  vt::CapturedLog log;

  emit window_->state()->start_camera_scan();
  EXPECT_EQ(window_->camera_status(), "scanning");
  choose_camera();
  release_jobs();
  pool_.waitForDone();
  vt::run_posted_events();
  EXPECT_EQ(window_->camera_status(), "not-started");
  EXPECT_EQ(window_->camera_code_count(), 0);
  EXPECT_TRUE(window_->camera_codes().empty());
  EXPECT_TRUE(state_cleared());
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "Switched to camera 0"));

  emit window_->state()->start_camera_scan();
  ASSERT_TRUE(wait_for_status("complete"));
  EXPECT_EQ(window_->camera_code_count(), 2);
}

// The same when the scan has already posted its display step and the switch comes before the
// UI thread runs it: the step lists nothing and puts the screen back.
TEST_F(CameraScanScreen, DisplayStepPostedBeforeACameraSwitchShowsNothing) {
  const PackFrame frame = make_pack_frame();
  open_camera_with(frame.image);
  install(BarcodeDecoder{}, nullptr, app::inline_runner());
  emit window_->state()->start_camera_scan(); // the whole scan runs here and posts its display
  choose_camera();
  vt::run_posted_events();
  EXPECT_EQ(window_->camera_status(), "not-started");
  EXPECT_TRUE(window_->camera_codes().empty());
  EXPECT_TRUE(state_cleared());
}

TEST(CameraCodes, DistinctInByteOrderWithCounts) {
  const std::vector<BarcodeResult> results = {{"8470001234568", {}, {}},
                                              {"0412345678903", {}, {}},
                                              {"8470001234568", {}, {}},
                                              {"QZ1", {}, {}},
                                              {"", {}, {}},
                                              {"84700012345", {}, {}}};
  EXPECT_EQ(app::collect_valid_codes(results),
            (std::vector<std::string>{"0412345678903", "8470001234568"}));

  app::CameraScanState state;
  state.detections = results;
  state.products = {{"8470001234568", "Nolotil"}};
  EXPECT_EQ(
      app::build_detected_code_rows({"0412345678903", "8470001234568"}, state),
      (std::vector<DetectedCodeRow>{{"0412345678903", "", 1}, {"8470001234568", "Nolotil", 2}}));
}
