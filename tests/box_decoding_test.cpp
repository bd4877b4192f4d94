// Per-box decoding: cut-out geometry, the black-and-white retry, results in box order, the
// detector lock with its poisoned mark, and saved cut-outs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/logging.h"
#include "scan/core/image_ops.h"
#include "scan/model/yolo.h"
#include "scan/read/barcode_decoder.h"
#include "scan/read/box_decoding.h"
#include "scan/read/box_geometry.h"
#include "scan/read/crop_saving.h"
#include "support/barcode_images.h"
#include "support/captured_log.h"
#include "support/paths.h"
#include "support/sheet_fixture.h"

namespace vt = velunor::testing;
namespace vlog = velunor::log;
namespace fs = std::filesystem;
using namespace velunor::scan;

namespace {

// Follows detected boxes through decoding: a detection step runs under the slot's lock, a box step
// then handles each box, and the results come back in box order or as one error. Most tests hand
// in both steps as lambdas, so locking, ordering and failures are tested without a model. Others
// call the cut-out, naming, merging and crop-decoding functions directly, on drawn pictures where
// pixels matter. The boxes built here start with an empty text and no angle, which is also how an
// unread box must come back.
BarcodeResult box_at(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return {"", std::nullopt, PixelBox{x, y, w, h}};
}

// A fresh lock slot without a model: the detection is handed in by each test.
std::unique_ptr<DetectorSlot> empty_slot() { return std::make_unique<DetectorSlot>(nullptr); }

// The boxes are captured by value, so the step can be run more than once and does not depend on
// the caller's vector staying alive.
DetectStep gives(std::vector<BarcodeResult> boxes) {
  return [boxes](const RgbImage &) -> ScanResult<std::vector<BarcodeResult>> { return boxes; };
}

std::vector<std::string> decoder_lines(const vt::CapturedLog &log) {
  return log.messages(vlog::kDecoder);
}

} // namespace

// ---- Geometry and pixels ----------------------------------------------------------------------

TEST(CutoutRect, GrowsByTenAndClipsToThePicture) {
  struct Case {
    PixelBox box;
    uint32_t w, h;
    PixelBox expected;
  };
  // The size grows by 20 even where the start is held at 0: x = 5 with width 40 gives 0 to 60, not
  // 0 to 55. Clipping comes after growing: 85 with width 15 becomes 75 with width 35, cut to 25 by
  // the edge at 100. A start beyond the picture is held at its width, which leaves width 0 while
  // the height still grows from 10 to 30.
  const std::vector<Case> cases = {
      {{5, 3, 40, 30}, 100, 100, {0, 0, 60, 50}},      // near the top-left corner
      {{85, 85, 15, 15}, 100, 100, {75, 75, 25, 25}},  // clipped at the far edges
      {{10, 11, 20, 20}, 100, 100, {0, 1, 40, 40}},    // x of exactly 10 starts at 0
      {{30, 40, 20, 10}, 100, 100, {20, 30, 40, 30}},  // inside: 10 on every side
      {{150, 20, 10, 10}, 100, 100, {100, 10, 0, 30}}, // beyond the picture: nothing to cut
      {{0, 0, 4294967295u, 5}, 50, 50, {0, 0, 50, 25}} // a huge width does not wrap around
  };
  for (const Case &c : cases)
    EXPECT_EQ(cutout_rect(c.box, c.w, c.h), c.expected) << c.box.x << "," << c.box.y;
}

TEST(BlackAndWhite, ThresholdIsChannelSum387) {
  RgbImage picture(4, 1);
  // The sums are 387, 386, 387 and 0. The first two pin the limit to one level, and the third
  // reaches it with an empty green channel, so the sum decides and not any single channel.
  const uint8_t values[4][3] = {{129, 129, 129}, {129, 129, 128}, {255, 0, 132}, {0, 0, 0}};
  for (uint32_t x = 0; x < 4; ++x)
    std::copy(values[x], values[x] + 3, picture.pixel(x, 0));
  const RgbImage bw = black_and_white(picture);
  const uint8_t expected[4] = {255, 0, 255, 0};
  for (uint32_t x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(bw.pixel(x, 0)[c], expected[x]) << x;
}

TEST(FailedCropName, UtcStampWithNanosecondsThenBoxCorner) {
  using namespace std::chrono;
  const sys_days day = year{2025} / 3 / 7;
  // The cast is needed because system_clock's own tick may be coarser than the nanoseconds added
  // here.
  const auto t = system_clock::time_point(duration_cast<system_clock::duration>(
      day.time_since_epoch() + hours{14} + minutes{5} + seconds{9} + nanoseconds{4211123}));
  // 4211123 ns is padded to nine digits, 004211123, so names from one second sort by time. The box
  // corner is written without padding.
  EXPECT_EQ(failed_crop_file_name(t, 5, 7), "failed_crop_20250307_140509_004211123_5_7.png");
  EXPECT_EQ(failed_crop_file_name(system_clock::time_point(day.time_since_epoch()), 0, 1234),
            "failed_crop_20250307_000000_000000000_0_1234.png");
}

// ---- decode_yolo and the detector lock ------------------------------------------------------

TEST(DecodeYolo, WithoutDetectorFailsSilently) {
  vt::CapturedLog log;
  const auto result = BarcodeDecoder{}.decode_yolo(vt::blank_canvas(64, 64));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Decode error: YOLO detector not initialized. Use .with_yolo(path) first.");
  // The missing detector is reported through the returned error alone, so not even the line that
  // counts detections may appear.
  EXPECT_TRUE(log.lines().empty());
}

TEST(DecodeYolo, EveryBoxGivesOneResultInBoxOrder) {
  // Five boxes, two of them on codes: five results in detection order, the unread ones with an
  // empty text and their own box.
  const std::string ean = vt::national_ean13(222333);
  const std::string gs1 = vt::national_gs1(222333, "A1", "Z9");
  RgbImage picture = vt::blank_canvas(1000, 400);
  // With no quiet zone drawn, the box fits the bars exactly. The white margin the reader needs
  // comes from the canvas, through the ten pixels that the cut-out adds on each side.
  const auto ean_code = vt::render_ean13(ean, {.module = 2, .quiet = 0, .height = 40});
  const auto dm_code = vt::render_gs1_datamatrix(gs1, {.module = 4, .quiet = 0});
  vt::place(picture, ean_code, 100, 100);
  vt::place(picture, dm_code, 600, 150);
  const std::vector<BarcodeResult> boxes = {
      box_at(400, 20, 60, 60), box_at(100, 100, ean_code.width, ean_code.height),
      box_at(800, 300, 50, 50), box_at(600, 150, dm_code.width, dm_code.height),
      box_at(20, 330, 40, 40)};

  vt::CapturedLog log;
  BarcodeDecoder decoder;
  auto slot = empty_slot();
  // The step borrows the decoder and the picture by reference, which holds because the call
  // returns only after its boxes are done.
  const auto result = decode_boxes_locked(*slot, picture, gives(boxes), [&](BarcodeResult box) {
    return decoder.decode_crop(picture, std::move(box));
  });
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 5u);
  const std::vector<std::string> texts = {"", ean, "", gs1, ""};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*result)[i].text, texts[i]) << i;
    EXPECT_EQ((*result)[i].position, boxes[i].position) << i;
    EXPECT_FALSE((*result)[i].angle.has_value());
  }
  const auto lines = decoder_lines(log);
  ASSERT_FALSE(lines.empty());
  // Only the first line has a fixed place, since it is written before the boxes are handed out.
  // The lines for the boxes are searched for anywhere in the log, because workers may finish in
  // any order.
  EXPECT_EQ(lines[0], "🔍 decode_yolo: 5 YOLO detections to decode");
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "✅ crop x=100 y=100: decoded \"" + ean + "\""));
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "✅ crop x=600 y=150: decoded \""));
  EXPECT_EQ(log.matching("no barcode decoded").size(), 3u);
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "❌ crop x=800 y=300: no barcode decoded"));
}

TEST(DecodeYolo, ResultsFollowBoxOrderWhateverOrderWorkersFinish) {
  // The x of each box doubles as its index: box 0 sleeps 24 ms and box 11 only 2 ms, so workers
  // running side by side tend to finish against the box order.
  std::vector<BarcodeResult> boxes;
  for (uint32_t i = 0; i < 12; ++i)
    boxes.push_back(box_at(i, 0, 1, 1));
  auto slot = empty_slot();
  const auto result =
      decode_boxes_locked(*slot, RgbImage(16, 16), gives(boxes), [](BarcodeResult box) {
        // The first boxes take longest.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (12 - box.position->x)));
        // The text comes from the box itself, so a result stored at the wrong index shows at once.
        box.text = std::to_string(box.position->x);
        return box;
      });
  ASSERT_TRUE(result);
  for (uint32_t i = 0; i < 12; ++i)
    EXPECT_EQ((*result)[i].text, std::to_string(i));
}

TEST(DecodeYolo, NoBoxIsNoBarcodes) {
  vt::CapturedLog log;
  auto slot = empty_slot();
  const auto result =
      decode_boxes_locked(*slot, RgbImage(8, 8), gives({}), [](BarcodeResult box) { return box; });
  // The detection itself succeeded with an empty list. It is the decoding call that turns this
  // into an error, after it has logged the count of 0.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "No barcodes found in image");
  EXPECT_EQ(decoder_lines(log),
            (std::vector<std::string>{"🔍 decode_yolo: 0 YOLO detections to decode"}));
}

TEST(DecodeYolo, DetectionErrorPassesUnchangedAndDoesNotPoison) {
  auto slot = empty_slot();
  // This step returns its error where the poisoning test throws. A returned error is an ordinary
  // outcome and must leave the slot usable.
  const DetectStep failing = [](const RgbImage &) -> ScanResult<std::vector<BarcodeResult>> {
    return velunor::unexpected(ScanError::decode("Inference failed: out of memory"));
  };
  const auto first =
      decode_boxes_locked(*slot, RgbImage(8, 8), failing, [](BarcodeResult box) { return box; });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ScanError::decode("Inference failed: out of memory"));
  EXPECT_FALSE(slot->poisoned);
  // Running the same slot again shows that the lock was released as well as left unmarked.
  const auto second = decode_boxes_locked(*slot, RgbImage(8, 8), gives({box_at(0, 0, 1, 1)}),
                                          [](BarcodeResult box) { return box; });
  EXPECT_TRUE(second);
}

TEST(DecodeYolo, FailureWhileLockedPoisonsForGoodWithoutEndingTheProcess) {
  const std::string poisoned =
      "Decode error: Failed to lock YOLO detector: poisoned lock: another task failed inside";
  const BoxStep keep = [](BarcodeResult box) { return box; };

  // A failure inside the detection.
  auto slot = empty_slot();
  // The exception must be caught inside the call and come back as a decode error that carries its
  // message.
  const DetectStep throwing = [](const RgbImage &) -> ScanResult<std::vector<BarcodeResult>> {
    throw std::runtime_error("session crashed");
  };
  const auto first = decode_boxes_locked(*slot, RgbImage(8, 8), throwing, keep);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ScanError::Kind::Decode);
  EXPECT_NE(first.error().detail().find("session crashed"), std::string::npos);
  std::atomic<int> detections{0};
  // The counter tells a refusal before detection from a failure after it: it must still be 0 after
  // both later calls.
  const DetectStep counting = [&](const RgbImage &) -> ScanResult<std::vector<BarcodeResult>> {
    ++detections;
    return std::vector<BarcodeResult>{box_at(0, 0, 1, 1)};
  };
  // Two rounds, because being refused once must not clear the mark.
  for (int i = 0; i < 2; ++i) {
    const auto later = decode_boxes_locked(*slot, RgbImage(8, 8), counting, keep);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().to_string(), poisoned);
  }
  EXPECT_EQ(detections.load(), 0);

  // A failure inside one worker's box.
  auto other = empty_slot();
  // Only box 5 differs, so one box step throws while the other seven could succeed. The whole call
  // must still fail, with no partial list.
  std::vector<BarcodeResult> boxes(8, box_at(1, 1, 2, 2));
  boxes[5] = box_at(5, 5, 2, 2);
  const auto failed =
      decode_boxes_locked(*other, RgbImage(8, 8), gives(boxes), [](BarcodeResult box) {
        if (box.position->x == 5)
          throw std::runtime_error("worker failed");
        return box;
      });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail().find("worker failed"), std::string::npos);
  // Neither step can fail this time, so the error can come only from the mark that the earlier
  // call left on the slot.
  const auto after = decode_boxes_locked(*other, RgbImage(8, 8), gives(boxes), keep);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().to_string(), poisoned);
}

TEST(DecodeYolo, LockIsHeldUntilTheLastBoxIsDecoded) {
  auto slot = empty_slot();
  std::atomic<int> boxes_done{0};
  // Tells the main thread that the first call is already in its box step and therefore holds the
  // lock.
  std::promise<void> first_in_boxes;
  auto entered = first_in_boxes.get_future();
  std::atomic<bool> signalled{false};

  std::thread first([&] {
    const auto result = decode_boxes_locked(
        *slot, RgbImage(8, 8), gives(std::vector<BarcodeResult>(4, box_at(0, 0, 1, 1))),
        [&](BarcodeResult box) {
          // Several workers can arrive here together, and a second set_value on one promise
          // throws. The exchange lets only the first one through.
          if (!signalled.exchange(true))
            first_in_boxes.set_value();
          // Sleeping before the count goes up keeps boxes unfinished long enough for a lock
          // released too early to be noticed.
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          ++boxes_done;
          return box;
        });
    EXPECT_TRUE(result);
  });
  // Without this wait the second call could take the lock first and see 0 boxes done, although
  // nothing was wrong.
  entered.wait();
  // -1 stands apart from every real count, so a detection that never ran cannot pass for an early
  // one.
  int seen_by_second = -1;
  const auto second = decode_boxes_locked(
      *slot, RgbImage(8, 8),
      [&](const RgbImage &) -> ScanResult<std::vector<BarcodeResult>> {
        // Read inside the second detection, which needs the lock: 4 means that the first call kept
        // it through its last box, and a smaller number that it let go too soon.
        seen_by_second = boxes_done.load();
        return std::vector<BarcodeResult>{box_at(0, 0, 1, 1)};
      },
      [](BarcodeResult box) { return box; });
  // The thread uses locals of this test by reference, so it must be joined before any way out.
  // That is why no ASSERT stands between its start and this line.
  first.join();
  EXPECT_TRUE(second);
  EXPECT_EQ(seen_by_second, 4);
}

// ---- One result per code and place ------------------------------------------------------------

struct MergeBoxesCase {
  const char *name;
  std::vector<BarcodeResult> read; // what the boxes read, in box order
  std::vector<BarcodeResult> kept;
};

// GoogleTest finds this overload through the argument's type and uses it in place of a dump of the
// struct's bytes.
void PrintTo(const MergeBoxesCase &c, std::ostream *os) { *os << c.name; }

class OnePerCodeAndPlace : public ::testing::TestWithParam<MergeBoxesCase> {};

// Boxes are merged only when they carry the same non-empty text and largely cover the same place.
// The comparison is on the whole list, so order, positions and texts all count.
TEST_P(OnePerCodeAndPlace, KeepsTheSmallestBoxWhereTheFirstWas) {
  EXPECT_EQ(one_per_code_and_place(GetParam().read), GetParam().kept);
}

BarcodeResult read_in(std::string text, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return {std::move(text), std::nullopt, PixelBox{x, y, w, h}};
}

const std::string kCode = "8470007822998", kOther = "8470009417598";

// In the case of three boxes the areas are 47600, 23000 and 18000, and the last one stays although
// it was read last. Loose copies that share 30 of their 230 columns are still two codes, and boxes
// that only touch at x = 300 share nothing. Different texts at one place both stay, since neither
// can be taken for a repeat of the other.
INSTANTIATE_TEST_SUITE_P(
    Cases, OnePerCodeAndPlace,
    ::testing::Values(
        MergeBoxesCase{"a_code_in_a_close_box_and_in_a_loose_one",
                       {read_in(kCode, 100, 100, 200, 90), read_in(kCode, 60, 60, 280, 170),
                        read_in(kOther, 500, 100, 200, 90)},
                       {read_in(kCode, 100, 100, 200, 90), read_in(kOther, 500, 100, 200, 90)}},
        MergeBoxesCase{"the_loose_box_first",
                       {read_in(kOther, 500, 100, 200, 90), read_in(kCode, 60, 60, 280, 170),
                        read_in(kCode, 100, 100, 200, 90)},
                       {read_in(kOther, 500, 100, 200, 90), read_in(kCode, 100, 100, 200, 90)}},
        MergeBoxesCase{"three_boxes_on_one_code",
                       {read_in(kCode, 60, 60, 280, 170), read_in(kCode, 90, 95, 230, 100),
                        read_in(kCode, 100, 100, 200, 90)},
                       {read_in(kCode, 100, 100, 200, 90)}},
        MergeBoxesCase{"copies_side_by_side_with_touching_boxes",
                       {read_in(kCode, 100, 100, 200, 90), read_in(kCode, 300, 100, 200, 90)},
                       {read_in(kCode, 100, 100, 200, 90), read_in(kCode, 300, 100, 200, 90)}},
        MergeBoxesCase{"copies_whose_loose_boxes_overlap_a_little",
                       {read_in(kCode, 100, 100, 230, 90), read_in(kCode, 300, 100, 230, 90)},
                       {read_in(kCode, 100, 100, 230, 90), read_in(kCode, 300, 100, 230, 90)}},
        MergeBoxesCase{"two_codes_at_one_place_both_stay",
                       {read_in(kCode, 100, 100, 200, 90), read_in(kOther, 110, 100, 200, 90)},
                       {read_in(kCode, 100, 100, 200, 90), read_in(kOther, 110, 100, 200, 90)}},
        MergeBoxesCase{"unread_boxes_all_stay",
                       {read_in("", 100, 100, 200, 90), read_in("", 110, 100, 200, 90)},
                       {read_in("", 100, 100, 200, 90), read_in("", 110, 100, 200, 90)}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- decode_crop -----------------------------------------------------------------------------

TEST(DecodeCrop, BoxWithoutPositionComesBackUntouched) {
  vt::CapturedLog log;
  const BarcodeResult box{"", std::nullopt, std::nullopt};
  // Without a position there is nothing to cut out, so the box comes back before any read is tried
  // or logged.
  EXPECT_EQ(BarcodeDecoder{}.decode_crop(vt::blank_canvas(50, 50), box), box);
  EXPECT_TRUE(log.lines().empty());
}

TEST(DecodeCrop, FaintCodeIsReadOnlyInBlackAndWhite) {
  // Dark cells (140, 120, 126) sum to 386 and turn black, the paper (120, 140, 127) sums to 387
  // and turns white; in grey the two differ by about ten levels, too little for the readers.
  const std::string gs1 = vt::national_gs1(333444, "F1", "F2");
  const RgbImage code = vt::render_gs1_datamatrix(gs1, {.module = 5, .quiet = 4});
  RgbImage faint(code.width, code.height);
  for (size_t i = 0; i < code.pixels.size(); i += 3) {
    // The drawn code is pure black and white, so its first channel is enough to tell a cell from
    // paper.
    const bool dark = code.pixels[i] < 128;
    faint.pixels[i] = dark ? 140 : 120;
    faint.pixels[i + 1] = dark ? 120 : 140;
    faint.pixels[i + 2] = dark ? 126 : 127;
  }
  BarcodeDecoder decoder;
  // Guards the premise: if a plain read managed this picture, the test would pass without the
  // black-and-white retry ever being needed.
  ASSERT_FALSE(decoder.decode_image(faint)) << "the faint code must defeat the plain reads";

  RgbImage picture = vt::blank_canvas(400, 300, 0);
  // The surroundings get the same colour as the code's paper, so that the pasted piece leaves no
  // edge of its own and turns white together with it.
  for (size_t i = 0; i < picture.pixels.size(); i += 3) {
    picture.pixels[i] = 120;
    picture.pixels[i + 1] = 140;
    picture.pixels[i + 2] = 127;
  }
  vt::place(picture, faint, 100, 60);
  vt::CapturedLog log;
  // The box starts ten pixels inside the pasted picture and is 20 smaller each way. Growing by ten
  // therefore gives back exactly the pasted area, from (100, 60), with its quiet zone.
  const auto result =
      decoder.decode_crop(picture, box_at(110, 70, code.width - 20, code.height - 20));
  EXPECT_EQ(result.text, gs1);
  // The word "(binarized)" in the line shows which of the two attempts gave the text.
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "✅ crop x=110 y=70: decoded (binarized) \""));
}

TEST(DecodeCrop, UnreadBoxIsSavedInTrueColoursInANewNestedFolder) {
  vt::TempDir temp;
  // Two levels are missing, so creating only the last folder would not be enough.
  const fs::path folder = temp.path() / "missing" / "nested";
  RgbImage picture(300, 200);
  for (uint32_t y = 0; y < 200; ++y)
    for (uint32_t x = 0; x < 300; ++x) {
      uint8_t *p = picture.pixel(x, y);
      p[0] = 200;                          // red paper...
      p[1] = static_cast<uint8_t>(x % 50); // ...with a little green that varies
      p[2] = 40;
    }
  vt::CapturedLog log;
  const auto decoder = with_save_failed(BarcodeDecoder{}, folder);
  const BarcodeResult box = box_at(50, 40, 60, 30);
  // Saving is a side effect: the box comes back unread and otherwise unchanged.
  EXPECT_EQ(decoder.decode_crop(picture, box), box);

  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(folder))
    files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The time cannot be foreseen, so only its digit counts are matched. The corner is the box's
  // own, 50 and 40, not that of the grown cut-out, 40 and 30.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(failed_crop_\d{8}_\d{6}_\d{9}_50_40\.png)")))
      << name;
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "❌ crop x=50 y=40: no barcode decoded"));
  EXPECT_TRUE(log.has(vlog::kDecoder, " INFO", "Saved failed crop to " + files[0].string()));

  // The file holds the colour cut-out: 80 × 50 pixels from (40, 30), red stays red.
  const cv::Mat bgr = cv::imread(files[0].string(), cv::IMREAD_UNCHANGED);
  // IMREAD_UNCHANGED keeps the stored channel count, so a grey or black-and-white file would fail
  // here instead of being widened to three channels.
  ASSERT_EQ(bgr.type(), CV_8UC3);
  ASSERT_EQ(bgr.cols, 80);
  ASSERT_EQ(bgr.rows, 50);
  // Sampling is enough: the green value changes with each column, so a sideways shift of the
  // cut-out shows at any sampled point.
  for (int y = 0; y < 50; y += 7)
    for (int x = 0; x < 80; x += 5) {
      const auto px = bgr.at<cv::Vec3b>(y, x);
      const uint8_t *want = picture.pixel(40 + x, 30 + y);
      // OpenCV keeps pixels as blue, green, red, so index 2 is compared with the picture's index
      // 0. With red 200 and blue 40, swapped channels cannot pass.
      EXPECT_EQ(px[2], want[0]);
      EXPECT_EQ(px[1], want[1]);
      EXPECT_EQ(px[0], want[2]);
    }
}

TEST(DecodeCrop, FolderThatCannotBeMadeIsLoggedForEveryBox) {
  vt::TempDir temp;
  // A plain file stands where a parent folder is needed, so creation fails whatever rights the
  // user running the test has.
  const fs::path blocker = temp.path() / "not_a_folder";
  std::ofstream(blocker) << "x";
  vt::CapturedLog log;
  const auto decoder = with_save_failed(BarcodeDecoder{}, blocker / "crops");
  const RgbImage paper = vt::blank_canvas(200, 200);
  auto slot = empty_slot();
  const std::vector<BarcodeResult> boxes = {box_at(10, 10, 40, 40), box_at(100, 100, 40, 40)};
  // Blank paper leaves both boxes unread, so each of them reaches the saving step.
  const auto result = decode_boxes_locked(*slot, paper, gives(boxes), [&](BarcodeResult box) {
    return decoder.decode_crop(paper, std::move(box));
  });
  ASSERT_TRUE(result);
  // A failure to save must not turn into a scan error or alter the results.
  EXPECT_EQ(*result, boxes);
  // One line for each of the two boxes: the first failure neither silences nor stops the later
  // attempt.
  EXPECT_EQ(
      log.matching("ERROR velunor_scan::decoder: Failed to create save_failed directory: ").size(),
      2u);
  EXPECT_FALSE(fs::exists(blocker / "crops"));
}
