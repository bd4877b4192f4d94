// "Escanear papel" end to end: a fixture sheet served by a fake camera, decoded with a model that
// returns the sheet's own boxes; rows, descriptions, identifier, count, status and the annotated
// picture; the display step's rules on their own; a scan whose frame cannot be taken.

#include <gtest/gtest.h>

#include <QThreadPool>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/background_runner.h"
#include "app/grid_scan_controller.h"
#include "app/gui_state.h"
#include "common/logging.h"
#include "common/prescription_db.h"
#include "model/domain/drug.h"
#include "scan/camera.h"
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

std::string national_code_of(const std::string &text) {
  return velunor::drug::extract_national_code(text).value_or("");
}

class SheetScanScreen : public vt::ControllerFixture<app::GridScanState> {
protected:
  SheetScanScreen() : ControllerFixture("Sheet Camera") {}

  void install(BarcodeDecoder decoder, std::shared_ptr<const velunor::PrescriptionDb> db) {
    app::install_sheet_scan_handler(*window_,
                                    {{},
                                     shared_camera_,
                                     std::make_shared<const BarcodeDecoder>(std::move(decoder)),
                                     state_,
                                     std::move(db),
                                     app::thread_pool_runner(&pool_)});
  }

  void press_scan() { emit window_->state()->start_sheet_scan(); }

  bool wait_for_status(const std::string &status) {
    return vt::wait_until([&] { return window_->grid_status() == status; });
  }

};

} // namespace

TEST_F(SheetScanScreen, FixtureSheetFillsTheScreenInReadingOrder) {
  vt::TempDir temp;
  const vt::SheetPicture sheet = vt::make_sheet(vt::default_sheet(1920, 1080));
  const auto model = vt::make_box_model(temp.path(), "sheet.onnx", 1920, 1080,
                                        vt::shuffled(vt::boxes_of(sheet.codes), 5));
  auto decoder = velunor::scan::with_yolo(BarcodeDecoder{}, model);
  ASSERT_TRUE(decoder) << decoder.error().to_string();

  // Products for the first two codes of the reading order; the third has an empty name.
  const std::vector<std::string> texts = vt::texts_of(sheet.codes);
  vt::write_sqlite_db(
      temp.path() / "prescriptions.db",
      vt::kPrescriptionsTable +
          fmt::format("INSERT INTO prescriptions VALUES ('{}', 'Ibuprofeno 600', '40 comp');"
                      "INSERT INTO prescriptions VALUES ('{}', 'Paracetamol 1 g', '20 comp');"
                      "INSERT INTO prescriptions VALUES ('{}', '', '10 comp');",
                      national_code_of(texts[0]), national_code_of(texts[1]),
                      national_code_of(texts[2])));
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
  vt::SheetSpec spec;
  spec.width = 1280;
  spec.height = 960;
  spec.sheet_id = "";
  spec.cells = {{vt::national_ean13(654321), vt::CodeKind::Ean13},
                {"", vt::CodeKind::Ean13},
                {vt::national_ean13(111111), vt::CodeKind::Ean13}};
  const vt::SheetPicture sheet = vt::make_sheet(spec);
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

TEST(SheetPicture, BoxesTakeTheColourOfTheirIndexAndCountOnlyDrawnBoxes) {
  const std::string a = vt::national_ean13(123456), b = vt::national_ean13(222222),
                    c = vt::national_ean13(333333);
  // A 2048×1536 frame is halved: (100, 300) 80×40 becomes (50, 150) 40×20, number at (70, 160)
  // with cells of 5 pixels.
  const std::vector<BarcodeResult> cells = {
      {"QZ777", {}, PixelBox{400, 400, 100, 100}}, // no medicine code: no box, but index 0
      {a, {}, PixelBox{100, 300, 80, 40}},         // index 1, box 1
      {b, {}, std::nullopt},                       // no position: no box
      {c, {}, PixelBox{1000, 1000, 400, 200}},     // index 3, box 2
  };
  const RgbImage picture = app::annotate_sheet_picture(RgbImage(2048, 1536, 128), cells);
  ASSERT_EQ(picture.width, 1024u);
  ASSERT_EQ(picture.height, 768u);

  const app::Rgb grey{128, 128, 128};
  EXPECT_EQ(at(picture, 200, 200), grey); // where the non-medicine code is
  EXPECT_EQ(at(picture, 50, 150), (app::Rgb{0, 200, 255}));
  EXPECT_EQ(at(picture, 52, 170), (app::Rgb{0, 200, 255}));
  EXPECT_EQ(at(picture, 89, 150), (app::Rgb{0, 200, 255}));
  EXPECT_EQ(at(picture, 49, 150), grey);
  // The number 1 in cells of 5: text from (58, 143); its top row lights only the middle column.
  EXPECT_EQ(at(picture, 53, 138), kBlack);
  EXPECT_EQ(at(picture, 88, 183), kBlack);
  EXPECT_EQ(at(picture, 58, 143), kBlack);
  EXPECT_EQ(at(picture, 68, 143), kWhite);
  EXPECT_EQ(at(picture, 72, 147), kWhite);
  EXPECT_EQ(at(picture, 73, 143), kBlack);

  // Index 3 gives the fourth colour; its box is 200 wide, so the digit cells are capped at 16.
  EXPECT_EQ(at(picture, 500, 500), (app::Rgb{255, 100, 0}));
  // The number 2 centred at (600, 550): text from (560, 494); bottom row all lit, third row only
  // the right column.
  for (uint32_t x = 560; x < 640; x += 5)
    EXPECT_EQ(at(picture, x, 494 + 6 * 16 + 8), kWhite) << x;
  EXPECT_EQ(at(picture, 630, 494 + 2 * 16 + 8), kWhite);
  EXPECT_EQ(at(picture, 565, 494 + 2 * 16 + 8), kBlack);
}

TEST(SheetPicture, DigitScaleFollowsTheBoxWidth) {
  const std::string a = vt::national_ean13(123456);
  // The number box on the centre row is 7s + 1 pixels wide, all black or white: boxes 20 wide get
  // cells of 3, 100 wide cells of 12, 200 wide cells of 16 (the largest).
  const auto number_width = [&](uint32_t width) {
    const RgbImage picture = app::annotate_sheet_picture(RgbImage(1024, 768, 128),
                                                         {{a, {}, PixelBox{300, 300, width, 60}}});
    uint32_t count = 0;
    for (uint32_t x = 0; x < picture.width; ++x)
      if (at(picture, x, 330) == kBlack || at(picture, x, 330) == kWhite)
        ++count;
    return count;
  };
  EXPECT_EQ(number_width(20), 7u * 3 + 1);
  EXPECT_EQ(number_width(100), 7u * 12 + 1);
  EXPECT_EQ(number_width(200), 7u * 16 + 1);
}
