// Photo saving: formats by extension (PNG pixels exact, JPEG at quality 75), errors without a
// file, the save flow through the dialog interface, and Qt's save dialog itself (offscreen).

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>

#include <array>
#include <fstream>
#include <optional>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "app/gui/background_runner.h"
#include "app/gui/photo_save.h"
#include "app/gui/save_dialog.h"
#include "support/captured_log.h"
#include "support/fake_save_dialog.h"
#include "support/gui_helpers.h"
#include "support/paths.h"

using namespace velunor::app;
using velunor::testing::FakeDialog;
namespace fs = std::filesystem;
using velunor::scan::RgbImage;
using velunor::testing::CapturedLog;
using velunor::testing::TempDir;

namespace {

// With the default size no channel wraps round: x * 6 peaks at 216, y * 11 at 242, and the third
// channel runs from 255 down to 103. Each pixel is therefore distinct, and a shifted, flipped or
// channel-swapped copy can't compare equal. A row takes 37 * 3 = 111 bytes, not a multiple of
// four, so row padding mistakes would show too.
RgbImage test_frame(uint32_t width = 37, uint32_t height = 23) {
  RgbImage frame(width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t *p = frame.pixel(x, y);
      p[0] = static_cast<uint8_t>(x * 6);
      p[1] = static_cast<uint8_t>(y * 11);
      p[2] = static_cast<uint8_t>(255 - x * 3 - y * 2);
    }
  return frame;
}

std::string read_all(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened gives an empty string, so the signature checks on the result then
  // fail instead of throwing.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

RgbImage decode(const fs::path &path) {
  // imread reports failure by returning an empty Mat. Its size is 0 by 0, so a missing or broken
  // file shows up in the callers as a size or pixel mismatch.
  const cv::Mat bgr = cv::imread(path.string(), cv::IMREAD_COLOR);
  RgbImage image(static_cast<uint32_t>(bgr.cols), static_cast<uint32_t>(bgr.rows));
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const auto &v = bgr.at<cv::Vec3b>(y, x);
      uint8_t *p = image.pixel(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
      // OpenCV stores colours as blue, green, red, so the outer two channels change places here to
      // match the RGB order of the frames.
      p[0] = v[2];
      p[1] = v[1];
      p[2] = v[0];
    }
  return image;
}

// rfind with start position 0 can match only at the very beginning, which makes it a prefix test
// that doesn't search the rest of the file.
bool is_jpeg(const std::string &bytes) { return bytes.rfind("\xff\xd8\xff", 0) == 0; }
bool is_png(const std::string &bytes) { return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0; }

// The first luminance quantisation table of a JPEG file, in natural (row by row) order.
std::optional<std::array<int, 64>> luminance_table(const std::string &jpeg) {
  // Entry i is the row-by-row index of the i-th value stored in the file. For example, the third
  // stored value (i = 2) belongs at index 8, the start of the second row.
  static constexpr std::array<int, 64> kZigzag = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  // Skips the two-byte start-of-image marker. From here on, at points to the 0xFF of a segment,
  // and the loop ends when it doesn't or when fewer than four bytes are left.
  size_t at = 2;
  while (at + 4 <= jpeg.size() && uint8_t(jpeg[at]) == 0xFF) {
    const uint8_t marker = uint8_t(jpeg[at + 1]);
    const size_t length = (uint8_t(jpeg[at + 2]) << 8) | uint8_t(jpeg[at + 3]);
    // 0xDB marks a quantisation table segment. The byte after the length holds the precision in
    // its upper half (0 means 8-bit entries) and the table number in its lower half (0 is taken as
    // luminance). The 65 bytes are that byte plus 64 entries. Only the first table in a segment is
    // looked at.
    if (marker == 0xDB && at + 4 + 65 <= jpeg.size() && (uint8_t(jpeg[at + 4]) & 0x0F) == 0 &&
        (uint8_t(jpeg[at + 4]) >> 4) == 0) {
      std::array<int, 64> table{};
      for (int i = 0; i < 64; ++i)
        table[kZigzag[i]] = uint8_t(jpeg[at + 5 + i]);
      return table;
    }
    // The length counts its own two bytes but not the marker's two, hence the extra 2. A segment
    // at 2 with length 16 leads to the next one at 20.
    at += 2 + length;
  }
  return std::nullopt;
}

// The standard luminance table scaled the usual way for quality 75 (scale factor 50 %).
std::array<int, 64> standard_luminance_at_75() {
  static constexpr std::array<int, 64> kStandard = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  std::array<int, 64> scaled{};
  // The added 50 rounds to nearest: 16 gives 850 / 100 = 8, and 11 gives 600 / 100 = 6. The clamp
  // is the 8-bit range of the format; with this table the results stay between 5 and 50.
  for (int i = 0; i < 64; ++i)
    scaled[i] = std::clamp((kStandard[i] * 50 + 50) / 100, 1, 255);
  return scaled;
}

} // namespace

TEST(PhotoDialog, EnglishTitleFiltersAndDefaultName) {
  const auto request = photo_dialog_request();
  EXPECT_EQ(request.title, "Save Photo");
  ASSERT_EQ(request.filters.size(), 2u);
  EXPECT_EQ(request.filters[0].name, "PNG Image");
  EXPECT_EQ(request.filters[0].extensions, std::vector<std::string>{"png"});
  EXPECT_EQ(request.filters[1].name, "JPEG Image");
  EXPECT_EQ(request.filters[1].extensions, (std::vector<std::string>{"jpg", "jpeg"}));
  EXPECT_EQ(request.default_name, "photo.png");
  EXPECT_EQ(request.start_folder, std::nullopt);
}

TEST(WritePhoto, PngHoldsExactlyTheFramesPixels) {
  TempDir dir;
  const RgbImage frame = test_frame();
  for (const char *name : {"photo.png", "PHOTO.PNG"}) {
    const fs::path path = dir.path() / name;
    ASSERT_TRUE(write_photo(frame, path));
    EXPECT_TRUE(is_png(read_all(path))) << name;
    const RgbImage back = decode(path);
    EXPECT_EQ(back.width, frame.width);
    EXPECT_EQ(back.height, frame.height);
    EXPECT_EQ(back.pixels, frame.pixels) << name;
  }
}

TEST(WritePhoto, JpegExtensionsInAnyCaseGiveJpegAtQuality75) {
  TempDir dir;
  // A smooth picture, so that the lossy copy stays close to it.
  RgbImage frame(64, 48);
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      // Red stays within 0 to 189 and green within 12 to 200, so no value wraps round and makes a
      // sharp edge that JPEG would blur.
      frame.pixel(x, y)[0] = static_cast<uint8_t>(x * 3);
      frame.pixel(x, y)[1] = static_cast<uint8_t>(200 - y * 4);
      frame.pixel(x, y)[2] = 90;
    }
  for (const char *name : {"a.jpg", "b.JPG", "c.jpeg", "d.JpEg"}) {
    const fs::path path = dir.path() / name;
    ASSERT_TRUE(write_photo(frame, path)) << name;
    const std::string bytes = read_all(path);
    ASSERT_TRUE(is_jpeg(bytes)) << name;
    // An optional without a value is unequal to any array, so a file in which no table was found
    // fails here as well.
    EXPECT_EQ(luminance_table(bytes), standard_luminance_at_75()) << name;
    const RgbImage back = decode(path);
    // Must stop the test on a mismatch, because the loop below indexes both buffers by the frame's
    // size.
    ASSERT_EQ(back.pixels.size(), frame.pixels.size());
    double difference = 0;
    for (size_t i = 0; i < frame.pixels.size(); ++i)
      difference += std::abs(int(back.pixels[i]) - int(frame.pixels[i]));
    // This is the mean error per channel value. Swapping red and blue would give about 32 with
    // this picture, far above the limit.
    EXPECT_LT(difference / frame.pixels.size(), 3.0) << name; // and not with red and blue swapped
  }
}

TEST(WritePhoto, ExtensionDecidesNotTheFilter) {
  TempDir dir;
  ASSERT_TRUE(write_photo(test_frame(), dir.path() / "x.jpeg"));
  EXPECT_TRUE(is_jpeg(read_all(dir.path() / "x.jpeg")));
  ASSERT_TRUE(write_photo(test_frame(), dir.path() / "y.bmp"));
  EXPECT_EQ(read_all(dir.path() / "y.bmp").rfind("BM", 0), 0u);
}

TEST(WritePhoto, UnknownExtensionAndUnwritableFolderWriteNothing) {
  TempDir dir;
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // cases use it as if it were a folder.
  std::ofstream(dir.path() / "file") << "x";
  const std::pair<fs::path, std::string> cases[] = {
      {dir.path() / "photo.xyz", "the image format \"xyz\" is not supported"},
      {dir.path() / "photo", "the file name has no extension naming an image format"},
      {dir.path() / "file" / "photo.png", "Not a directory"},
      {dir.path() / "missing" / "photo.png", "No such file or directory"},
  };
  for (const auto &[path, error] : cases) {
    const auto written = write_photo(test_frame(), path);
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error(), error);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_FALSE(write_photo(RgbImage(), dir.path() / "empty.png"));
  // Counting the entries also catches stray files under other names, which the check on each path
  // would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1); // only "file"
}

TEST(SavePhoto, ChosenPathIsWrittenAndLogged) {
  TempDir dir;
  CapturedLog log;
  FakeDialog dialog;
  const fs::path chosen = dir.path() / "shot.png";
  dialog.answers = {chosen};
  save_photo(test_frame(), dialog, inline_runner());
  ASSERT_EQ(dialog.requests.size(), 1u);
  EXPECT_EQ(dialog.requests[0].title, "Save Photo");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(
      log.lines()[0].find(" INFO velunor_scan::gui: 📷 Photo saved to: " + chosen.string() + "\n"),
      std::string::npos)
      << log.lines()[0];
  // test_frame gives the same pixels on each call, so a fresh frame can stand for the one that was
  // saved.
  EXPECT_EQ(decode(chosen).pixels, test_frame().pixels);
}

TEST(SavePhoto, CancelledDialogDoesNothing) {
  TempDir dir;
  CapturedLog log;
  FakeDialog dialog;
  dialog.answers = {std::nullopt};
  save_photo(test_frame(), dialog, inline_runner());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SavePhoto, FailureIsOneErrorLineAndNoFile) {
  TempDir dir;
  CapturedLog log;
  FakeDialog dialog;
  dialog.answers = {dir.path() / "photo.gif"};
  save_photo(test_frame(), dialog, inline_runner());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(" ERROR velunor_scan::gui: Failed to save photo: the image format "
                                "\"gif\" is not supported\n"),
            std::string::npos)
      << log.lines()[0];
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(SavePhoto, TwoClicksSaveTheirOwnFramesOffTheCallingThread) {
  TempDir dir;
  FakeDialog dialog;
  dialog.answers = {dir.path() / "one.png", dir.path() / "two.png"};
  std::vector<std::function<void()>> queued;
  // Stores the jobs without running them, so the test decides when and on which thread they run.
  const BackgroundRunner later = [&](std::function<void()> job) {
    queued.push_back(std::move(job));
  };
  // The frame is a temporary that is gone after this statement, so the queued job has to own its
  // pixels. The second frame has another size, so the widths 37 and 8 show which frame went into
  // which file.
  save_photo(test_frame(), dialog, later);
  save_photo(test_frame(8, 4), dialog, later);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "one.png")); // nothing written until the job runs
  std::thread worker([&] {
    for (auto &job : queued)
      job();
  });
  worker.join();
  EXPECT_EQ(decode(dir.path() / "one.png").width, 37u);
  EXPECT_EQ(decode(dir.path() / "two.png").width, 8u);
}

// ---- Qt's save dialog, offscreen ----

namespace {

QApplication &application() {
  // QApplication keeps references to argc and argv for its whole life, so these are static like
  // the application itself. A process may have only one, which is why the tests share it.
  static int argc = 1;
  static char name[] = "photo_save_test";
  static char *argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

// The file dialog once it is shown; nullptr when it is not shown within the tests' bound.
QFileDialog *open_dialog() {
  QFileDialog *shown = nullptr;
  velunor::testing::wait_until([&] {
    // If several file dialogs were visible, the last one listed would win, so each test closes its
    // own with accept or reject.
    for (QWidget *widget : QApplication::topLevelWidgets())
      if (auto *dialog = qobject_cast<QFileDialog *>(widget); dialog && dialog->isVisible())
        shown = dialog;
    return shown != nullptr;
  });
  return shown;
}

} // namespace

TEST(QtSaveDialog, ShowsTheRequestWithoutBlockingAndReturnsTheChoice) {
  application();
  TempDir dir;
  QtSaveDialog dialog;
  // The outer optional tells whether the callback has run, the inner one whether a path was chosen
  // or the dialog was cancelled.
  std::optional<std::optional<fs::path>> result;
  dialog.ask(photo_dialog_request(), [&](std::optional<fs::path> chosen) { result = chosen; });
  EXPECT_FALSE(result); // returned before the user chose

  QFileDialog *shown = open_dialog();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->windowTitle(), "Save Photo");
  EXPECT_EQ(shown->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_FALSE(shown->isModal());
  EXPECT_EQ(shown->nameFilters(), (QStringList{"PNG Image (*.png)", "JPEG Image (*.jpg *.jpeg)"}));
  ASSERT_EQ(shown->selectedFiles().size(), 1);
  EXPECT_TRUE(shown->selectedFiles()[0].endsWith("/photo.png"))
      << shown->selectedFiles()[0].toStdString();
  EXPECT_EQ(shown->defaultSuffix(), "png");

  // A name typed without extension gets the selected filter's.
  shown->selectNameFilter("JPEG Image (*.jpg *.jpeg)");
  // Qt emits this signal when the user picks a filter, not when code selects one, so the test
  // sends it by hand.
  emit shown->filterSelected("JPEG Image (*.jpg *.jpeg)");
  EXPECT_EQ(shown->defaultSuffix(), "jpg");
  shown->setDirectory(QString::fromStdString(dir.path().string()));
  // Looks up the name field inside Qt's own widget dialog by its object name; a native platform
  // dialog would have no such child.
  auto *name = shown->findChild<QLineEdit *>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  name->setText("shot");                   // what the user types
  // accept is protected in QFileDialog but public in QDialog. The call is virtual, so
  // QFileDialog's version still runs and adds the default suffix.
  static_cast<QDialog *>(shown)->accept(); // what the Save button does
  QCoreApplication::processEvents();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, dir.path() / "shot.jpg");
}

TEST(QtSaveDialog, CancelAndStartFolder) {
  application();
  TempDir dir;
  QtSaveDialog dialog;
  SaveDialogRequest request{
      "Exportar lista de medicamentos", {{"PDF", {"pdf"}}}, "QZ1.pdf", dir.path()};
  std::optional<std::optional<fs::path>> result;
  // Asked from a worker thread: the dialog still opens on the UI thread.
  std::thread([&] {
    // The UI thread is blocked in join while this runs, so ask has to return without waiting for
    // it, or the test would hang. The join also keeps the lambda's references valid.
    dialog.ask(request, [&](std::optional<fs::path> chosen) { result = chosen; });
  }).join();
  QFileDialog *shown = open_dialog();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->windowTitle(), "Exportar lista de medicamentos");
  EXPECT_EQ(shown->nameFilters(), QStringList{"PDF (*.pdf)"});
  EXPECT_EQ(shown->directory().absolutePath().toStdString(), dir.path().string());
  EXPECT_TRUE(shown->selectedFiles()[0].endsWith("/QZ1.pdf"));
  shown->reject();
  QCoreApplication::processEvents();
  ASSERT_TRUE(result);
  // The callback did run, as checked above, and the empty inner optional is what reports the
  // cancel.
  EXPECT_EQ(*result, std::nullopt);
}
