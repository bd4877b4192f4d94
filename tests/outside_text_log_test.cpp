// Text from outside the program (device errors, file names, library messages) reaches a log
// line with its control characters escaped, so that it can neither end the line nor start a
// forged one, and with the characters that reorder or break what is shown escaped, so that it
// can neither show the line reversed nor break it. One row per log line that carries such text,
// each provoked with a line break in that text, and with GS, bidirectional controls and a line
// separator in it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/gui/camera_switch.h"
#include "app/gui/gui_state.h"
#include "app/gui/photo_save.h"
#include "app/gui/preview_thread.h"
#include "common/logging.h"
#include "common/utf8.h"
#include "scan/camera/camera.h"
#include "scan/core/rgb_image.h"
#include "scan/picture/picture_codecs.h"
#include "scan/read/crop_saving.h"
#include "support/captured_log.h"
#include "support/fake_camera.h"
#include "support/paths.h"

namespace vt = velunor::testing;
namespace app = velunor::app;
namespace scan = velunor::scan;
namespace vlog = velunor::log;
namespace fs = std::filesystem;

namespace {

// What a hostile device, file name or library could hand over, and how the log must show it
// (lower case and without a dot, since a file name extension is shown in lower case).
struct Outside {
  const char *name;
  std::string text;
  std::string shown;
};

void PrintTo(const Outside &outside, std::ostream *out) { *out << outside.name; }

const Outside kOutsideTexts[] = {
    {"LineBreak", "bad\r\nforged line", "bad\\x0D\\x0Aforged line"},
    // GS belongs in a GS1 code only; the override would show the rest of the line reversed.
    {"Reordering", "gs\x1d rlo\u202e lri\u2066 ls\u2028 end",
     "gs\\x1D rlo\\u{202E} lri\\u{2066} ls\\u{2028} end"},
};

// Two fake cameras, the first open and streaming, and a folder for files.
struct World {
  vt::TempDir dir;
  std::shared_ptr<vt::FakeCameraBackend> backend = std::make_shared<vt::FakeCameraBackend>();
  std::shared_ptr<vt::FakeCamera> first = backend->add_camera(0, "Integrated Webcam");
  std::shared_ptr<vt::FakeCamera> second = backend->add_camera(2, "USB NETUM 2D Scanner");
  scan::ScopedCameraBackend installed{backend};
  std::shared_ptr<app::SharedCamera> camera = std::make_shared<app::SharedCamera>();

  World() {
    auto opened = scan::open_camera(0);
    if (opened && scan::start_camera(*opened))
      camera->camera = std::move(*opened);
  }

  app::CameraSwitchContext switch_context() const {
    return {scan::list_cameras(),
            camera,
            std::make_shared<app::CameraScanState>(),
            std::make_shared<app::GridScanState>(),
            {}};
  }
};

struct Row {
  const char *name;
  std::string_view target;
  std::string message_start; // the message up to the outside text
  std::function<void(World &, const std::string &outside)> provoke;
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

const std::vector<Row> &rows() {
  static const std::vector<Row> table = {
      {"CameraThatCannotBeOpened", vlog::kGui,
       "⚠️ Failed to switch to camera 2: Camera error: ",
       [](World &world, const std::string &outside) {
         world.second->fail_open(outside);
         app::handle_camera_selected(world.switch_context(), 1);
       }},
      {"OldCameraThatCannotRestart", vlog::kGui,
       "⚠️ Failed to restart camera 0: Camera error: ",
       [](World &world, const std::string &outside) {
         world.second->fail_open("Permission denied");
         world.first->fail_start(outside);
         app::handle_camera_selected(world.switch_context(), 1);
       }},
      {"PreviewCapture", vlog::kGui, "📷 Preview capture failed: Camera error: ",
       [](World &world, const std::string &outside) {
         world.first->fail_grab(outside);
         app::PreviewLoop loop({{},
                                std::make_shared<app::ActiveTab>(app::kCameraTab),
                                world.camera,
                                std::make_shared<app::CameraScanState>(),
                                std::make_shared<app::GridScanState>()},
                               app::PreviewTimings{});
         loop.run_cycle();
       }},
      {"PhotoWithAnUnknownExtension", vlog::kGui, "Failed to save photo: the image format \"png",
       [](World &world, const std::string &outside) {
         app::write_photo_and_log(scan::RgbImage(8, 6, 100),
                                  world.dir.path() / ("photo.png" + outside));
       }},
      {"FailedCropFolder", vlog::kDecoder, "Saved failed crop to ",
       [](World &world, const std::string &outside) {
         scan::save_failed_crop(world.dir.path() / ("crops " + outside), scan::RgbImage(8, 6, 9), 3,
                                4);
       }},
      {"PictureLibraryMessage", vlog::kDecoder, "libpng: ",
       [](World &, const std::string &outside) {
         scan::codec::log_library_message("libpng", outside);
       }},
  };
  return table;
}

class OutsideTextInLogLines : public ::testing::TestWithParam<std::tuple<Row, Outside>> {};

} // namespace

TEST_P(OutsideTextInLogLines, IsEscapedAndStartsNoLine) {
  const auto &[row, outside] = GetParam();
  World world;
  vt::CapturedLog log("velunor_scan::decoder=debug");
  row.provoke(world, outside.text);

  bool found = false;
  for (const std::string &message : log.messages(row.target)) {
    for (const char c : message)
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << message;
    if (!message.starts_with(row.message_start))
      continue;
    found = true;
    EXPECT_NE(message.find(outside.shown), std::string::npos) << message;
    for (const char32_t c : velunor::decode_utf8_lossy(message))
      EXPECT_FALSE(c == 0x2028 || c == 0x202E || c == 0x2066) << message;
  }
  EXPECT_TRUE(found) << "no message starting with " << row.message_start;
}

INSTANTIATE_TEST_SUITE_P(Lines, OutsideTextInLogLines,
                         ::testing::Combine(::testing::ValuesIn(rows()),
                                            ::testing::ValuesIn(kOutsideTexts)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  std::get<1>(info.param).name;
                         });
