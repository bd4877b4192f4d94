// The built program on the sheet road: `velunor-scan --grid sheet.png` with a localisation model
// in the home folder, without one, and with a folder for unread cut-outs.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/model_fixture.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/sheet_fixture.h"
#include "support/sheet_model.h"
#include "support/sqlite_fixture.h"

namespace vt = velunor::testing;
namespace fs = std::filesystem;
using velunor::scan::PixelBox;
using velunor::scan::RgbImage;

namespace {

// The Mat wraps the image's own bytes without copying, as tightly packed rows of three bytes per
// pixel, so the image must outlive it; the const_cast serves a constructor that takes a non-const
// pointer, and cvtColor just reads from it. The conversion is needed because imwrite takes its
// channels as BGR. A failed ASSERT_TRUE ends this helper but not the test that called it.
void write_png(const fs::path &path, const RgbImage &image) {
  const cv::Mat rgb(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                    const_cast<uint8_t *>(image.pixels.data()));
  cv::Mat bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  ASSERT_TRUE(cv::imwrite(path.string(), bgr));
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The numbered result lines, in order.
std::vector<std::string> result_lines(const std::string &out) {
  std::vector<std::string> lines;
  const std::regex line(R"(INFO velunor_scan::cli:   (\d+\. [^\n]*)\n)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    lines.push_back((*it)[1]);
  return lines;
}

// A home folder per test: the tests put the model, database and pictures below it, and scan points
// HOME at it, so a developer's real .velunor folder plays no part in the results.
struct Home {
  vt::TempDir dir;
  fs::path models() const { return dir.path() / ".velunor" / "models"; }
  // The model returns `boxes` in this order for a picture of the given size.
  void with_model(uint32_t width, uint32_t height, const std::vector<PixelBox> &boxes) const {
    // copy_file throws when its target exists, so call this at most once per Home. The width and
    // height must be those of the picture scanned later, because the model is built for that size.
    fs::create_directories(models());
    fs::copy_file(vt::cached_box_model("barcode_detector.onnx", width, height, boxes),
                  models() / "barcode_detector.onnx");
  }
  // The arguments are taken by value so that the program's path can be put in front without
  // changing the caller's list. Plain, uncoloured output matters because the tests search it for
  // exact text.
  vt::ProgramRun scan(std::vector<std::string> args) const {
    args.insert(args.begin(), vt::cli_path().string());
    return vt::run_program(args, {{"HOME", dir.path().string()},
                                  {"NO_COLOR", "1"},
                                  {"SPDLOG_LEVEL", std::nullopt},
                                  {"QT_QPA_PLATFORM", "offscreen"},
                                  // Never reach the network: the model hub is a closed port.
                                  {"VELUNOR_MODEL_HUB", "https://127.0.0.1:9"}});
  }
};

// A whole result line as the log writes it, for outside text to carry after a line break.
const std::string kForgedLine =
    "2000-01-01T00:00:00.000000Z  INFO velunor_scan::cli:   1. 8470001234568 - Forged";

// Whether some line of `out` begins with `start`.
bool some_line_starts_with(const std::string &out, const std::string &start) {
  // The first line has no newline before it, so it needs its own check; each later line is found
  // by the newline in front of it.
  return out.starts_with(start) || contains(out, "\n" + start);
}

// Builds the lines in the order of sheet.codes, numbered from 1, with the trade name on the code
// that matches `named` and no name on the others. A line reads "1. CODE - Sheet Test 5 mg (at XxY,
// W×H)"; the size uses the sign × while the position uses a plain x.
std::vector<std::string> expected_lines(const vt::SheetPicture &sheet, uint32_t named) {
  std::vector<std::string> lines;
  int number = 0;
  for (const auto &code : sheet.codes) {
    const std::string name = code.text == vt::national_ean13(named) ? " - Sheet Test 5 mg" : "";
    lines.push_back(fmt::format("{}. {}{} (at {}x{}, {}×{})", ++number, code.text, name, code.box.x,
                                code.box.y, code.box.width, code.box.height));
  }
  return lines;
}

} // namespace

// The parameter is true for a sheet turned upside down.
class CliSheet : public ::testing::TestWithParam<bool> {};

TEST_P(CliSheet, GivesIdentifierOrientationAndAll28InReadingOrder) {
  const bool upside_down = GetParam();
  Home home;
  const auto sheet = vt::make_sheet(vt::default_sheet(1920, 1080, upside_down));
  // The boxes reach the program shuffled, so the order checked below has to come from its own
  // sorting and not from the model.
  home.with_model(1920, 1080, vt::shuffled(vt::boxes_of(sheet.codes), 5));
  // One product of the sheet is known to the database: its line carries the trade name.
  const uint32_t named = 650011; // the national code of the top-left cell
  fs::create_directories(home.dir.path() / ".velunor");
  vt::write_sqlite_db(home.dir.path() / ".velunor" / "prescriptions.db",
                      vt::kPrescriptionsTable +
                          "INSERT INTO prescriptions VALUES ('650011', 'Sheet Test 5 mg', 'x');");
  write_png(home.dir.path() / "sheet.png", sheet.image);

  // The two runs also cover both spellings of the sheet option: -y for the upside-down sheet,
  // --grid for the upright one.
  const auto run =
      home.scan({upside_down ? "-y" : "--grid", (home.dir.path() / "sheet.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      contains(run.out, "INFO velunor_scan::cli: 🧠 Using YOLO sheet scan (decode_sheet)"));
  // Turning the sheet by 180 degrees moves its left edge to the right, so the strip holding the ID
  // changes sides while the ID text stays the same.
  EXPECT_TRUE(contains(run.out, fmt::format("INFO velunor_scan::decoder: 📋 Sheet ID found in {} "
                                            "strip: QZ20250117\n",
                                            upside_down ? "RIGHT" : "LEFT")))
      << run.out;
  EXPECT_TRUE(contains(run.out, fmt::format("🧠 decode_sheet: YOLO detected 28 barcodes "
                                            "(rotated_180={})",
                                            upside_down)))
      << run.out;
  EXPECT_TRUE(contains(run.out, "\n✅ Detected 28 valid barcode(s):\n")) << run.out;
  // Comparing whole lists checks count, order, names and boxes together: a missing code, a swapped
  // pair or a name on a second line fails here.
  EXPECT_EQ(result_lines(run.out), expected_lines(sheet, named));
  EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Orientations, CliSheet, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "UpsideDown" : "Upright"; });

TEST(CliSheetProgram, WithoutModelTheCodesComeInReaderOrder) {
  Home home;
  const auto sheet = vt::make_sheet(vt::default_sheet(1920, 1080));
  write_png(home.dir.path() / "sheet.png", sheet.image);
  // No models folder was made in this home, so the program has to warn twice, once on loading and
  // once on falling back, and still end with status 0.
  const auto run = home.scan({"--grid", (home.dir.path() / "sheet.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, " WARN velunor_scan::cli: ⚠️ Failed to load YOLO model: "))
      << run.out;
  EXPECT_TRUE(contains(run.out,
                       " WARN velunor_scan::decoder: ⚠️ decode_sheet: YOLO unavailable (Decode "
                       "error: YOLO detector not initialized. Use .with_yolo(path) first.), "
                       "falling back to decode_with_positions\n"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "sort_results")) << run.out;
  EXPECT_TRUE(contains(run.out, "\n✅ Detected 28 valid barcode(s):\n")) << run.out;
  // Reader order: regions from the top of the picture down, so the top row comes first.
  const auto lines = result_lines(run.out);
  // An assertion that stops the test, because the loop below indexes into lines.
  ASSERT_EQ(lines.size(), 28u);
  std::vector<std::string> top_row;
  for (const auto &code : sheet.codes)
    if (code.row == 0)
      top_row.push_back(code.text);
  // The first lines must hold codes of the top row, in whatever order within that row. The ". "
  // before and " (at " after make the whole code match; they also require that no trade name
  // stands between, as this home has no database.
  for (size_t i = 0; i < top_row.size(); ++i) {
    const bool in_top_row = std::any_of(top_row.begin(), top_row.end(), [&](const auto &text) {
      return lines[i].find(". " + text + " (at ") != std::string::npos;
    });
    EXPECT_TRUE(in_top_row) << lines[i];
  }
}

TEST(CliSheetProgram, BoxOnBlankPaperIsSavedIntoANewNestedFolder) {
  Home home;
  RgbImage paper(800, 600);
  // Three different channel values let the colour check at the end notice red and blue changing
  // places.
  for (size_t i = 0; i < paper.pixels.size(); i += 3) {
    paper.pixels[i] = 250;
    paper.pixels[i + 1] = 240;
    paper.pixels[i + 2] = 90; // yellowish paper
  }
  // The model reports a barcode where there is just paper, so the crop cannot be decoded and has
  // to be saved.
  home.with_model(800, 600, {PixelBox{300, 200, 120, 90}});
  write_png(home.dir.path() / "blank.png", paper);
  const fs::path folder = home.dir.path() / "crops" / "missing" / "nested";

  const auto run = home.scan(
      {"--grid", "--save-failed", folder.string(), (home.dir.path() / "blank.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "❌ crop x=300 y=200: no barcode decoded")) << run.out;
  EXPECT_TRUE(contains(run.out, " WARN velunor_scan::cli: ❌ No valid barcodes detected\n"))
      << run.out;

  std::vector<fs::path> files;
  // directory_iterator throws on a folder that does not exist; with this check a missing folder
  // shows up as a count of 0 together with the program's output.
  if (fs::is_directory(folder))
    for (const auto &entry : fs::directory_iterator(folder))
      files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u) << run.out;
  // The name ends in the box's own corner, 300 and 200, even though the saved cut-out is larger
  // than the box.
  EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                               std::regex(R"(failed_crop_\d{8}_\d{6}_\d{9}_300_200\.png)")))
      << files[0];
  EXPECT_TRUE(contains(run.out, "Saved failed crop to " + files[0].string())) << run.out;
  // IMREAD_UNCHANGED keeps the stored channels and depth; the default would turn the picture into
  // three 8-bit channels and make the type check below pass for other formats too.
  const cv::Mat bgr = cv::imread(files[0].string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(bgr.type(), CV_8UC3);
  // The cut-out has a margin of 10 pixels on each side: 120 + 2 × 10 = 140 wide and 90 + 2 × 10 =
  // 110 high.
  EXPECT_EQ(bgr.cols, 140);
  EXPECT_EQ(bgr.rows, 110);
  // Row 50, column 70, read as BGR: the paper's RGB 250, 240, 90 comes back reversed.
  EXPECT_EQ(bgr.at<cv::Vec3b>(50, 70), cv::Vec3b(90, 240, 250));
}

// The runtime's error names the model's input; a name holding a line break and a whole result
// line must stay inside the warning that quotes the error.
TEST(CliSheetProgram, ModelInputNameCannotForgeAResultLine) {
  Home home;
  fs::create_directories(home.models());
  // An input of another size than the pictures the detector makes: every run fails.
  const fs::path model = vt::cached_models(R"([{"file": "forged_input.onnx", "queries": [],
                            "input_shape": [1, 3, 240, 240],
                            "input_name": "pixel_values\n)" +
                                           kForgedLine + R"("}])") /
                         "forged_input.onnx";
  fs::copy_file(model, home.models() / "barcode_detector.onnx");
  write_png(home.dir.path() / "blank.png", RgbImage(320, 240, 255));

  const auto run = home.scan({"--grid", (home.dir.path() / "blank.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      contains(run.out, " WARN velunor_scan::decoder: ⚠️ decode_sheet: YOLO unavailable ("))
      << run.out;
  // The break must appear as the four characters \x0A with the forged text following on the same
  // line, so the name is shown in full but starts no line of its own.
  EXPECT_TRUE(contains(run.out, "pixel_values\\x0A" + kForgedLine)) << run.out;
  EXPECT_FALSE(some_line_starts_with(run.out, kForgedLine)) << run.out;
  EXPECT_TRUE(contains(run.out, " WARN velunor_scan::cli: ❌ No valid barcodes detected\n"))
      << run.out;
}

// The failed-crop folder is outside text too.
TEST(CliSheetProgram, FailedCropFolderCannotForgeAResultLine) {
  Home home;
  home.with_model(800, 600, {PixelBox{300, 200, 120, 90}});
  write_png(home.dir.path() / "blank.png", RgbImage(800, 600, 250));
  // The forged line contains no slash, so break and text together form one folder name.
  const fs::path folder = home.dir.path() / ("crops\n" + kForgedLine);

  const auto run = home.scan(
      {"--grid", "--save-failed", folder.string(), (home.dir.path() / "blank.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(fs::is_directory(folder));
  const fs::path saved = fs::directory_iterator(folder)->path();
  std::string shown = saved.string();
  // Turns the real path into the form the log should show; the path on disk keeps its true line
  // break.
  shown.replace(shown.find('\n'), 1, "\\x0A");
  EXPECT_TRUE(
      contains(run.out, " INFO velunor_scan::decoder: Saved failed crop to " + shown + "\n"))
      << run.out;
  EXPECT_FALSE(some_line_starts_with(run.out, kForgedLine)) << run.out;
}
