// "Escanear papel" end to end: a fixture sheet served by a fake camera, decoded with a model that
// returns the sheet's own boxes; rows, descriptions, identifier, count, status and the annotated
// picture; the display step's rules on their own; a scan whose frame cannot be taken.

#include <gtest/gtest.h>

#include <QThreadPool>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "app/gui/background_runner.h"
#include "app/gui/grid_scan_controller.h"
#include "app/gui/gui_state.h"
#include "common/logging.h"
#include "common/prescription_db.h"
#include "model/domain/drug.h"
#include "scan/camera/camera.h"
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
using velunor::ui::MainWindow;
using velunor::ui::SheetCellRow;

namespace {

app::Rgb at(const RgbImage &image, uint32_t x, uint32_t y) {
  const uint8_t *p = image.pixel(x, y);
  return {p[0], p[1], p[2]};
}

constexpr app::Rgb kBlack{0, 0, 0};
constexpr app::Rgb kWhite{255, 255, 255};

class SheetScanScreen : public vt::ControllerFixture<app::GridScanState> {
protected:
  SheetScanScreen() : ControllerFixture("Sheet Camera") {}

  void press_scan() { emit window_->state()->start_sheet_scan(); }

  // The status changes when the task posts its display step; the task still logs after that.
  // Waiting for the task as well keeps its lines inside the test's log capture. (A sheet scan
  // reads 29 codes and checks every product code's bars: under the thread checker on a loaded
  // machine it takes 10 to 15 s.)
  bool wait_for_status(const std::string &status) {
    const bool reached = vt::wait_until([&] { return window_->grid_status() == status; });
    pool_.waitForDone();
    return reached;
  }

  bool state_cleared() {
    std::lock_guard hold(state_->mutex);
    return state_->cells.empty() && state_->sheet_id.empty() && !state_->last_frame &&
           state_->products.empty() && !state_->active;
  }
};

// A small sheet with an identifier and two medicine codes, read without a detector.
vt::SheetPicture small_sheet() {
  vt::SheetLayout layout;
  layout.width = 1280;
  layout.height = 960;
  layout.sheet_id = "QZ77";
  layout.cells = {{vt::national_ean13(654321), vt::CodeKind::Ean13},
                  {vt::national_ean13(111111), vt::CodeKind::Ean13}};
  return vt::make_sheet(layout);
}

} // namespace

TEST_F(SheetScanScreen, FixtureSheetFillsTheScreenInReadingOrder) {
  vt::TempDir temp;
  const vt::SheetPicture sheet = vt::make_sheet(vt::default_sheet(1920, 1080));
  const auto model = vt::make_box_model(temp.path(), "sheet.onnx", 1920, 1080,
                                        vt::shuffled(vt::boxes_of(sheet.codes), 5));
  auto decoder = velunor::scan::with_yolo(BarcodeDecoder{}, model);
  ASSERT_TRUE(decoder) << decoder.error().to_string();

  // Products for the first two codes of the reading order (the first column from the bottom
  // up: a Data Matrix, an EAN-13); the third, a Data Matrix, has an empty name.
  const std::vector<std::string> texts = vt::texts_of(sheet.codes);
  vt::write_sqlite_db(
      temp.path() / "prescriptions.db",
      vt::kPrescriptionsTable +
          "INSERT INTO prescriptions VALUES ('650158', 'Ibuprofeno 600', '40 comp');"
          "INSERT INTO prescriptions VALUES ('650109', 'Paracetamol 1 g', '20 comp');"
          "INSERT INTO prescriptions VALUES ('650060', '', '10 comp');");
  auto db = velunor::open_prescription_db(temp.path() / "prescriptions.db");
  ASSERT_TRUE(db) << db.error();

  open_camera_with(sheet.image);
  install(std::move(*decoder), *db);
  vt::CapturedLog log;

  press_scan();
  EXPECT_EQ(window_->grid_status(), "scanning");
  EXPECT_EQ(window_->grid_drug_count(), 0);
  ASSERT_TRUE(wait_for_status("complete"));

  const std::vector<SheetCellRow> rows = window_->grid_results();
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].number, std::to_string(i + 1));
    EXPECT_EQ(rows[i].code, texts[i]);
    EXPECT_EQ(rows[i].status, "detected");
  }
  EXPECT_EQ(rows[0].description, "1: Ibuprofeno 600");
  EXPECT_EQ(rows[1].description, "2: Paracetamol 1 g");
  EXPECT_EQ(rows[2].description, "3: Medicamento desconocido");
  EXPECT_EQ(rows[27].description, "28: Medicamento desconocido");
  EXPECT_EQ(window_->grid_sheet_id(), "QZ20250117");
  EXPECT_EQ(window_->grid_drug_count(), 28);

  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "📷 Captured photo: 1920x1080"));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "🔖 decode_header: sheet_id=\"QZ20250117\" rot=false"));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "📋 Sheet ID: QZ20250117"));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "🧠 Decoded 28 drug barcodes"));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "⏹ Sheet scanning complete"));

  // The state keeps the sheet, with a finished sheet on show.
  std::vector<BarcodeResult> cells;
  {
    std::lock_guard hold(state_->mutex);
    EXPECT_TRUE(state_->sheet_on_show());
    EXPECT_EQ(state_->products.size(), 3u); // an empty trade name is kept, shown as unknown
    cells = state_->cells;
  }

  // The picture: 1024×768, each box outlined in the colour of its index. The corners of the
  // boxes with one-digit numbers lie outside their number's black box.
  const RgbImage shown = vt::rgb_from_qimage(window_->camera_frame());
  ASSERT_EQ(shown.width, 1024u);
  ASSERT_EQ(shown.height, 768u);
  EXPECT_EQ(shown.pixels, app::annotate_sheet_picture(sheet.image, cells).pixels);
  const float sx = 1024.0f / 1920.0f, sy = 768.0f / 1080.0f;
  int corners = 0;
  for (size_t k = 0; k < 9; ++k) {
    ASSERT_TRUE(cells[k].position);
    const uint32_t x = app::to_pixel(cells[k].position->x * sx);
    const uint32_t y = app::to_pixel(cells[k].position->y * sy);
    EXPECT_EQ(at(shown, x, y), app::kSheetBoxColours[k % 5]) << k;
    ++corners;
  }
  EXPECT_EQ(corners, 9);

  // A second press starts over at once.
  press_scan();
  EXPECT_EQ(window_->grid_status(), "scanning");
  EXPECT_TRUE(window_->grid_results().empty());
  EXPECT_EQ(window_->grid_sheet_id(), "");
  ASSERT_TRUE(wait_for_status("complete"));
  EXPECT_EQ(window_->grid_drug_count(), 28);
}

TEST_F(SheetScanScreen, SheetWithoutIdentifierOrDatabase) {
  vt::SheetLayout layout;
  layout.width = 1280;
  layout.height = 960;
  layout.sheet_id = "";
  layout.cells = {{vt::national_ean13(654321), vt::CodeKind::Ean13},
                  {"", vt::CodeKind::Ean13},
                  {vt::national_ean13(111111), vt::CodeKind::Ean13}};
  const vt::SheetPicture sheet = vt::make_sheet(layout);
  open_camera_with(sheet.image);
  install(BarcodeDecoder{}, nullptr); // no detector: the readers' own order
  vt::CapturedLog log;

  press_scan();
  ASSERT_TRUE(wait_for_status("complete"));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "ℹ️  No header barcode found"));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "🔖 decode_header: sheet_id=\"\" rot=false"));
  const auto rows = window_->grid_results();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].description, "1: Medicamento desconocido");
  EXPECT_EQ(rows[1].description, "2: Medicamento desconocido");
  EXPECT_EQ(window_->grid_sheet_id(), "");
  EXPECT_EQ(window_->grid_drug_count(), 2);
}

// The screen must leave "scanning" when no frame can be taken.
TEST_F(SheetScanScreen, NoFrameReturnsTheScreenToNotStarted) {
  install(BarcodeDecoder{}, nullptr);
  window_->set_grid_sheet_id("QZ1");
  {
    vt::CapturedLog log;
    press_scan();
    EXPECT_EQ(window_->grid_status(), "scanning");
    ASSERT_TRUE(wait_for_status("not-started"));
    EXPECT_TRUE(
        log.has(vlog::kGui, " WARN",
                "⚠️ Sheet scan stopped: no frame could be captured (no camera is open)"));
    EXPECT_TRUE(log.matching("Captured photo").empty());
  }
  EXPECT_EQ(window_->grid_drug_count(), 0);
  EXPECT_TRUE(window_->grid_results().empty());
  EXPECT_EQ(window_->grid_sheet_id(), "");

  open_camera_with(RgbImage(64, 48, 200));
  camera_->fail_grab("select timeout");
  vt::CapturedLog log;
  press_scan();
  ASSERT_TRUE(wait_for_status("not-started"));
  EXPECT_TRUE(log.has(vlog::kGui, " WARN", "(Camera error: select timeout)"));
  std::lock_guard hold(state_->mutex);
  EXPECT_TRUE(state_->active);
  EXPECT_TRUE(state_->cells.empty());
}

// A camera switch drops the sheet: a scan started before it, held back until the switch is
// done, stores nothing (export and copy would act on it) and shows nothing; a scan started after
// it is shown as usual.
TEST_F(SheetScanScreen, ScanStartedBeforeACameraSwitchIsDropped) {
  open_camera_with(small_sheet().image);
  install(BarcodeDecoder{}, nullptr, held_runner());
  vt::CapturedLog log;

  press_scan();
  EXPECT_EQ(window_->grid_status(), "scanning");
  choose_camera();
  // The switch's own closure puts the screen back while the task is still held.
  ASSERT_TRUE(vt::wait_until([&] { return window_->grid_status() == "not-started"; }));
  release_jobs();
  pool_.waitForDone();
  vt::run_posted_events();

  // The task did read the sheet, after the switch.
  const std::vector<std::string> lines = log.messages(vlog::kGui);
  const auto line = [&](const std::string &text) {
    return std::find(lines.begin(), lines.end(), text) - lines.begin();
  };
  EXPECT_LT(line("Switched to camera 0"), line("🧠 Decoded 2 drug barcodes"));
  EXPECT_LT(line("🧠 Decoded 2 drug barcodes"), static_cast<ptrdiff_t>(lines.size()));
  EXPECT_TRUE(log.has(vlog::kGui, " INFO", "⏹ Sheet scanning complete"));
  EXPECT_EQ(window_->grid_status(), "not-started");
  EXPECT_TRUE(window_->grid_results().empty());
  EXPECT_EQ(window_->grid_sheet_id(), "");
  EXPECT_EQ(window_->grid_drug_count(), 0);
  EXPECT_TRUE(window_->camera_frame().isNull());
  EXPECT_TRUE(state_cleared());

  press_scan();
  ASSERT_TRUE(wait_for_status("complete"));
  EXPECT_EQ(window_->grid_drug_count(), 2);
  EXPECT_EQ(window_->grid_sheet_id(), "QZ77");
}

// The same when the scan has already posted its display step and the switch comes before the
// UI thread runs it: the step shows nothing.
TEST_F(SheetScanScreen, DisplayStepPostedBeforeACameraSwitchShowsNothing) {
  open_camera_with(small_sheet().image);
  install(BarcodeDecoder{}, nullptr, app::inline_runner());
  press_scan(); // the whole scan runs here and posts its display step
  choose_camera();
  vt::run_posted_events();
  EXPECT_EQ(window_->grid_status(), "not-started");
  EXPECT_TRUE(window_->camera_frame().isNull()); // the dropped sheet's picture never shown
  EXPECT_TRUE(state_cleared());
}

TEST(SheetRows, NumberOnlyMedicineCodesAndNameTheirProducts) {
  const std::string a = vt::national_ean13(123456), b = vt::national_ean13(222222);
  const std::vector<BarcodeResult> cells = {{"QZ777", {}, {}}, {a, {}, {}}, {"", {}, {}},
                                            {b, {}, {}},       {a, {}, {}}, {"12345", {}, {}}};
  const app::ProductNames products = {{a, "Aspirina"}, {b, ""}};
  const auto rows = app::build_sheet_rows(cells, products);
  EXPECT_EQ(rows, (std::vector<SheetCellRow>{{"1", a, "1: Aspirina", "detected"},
                                             {"2", b, "2: Medicamento desconocido", "detected"},
                                             {"3", a, "3: Aspirina", "detected"}}));
}

namespace {

// The number a label shows, read back from the picture: each digit cell sampled at its centre,
// the rows matched against the font. "?" for a digit that matches no glyph.
std::string read_label(const RgbImage &picture, const app::NumberLabel &label) {
  const uint32_t s = label.scale;
  const size_t digits = std::to_string(label.number).size();
  std::string out;
  for (size_t k = 0; k < digits; ++k) {
    std::array<uint8_t, 7> rows{};
    for (uint32_t r = 0; r < 7; ++r)
      for (uint32_t c = 0; c < 5; ++c) {
        const auto x = static_cast<uint32_t>(label.rect.left) + s + 6 * s * k + s * c + s / 2;
        const auto y = static_cast<uint32_t>(label.rect.top) + s + s * r + s / 2;
        if (at(picture, x, y) == kWhite)
          rows[r] |= static_cast<uint8_t>(0x10 >> c);
        else if (at(picture, x, y) != kBlack)
          return "?";
      }
    const auto glyph = std::find(app::kDigitGlyphs.begin(), app::kDigitGlyphs.end(), rows);
    out += glyph == app::kDigitGlyphs.end()
               ? '?'
               : static_cast<char>('0' + (glyph - app::kDigitGlyphs.begin()));
  }
  return out;
}

app::PixelRect grown(app::PixelRect rect, int64_t by) {
  return {rect.left - by, rect.top - by, rect.right + by, rect.bottom + by};
}

// The boxes a picture of `cells` must carry: each medicine code with a position, scaled to
// 1024×768, with the number of its row in the list.
struct ExpectedBox {
  app::PixelRect rect;
  std::string number;
  bool corner = false; // a reader's (0, 0, 0, 0)
};

std::vector<ExpectedBox> expected_boxes(uint32_t frame_width, uint32_t frame_height,
                                        const std::vector<BarcodeResult> &cells) {
  const auto rows = app::build_sheet_rows(cells, {});
  std::vector<ExpectedBox> out;
  size_t row = 0;
  const double sx = 1024.0 / frame_width, sy = 768.0 / frame_height;
  for (const BarcodeResult &cell : cells) {
    if (!velunor::domain::is_drug_code(cell.text))
      continue;
    const std::string number = rows.at(row++).number;
    if (!cell.position)
      continue;
    const PixelBox &b = *cell.position;
    out.push_back(
        {{static_cast<int64_t>(b.x * sx), static_cast<int64_t>(b.y * sy),
          static_cast<int64_t>((b.x + b.width) * sx), static_cast<int64_t>((b.y + b.height) * sy)},
         number,
         b == PixelBox{}});
  }
  return out;
}

// Every box shows its row's number, readable, inside or touching its own box, inside the
// picture, and covering no other number and no other box.
void expect_readable_numbers(const RgbImage &frame, const std::vector<BarcodeResult> &cells) {
  const RgbImage picture = app::annotate_sheet_picture(frame, cells);
  const auto labels = app::sheet_picture_labels(frame.width, frame.height, cells);
  const auto boxes = expected_boxes(frame.width, frame.height, cells);
  ASSERT_EQ(labels.size(), boxes.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    const app::NumberLabel &label = labels[i];
    EXPECT_EQ(std::to_string(label.number), boxes[i].number) << i;
    if (boxes[i].corner) {
      EXPECT_TRUE(label.fixed) << i;
      continue;
    }
    EXPECT_EQ(read_label(picture, label), boxes[i].number) << i;
    EXPECT_GE(label.scale, 2u) << i;
    EXPECT_TRUE(label.rect.left >= 0 && label.rect.top >= 0 && label.rect.right < 1024 &&
                label.rect.bottom < 768)
        << i;
    // Inside or touching its box (one pixel of rounding allowed).
    EXPECT_TRUE(grown(label.rect, 2).overlaps(boxes[i].rect)) << i;
    for (size_t j = 0; j < labels.size(); ++j) {
      if (j == i || boxes[j].corner)
        continue;
      EXPECT_FALSE(label.rect.overlaps(labels[j].rect)) << i << " covers number " << j;
      EXPECT_FALSE(label.rect.overlaps(grown(boxes[j].rect, -1))) << i << " covers box " << j;
    }
  }
}

struct FallbackSheetCase {
  std::string name;
  uint32_t width, height;
  friend void PrintTo(const FallbackSheetCase &c, std::ostream *os) { *os << c.name; }
};

class FallbackSheetPicture : public ::testing::TestWithParam<FallbackSheetCase> {};

} // namespace

// Without a detector the whole-picture reader gives boxes of 100 pixels and more after scaling:
// numbers sized for such boxes used to cover each other and the neighbouring codes.
TEST_P(FallbackSheetPicture, EveryNumberIsReadableAndApart) {
  const vt::SheetPicture sheet =
      vt::make_sheet(vt::default_sheet(GetParam().width, GetParam().height));
  const auto [sheet_id, cells] = app::decode_sheet_blocking(BarcodeDecoder{}, sheet.image);
  ASSERT_EQ(cells.size(), 28u);
  expect_readable_numbers(sheet.image, cells);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FallbackSheetPicture,
                         ::testing::Values(FallbackSheetCase{"Camera1920x1080", 1920, 1080},
                                           FallbackSheetCase{"Camera3264x2448", 3264, 2448}),
                         [](const auto &info) { return info.param.name; });

// A medicine code without a position has its row but no box: the boxes after it still show
// their own rows' numbers. A reader's (0, 0, 0, 0) box stays at the corner.
TEST(SheetPicture, NumbersFollowTheRowsWhenACodeHasNoPosition) {
  const vt::SheetPicture sheet = vt::make_sheet(vt::default_sheet(1920, 1080));
  std::vector<BarcodeResult> cells;
  for (const vt::PlacedCode &code : sheet.codes)
    cells.push_back({code.text, {}, code.box});
  cells[2].position.reset();
  cells[9].position.reset();
  cells.insert(cells.begin() + 5, BarcodeResult{"QZ777", {}, PixelBox{10, 10, 80, 40}});
  cells.push_back({vt::national_ean13(123456), {}, PixelBox{}});
  expect_readable_numbers(sheet.image, cells);

  const auto labels = app::sheet_picture_labels(1920, 1080, cells);
  ASSERT_EQ(labels.size(), 27u);
  EXPECT_EQ(labels[2].number, 4u); // the third box is the fourth row
  EXPECT_EQ(labels.back().number, 29u);
}

TEST(SheetPicture, BoxesTakeTheColourOfTheirIndex) {
  const std::string a = vt::national_ean13(123456), b = vt::national_ean13(222222),
                    c = vt::national_ean13(333333);
  // A 2048×1536 frame is halved: (100, 300) 80×40 becomes (50, 150) 40×20.
  const std::vector<BarcodeResult> cells = {
      {"QZ777", {}, PixelBox{400, 400, 100, 100}}, // no medicine code: no box, but index 0
      {a, {}, PixelBox{100, 300, 80, 40}},         // index 1, row 1
      {b, {}, std::nullopt},                       // row 2, no position: no box
      {c, {}, PixelBox{1000, 1000, 400, 200}},     // index 3, row 3
  };
  const RgbImage picture = app::annotate_sheet_picture(RgbImage(2048, 1536, 128), cells);
  ASSERT_EQ(picture.width, 1024u);
  ASSERT_EQ(picture.height, 768u);

  const app::Rgb grey{128, 128, 128};
  EXPECT_EQ(at(picture, 200, 200), grey); // where the non-medicine code is
  EXPECT_EQ(at(picture, 50, 150), (app::Rgb{0, 200, 255}));
  EXPECT_EQ(at(picture, 89, 150), (app::Rgb{0, 200, 255}));
  EXPECT_EQ(at(picture, 90, 170), (app::Rgb{0, 200, 255}));
  EXPECT_EQ(at(picture, 49, 150), grey);
  // Index 3 gives the fourth colour.
  EXPECT_EQ(at(picture, 700, 600), (app::Rgb{255, 100, 0}));
  EXPECT_EQ(at(picture, 500, 600), (app::Rgb{255, 100, 0}));

  const auto labels = app::sheet_picture_labels(2048, 1536, cells);
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(read_label(picture, labels[0]), "1");
  EXPECT_EQ(read_label(picture, labels[1]), "3");
  // The small box's number does not fit inside it and sits beside it; the large box's number
  // sits in its top-left corner, inside the outline.
  EXPECT_FALSE(labels[0].rect.overlaps({50, 150, 90, 170}));
  EXPECT_EQ(labels[1].rect.left, 503);
  EXPECT_EQ(labels[1].rect.top, 503);
}

TEST(SheetPicture, ReaderBoxWithoutPositionIsNumberedAtTheCorner) {
  const std::string a = vt::national_ean13(123456);
  const std::vector<BarcodeResult> cells = {{a, {}, PixelBox{}}, {a, {}, PixelBox{}}};
  const RgbImage picture = app::annotate_sheet_picture(RgbImage(1024, 768, 128), cells);
  const auto labels = app::sheet_picture_labels(1024, 768, cells);
  ASSERT_EQ(labels.size(), 2u);
  for (const auto &label : labels) {
    EXPECT_TRUE(label.fixed);
    EXPECT_EQ(label.scale, 3u);
    EXPECT_EQ(label.cx, 0u);
    EXPECT_EQ(label.cy, 0u);
  }
  EXPECT_EQ(labels[1].number, 2u);
  // The number's black box starts at the corner, pushed into the picture.
  EXPECT_EQ(at(picture, 0, 0), kBlack);
  EXPECT_EQ(at(picture, 30, 30), (app::Rgb{128, 128, 128}));
}
