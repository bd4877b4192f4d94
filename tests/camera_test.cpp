/*
 * Checks camera listing, format choice, opening, streaming and error texts, mostly against a
 * scripted fake backend and at the end against the V4L2 one with no device present. A test puts
 * cameras, formats, frames or failures into the fake, runs open_camera, start_camera,
 * capture_frame and stop_camera in that order, then looks at the returned value and the fake's
 * counters. Calls without a backend argument use the installed one, which ScopedCameraBackend sets
 * for a test. Log settings belong to the whole process, so a test that checks messages creates
 * CapturedLines before it opens the camera.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/logging.h"
#include "scan/camera/camera.h"
#include "scan/camera/v4l2_backend.h"
#include "support/fake_camera.h"
#include "support/paths.h"

using namespace velunor;
using namespace velunor::scan;
namespace vt = velunor::testing;
using vt::FakeCameraBackend;

namespace {

constexpr std::string_view kResolution = "Camera resolution set to: ";

// The log lines written while it lives (plain form).
class CapturedLines {
public:
  CapturedLines() {
    // The write callback holds its own shared_ptr to the vector, so a line written through
    // settings that outlive this object still lands in live memory.
    lines_ = std::make_shared<std::vector<std::string>>();
    log::LogSettings settings;
    settings.colour = false;
    settings.write = [lines = lines_](std::string_view line) { lines->emplace_back(line); };
    settings.warn = [](std::string_view) {};
    log::install_logging(std::move(settings));
  }
  // Puts in callbacks that drop their text, so lines of later tests no longer reach this vector.
  // The settings from before the constructor are not brought back.
  ~CapturedLines() {
    log::LogSettings settings;
    settings.colour = false;
    settings.write = [](std::string_view) {};
    settings.warn = [](std::string_view) {};
    log::install_logging(std::move(settings));
  }
  const std::vector<std::string> &lines() const { return *lines_; }

private:
  std::shared_ptr<std::vector<std::string>> lines_;
};

// The resolution messages logged, without their time stamps:
// " INFO velunor_scan::scanner: Camera resolution set to: 2592x1944".
std::vector<std::string> resolution_messages(const CapturedLines &captured) {
  std::vector<std::string> found;
  // The cut starts after the first space, which ends the time stamp, and leaves out the final
  // newline. For a line of 10 characters with its first space at 3, it takes 5 characters from
  // position 4, so the newline at 9 is dropped.
  for (const auto &line : captured.lines())
    if (line.find(kResolution) != std::string::npos && line.ends_with('\n'))
      found.push_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2));
  return found;
}

} // namespace

// Each case compares the whole merged list, so order counts as well as content. For 5 "Cam", 2
// "Other", 4 "Cam" the name "Cam" keeps index 4, and sorting by index then puts "Other" first.
TEST(CameraList, OneEntryPerExactNameWithItsLowestIndexSortedByIndex) {
  using Devices = std::vector<CameraDeviceInfo>;
  using Entries = std::vector<CameraEntry>;
  struct Case {
    const char *what;
    Devices devices;
    Entries entries;
  } cases[] = {
      {"shared name at 0 and 2, another at 1",
       {{0, "USB Cam"}, {1, "Doc Cam"}, {2, "USB Cam"}},
       {{0, "USB Cam"}, {1, "Doc Cam"}}},
      {"ordered by index, not by the backend's order",
       {{3, "Zeta"}, {1, "Alpha"}},
       {{1, "Alpha"}, {3, "Zeta"}}},
      {"a later device of a name with a lower index takes its place",
       {{5, "Cam"}, {2, "Other"}, {4, "Cam"}},
       {{2, "Other"}, {4, "Cam"}}},
      {"a later device with a higher index does not", {{1, "Cam"}, {6, "Cam"}}, {{1, "Cam"}}},
      {"names differing in letter case stay apart",
       {{0, "NETUM Scanner"}, {1, "netum scanner"}},
       {{0, "NETUM Scanner"}, {1, "netum scanner"}}},
      {"no devices", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge_camera_list(c.devices), c.entries);
  }
}

TEST(CameraList, ComesFromTheInstalledBackendAndIsEmptyWhenListingFails) {
  auto backend = std::make_shared<FakeCameraBackend>();
  backend->add_camera(2, "Document Camera");
  backend->add_camera(0, "Integrated Webcam");
  ScopedCameraBackend installed(backend);
  EXPECT_EQ(list_cameras(),
            (std::vector<CameraEntry>{{0, "Integrated Webcam"}, {2, "Document Camera"}}));
  backend->fail_listing(true);
  EXPECT_TRUE(list_cameras().empty());
  // Two calls gave two listings, so the second call asked the backend again instead of reusing the
  // first answer.
  EXPECT_EQ(backend->list_count(), 2);
}

// Area is compared before rate: 2592×1944 is 5,038,848 pixels against 2,073,600 for 1920×1080, so
// it wins at 15 frames against 60. 1920×1080 and 1080×1920 have equal areas, which leaves the rate
// to decide; on a full tie the later entry replaces the earlier one.
TEST(CameraFormatChoice, LargestAreaThenEqualOrHigherRateThenTheLast) {
  using F = CameraFormat;
  constexpr auto M = PixelFormat::Mjpeg;
  constexpr auto Y = PixelFormat::Yuyv;
  struct Case {
    const char *what;
    std::vector<F> formats;
    F best;
  } cases[] = {
      {"area first",
       {{1920, 1080, 30, M}, {1920, 1080, 60, M}, {2592, 1944, 15, M}},
       {2592, 1944, 15, M}},
      {"larger area listed first stays",
       {{2592, 1944, 15, M}, {1920, 1080, 60, M}},
       {2592, 1944, 15, M}},
      {"equal area, higher rate", {{1920, 1080, 30, M}, {1080, 1920, 60, M}}, {1080, 1920, 60, M}},
      {"equal area, lower rate later",
       {{1920, 1080, 60, M}, {1080, 1920, 30, M}},
       {1920, 1080, 60, M}},
      {"full tie keeps the last", {{1280, 720, 30, M}, {1280, 720, 30, Y}}, {1280, 720, 30, Y}},
      {"single format", {{640, 480, 0, Y}}, {640, 480, 0, Y}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choose_best_format(c.formats), c.best);
  }
  // An empty list has no best format, and the result says so with nullopt instead of a format
  // filled with zeros.
  EXPECT_EQ(choose_best_format({}), std::nullopt);
}

TEST(OpenCamera, RequestsTheBestFormatAndLogsTheResolutionInUse) {
  auto backend = std::make_shared<FakeCameraBackend>();
  auto camera = backend->add_camera(4, "Document Camera");
  // The largest format stands in the middle, so taking simply the first or the last entry would
  // fail the test.
  camera->set_formats({{640, 480, 30, PixelFormat::Yuyv},
                       {2592, 1944, 15, PixelFormat::Mjpeg},
                       {1920, 1080, 30, PixelFormat::Mjpeg}});
  CapturedLines captured;
  auto handle = open_camera(backend, 4);
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_EQ(handle->index(), 4u);
  EXPECT_EQ(camera->last_requested_format(), (CameraFormat{2592, 1944, 15, PixelFormat::Mjpeg}));
  EXPECT_EQ(
      resolution_messages(captured),
      std::vector<std::string>{" INFO velunor_scan::scanner: Camera resolution set to: 2592x1944"});
  EXPECT_FALSE(camera->streaming()); // opened, not streaming
}

TEST(OpenCamera, ARefusedFormatRequestIsIgnoredAndTheFormatInUseIsLogged) {
  auto backend = std::make_shared<FakeCameraBackend>();
  auto camera = backend->add_camera(0, "Webcam");
  camera->set_formats({{1280, 720, 30, PixelFormat::Yuyv}, {640, 480, 30, PixelFormat::Yuyv}});
  camera->set_frames({RgbImage(1280, 720)});
  // The device opens at 1280×720, then refuses the (same) request.
  camera->fail_set_format("VIDIOC_S_FMT failed on /dev/video0: Device or resource busy");
  CapturedLines captured;
  auto handle = open_camera(backend, 0);
  ASSERT_TRUE(handle) << handle.error().to_string();
  // One counted request shows that the format was asked for and refused, not skipped; the refusal
  // leaves the open successful.
  EXPECT_EQ(camera->set_format_count(), 1);
  EXPECT_EQ(
      resolution_messages(captured),
      std::vector<std::string>{" INFO velunor_scan::scanner: Camera resolution set to: 1280x720"});
}

// An empty format list and a failed query must end the same way: the formats are asked for once,
// nothing is requested, nothing is logged and the camera stays usable.
TEST(OpenCamera, NoFormatListMeansNoRequestAndNoMessage) {
  for (const bool list_fails : {false, true}) {
    SCOPED_TRACE(list_fails ? "format list cannot be read" : "format list empty");
    auto backend = std::make_shared<FakeCameraBackend>();
    auto camera = backend->add_camera(1, "Old Camera");
    camera->set_formats({});
    if (list_fails)
      camera->fail_formats("VIDIOC_ENUM_FMT failed on /dev/video1: Input/output error");
    CapturedLines captured;
    auto handle = open_camera(backend, 1);
    ASSERT_TRUE(handle) << handle.error().to_string();
    EXPECT_EQ(camera->formats_count(), 1);
    EXPECT_EQ(camera->set_format_count(), 0);
    EXPECT_TRUE(resolution_messages(captured).empty());
    // It still streams frames in the size it was opened with.
    ASSERT_TRUE(start_camera(*handle));
    // This test sets no frames, so the width of 64 comes from the picture the fake delivers by
    // default.
    auto frame = capture_frame(*handle);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->width, 64u);
  }
}

TEST(OpenCamera, AFailedOpenIsACameraErrorWithTheSystemText) {
  auto backend = std::make_shared<FakeCameraBackend>();
  auto camera = backend->add_camera(0, "Webcam");
  camera->fail_open("cannot open /dev/video0: Permission denied");
  CapturedLines captured;
  auto handle = open_camera(backend, 0);
  ASSERT_FALSE(handle);
  // The error value holds the bare system text; the prefix "Camera error: " is added by to_string.
  EXPECT_EQ(handle.error(), ScanError::camera("cannot open /dev/video0: Permission denied"));
  EXPECT_EQ(handle.error().to_string(), "Camera error: cannot open /dev/video0: Permission denied");
  // The failure is only returned. Opening writes no log line of its own, so the caller decides how
  // to report it.
  EXPECT_TRUE(captured.lines().empty());
}

TEST(CameraStream, FramesArriveAsRgbPicturesInTurn) {
  auto backend = std::make_shared<FakeCameraBackend>();
  auto camera = backend->add_camera(0, "Webcam");
  camera->set_frames({RgbImage(8, 6, 10), RgbImage(8, 6, 20)});
  ScopedCameraBackend installed(backend);
  auto handle = open_camera(0);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(start_camera(*handle));
  // Two frames are set and three are captured, so the third capture wraps round to the first
  // picture. The fill values 10 and 20 tell the pictures apart by their first byte.
  for (uint8_t want : {10, 20, 10}) {
    auto frame = capture_frame(*handle);
    ASSERT_TRUE(frame) << frame.error().to_string();
    EXPECT_EQ(frame->width, 8u);
    EXPECT_EQ(frame->height, 6u);
    EXPECT_EQ(frame->pixels.front(), want);
  }
}

// One handle goes through all the failures in turn, which also shows that a failed start or grab
// does not spoil it. Each scripted failure is cleared with nullopt before the next step, or the
// next call would report the old text.
TEST(CameraStream, EveryFailureIsACameraErrorCarryingTheDeviceText) {
  auto backend = std::make_shared<FakeCameraBackend>();
  auto camera = backend->add_camera(0, "Webcam");
  auto handle = open_camera(backend, 0);
  ASSERT_TRUE(handle);

  camera->fail_start("VIDIOC_STREAMON failed on /dev/video0: No space left on device");
  auto started = start_camera(*handle);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().to_string(),
            "Camera error: VIDIOC_STREAMON failed on /dev/video0: No space left on device");
  camera->fail_start(std::nullopt);
  ASSERT_TRUE(start_camera(*handle));

  camera->fail_grab("no frame from /dev/video0 within 3000 ms");
  auto frame = capture_frame(*handle);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), ScanError::camera("no frame from /dev/video0 within 3000 ms"));
  camera->fail_grab(std::nullopt);

  // A frame whose buffer is too short for its size fails in the conversion.
  camera->set_frames({RgbImage(4, 4, std::vector<uint8_t>(20, 0))});
  // A 4×4 RGB24 picture needs 4 × 4 × 3 = 48 bytes and this one has 20. The grab itself succeeds
  // here, so the error comes from the conversion, yet it must have the Camera kind like the device
  // errors.
  frame = capture_frame(*handle);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().kind(), ScanError::Kind::Camera);
  EXPECT_NE(frame.error().to_string().find("RGB24 frame of 4x4 holds 20 bytes"), std::string::npos);

  camera->fail_stop("VIDIOC_STREAMOFF failed on /dev/video0: No such device");
  auto stopped = stop_camera(*handle);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().to_string(),
            "Camera error: VIDIOC_STREAMOFF failed on /dev/video0: No such device");
}

TEST(CameraStream, StoppedCameraCanBeOpenedAndStartedAgainRightAway) {
  // The camera switch stops the current stream, then opens and starts the chosen camera while
  // the old handle is still alive; choosing the same camera must work.
  auto backend = std::make_shared<FakeCameraBackend>();
  auto camera = backend->add_camera(0, "Webcam");
  auto first = open_camera(backend, 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(start_camera(*first));
  ASSERT_TRUE(stop_camera(*first));
  auto second = open_camera(backend, 0);
  ASSERT_TRUE(second);
  ASSERT_TRUE(start_camera(*second)) << "stream of the first handle still holds the device";
  EXPECT_TRUE(capture_frame(*second));
  // Both handles are alive at this point and each holds the device open, although the first one no
  // longer streams.
  EXPECT_EQ(camera->open_devices(), 2);
  *first = std::move(*second); // the holder lets the old camera go
  // The move releases the first handle's device and takes over the second one with its stream, so
  // the count falls from 2 to 1 while the camera keeps streaming.
  EXPECT_EQ(camera->open_devices(), 1);
  EXPECT_TRUE(camera->streaming());
}

// The real device layer on this machine, which has no camera.

TEST(V4l2Devices, NoDeviceGivesAnEmptyListAndOpeningNamesTheMissingNode) {
  // The options name the folder that holds the device nodes. An empty one makes the outcome the
  // same on each machine, and index 0 becomes the node "video0" in it.
  vt::TempDir empty;
  auto backend = std::make_shared<V4l2Backend>(V4l2Options{empty.path()});
  EXPECT_TRUE(list_cameras(*backend).empty());
  auto handle = open_camera(backend, 0);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(), "Camera error: cannot open " +
                                            (empty.path() / "video0").string() +
                                            ": No such file or directory");
}

TEST(V4l2Devices, MissingDeviceFolderGivesNoList) {
  V4l2Backend backend(V4l2Options{"/nonexistent/velunor-dev"});
  // A folder that cannot be listed gives nullopt, which stays distinct from the empty list of a
  // folder without devices.
  EXPECT_EQ(backend.list_devices(), std::nullopt);
}

TEST(V4l2Devices, TheMachineWithoutCamerasThroughTheDefaultBackend) {
  // No backend is installed here, so the calls reach the default one and the real /dev. The test
  // is skipped on a machine with a video node, where neither the empty list nor the error text
  // would hold.
  for (const auto &entry : std::filesystem::directory_iterator("/dev"))
    if (entry.path().filename().string().starts_with("video"))
      GTEST_SKIP() << "this machine has video devices";
  EXPECT_TRUE(list_cameras().empty());
  auto handle = open_camera(0);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().to_string(),
            "Camera error: cannot open /dev/video0: No such file or directory");
}
