// The command-line scan: picture files, the console report, and the built program end to end.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "app/cli/cli_scan.h"
#include "app/cli/image_file.h"
#include "common/logging.h"
#include "common/prescription_db.h"
#include "model/domain/drug.h"
#include "support/barcode_images.h"
#include "support/captured_log.h"
#include "support/pack_picture.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/sheet_fixture.h"
#include "support/sqlite_fixture.h"

using namespace velunor;
using namespace velunor::app;
namespace vt = velunor::testing;
namespace fs = std::filesystem;

namespace {

// Byte 0x1D ends a field of variable length in a GS1 element string. It is joined as a string of
// its own because a hex escape takes in every hex digit after it: "\x1d21" would not be this byte
// followed by "21".
const std::string GS = "\x1d";
// The codes of the committed samples (samples/, made by tests/tools/make_sample_packs.cpp).
const std::string kSampleEan = "8470007123453";
// Splits into 01 with the 14 digits 08470006543214, 17 with the date 271231, 10 with the batch
// L2407A up to the separator, and 21 with the serial number. The 14 digits contain 654321, which
// has a row in kRows, so a lookup made by mistake would show a name.
const std::string kSampleGs1 = "01084700065432141727123110L2407A" + GS + "21SN00012345";
const std::string kSampleName = "Ibuprofeno Velunor 600 mg";

// The key is the six digits between 847000 and the check digit: 8470007123453 gives 712345. The
// third row builds its name with char(27) and char(7), which puts real control bytes into the
// database to test the escaping of names.
const std::string kRows =
    vt::kPrescriptionsTable +
    "INSERT INTO prescriptions VALUES ('712345', 'Ibuprofeno Velunor 600 mg', '40 comprimidos');"
    "INSERT INTO prescriptions VALUES ('654321', 'Paracetamol Velunor 1 g', '20 comprimidos');"
    "INSERT INTO prescriptions VALUES ('111111', 'Evil' || char(27) || ']0;owned' || char(7), "
    "'x');";

// Keeps only messages of the command-line target, so warnings of other targets, such as the check
// digit one, do not appear in the compared lists.
std::vector<std::string> cli_messages(const vt::CapturedLog &log) {
  return log.messages(log::kCli);
}

fs::path sample(const std::string &name) { return vt::source_dir() / "samples" / name; }

// Members are destroyed in reverse order, so db is released before the folder that holds its file;
// keep dir declared first. value() throws when the database cannot be opened, so no test goes on
// without it by accident.
struct Database {
  vt::TempDir dir;
  std::shared_ptr<const PrescriptionDb> db;
  Database() {
    vt::write_sqlite_db(dir.path() / "prescriptions.db", kRows);
    db = open_prescription_db(dir.path() / "prescriptions.db").value();
  }
};

// Builds a result with a box. The report prints a position when a box is present, whatever its
// numbers are, and plain below leaves the box out.
scan::BarcodeResult at(std::string text, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return {std::move(text), 0.0f, scan::PixelBox{x, y, w, h}};
}
scan::BarcodeResult plain(std::string text) {
  return {std::move(text), std::nullopt, std::nullopt};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The report

TEST(CliReport, FourLineFormsInOrderWithDuplicates) {
  // Seven results go in and five are listed. The empty text and the sheet identifier are dropped
  // before counting, so the numbers run from 1 to 5 without a gap. The same code is listed three
  // times since duplicates are not merged, and a box of zeros still prints as a position.
  Database database;
  vt::CapturedLog log;
  report_cli_results(
      {
          at(kSampleEan, 10, 20, 300, 150), // position, name
          at("4006381333931", 5, 6, 7, 8),  // position, no product in the range
          plain(kSampleEan),                // no position, name
          plain("8470009999995"),           // no position, not in the database
          at("", 1, 2, 3, 4),               // a box no reader decoded
          at("QZ20250117", 1, 2, 3, 4),     // the sheet identifier
          at(kSampleEan, 0, 0, 0, 0),       // the same code again, position all zero
      },
      database.db.get());
  EXPECT_EQ(cli_messages(log),
            (std::vector<std::string>{
                "\n✅ Detected 5 valid barcode(s):\n",
                "  1. 8470007123453 - Ibuprofeno Velunor 600 mg (at 10x20, 300×150)",
                "  2. 4006381333931 (at 5x6, 7×8)",
                "  3. 8470007123453 - Ibuprofeno Velunor 600 mg",
                "  4. 8470009999995",
                "  5. 8470007123453 - Ibuprofeno Velunor 600 mg (at 0x0, 0×0)",
            }));
}

TEST(CliReport, ElementStringIsListedAsReadAndNeverLookedUp) {
  Database database;
  // The debug level lets through whatever the database target would write about a lookup, so the
  // empty list checked at the end means that none was made.
  vt::CapturedLog log("velunor_common=debug");
  report_cli_results({plain(kSampleGs1)}, database.db.get());
  EXPECT_EQ(cli_messages(log),
            (std::vector<std::string>{"\n✅ Detected 1 valid barcode(s):\n", "  1. " + kSampleGs1}));
  EXPECT_TRUE(log.messages(log::kPrescriptionDb).empty());
}

TEST(CliReport, CheckDigitWarningComesJustBeforeItsLine) {
  Database database;
  vt::CapturedLog log;
  // The right check digit for 847000712345 is 3: the weighted sum is 67, and 3 more make 70. The
  // code given ends in 0, so the warning names 3. The name is still found, since the key 712345
  // does not contain the check digit.
  report_cli_results({plain("8470007123450")}, database.db.get());
  const auto events = log.events();
  // Guards the index size() - 2 below, which would wrap round if there were fewer than two events.
  ASSERT_GE(events.size(), 2u);
  const auto &last = events.back();
  const auto &before = events[events.size() - 2];
  EXPECT_EQ(last.message, "  1. 8470007123450 - Ibuprofeno Velunor 600 mg");
  EXPECT_EQ(before.target, log::kDrug);
  EXPECT_EQ(before.level, " WARN");
  EXPECT_EQ(before.message, "Checksum 3 differs from 08470007123450 last digit");
}

TEST(CliReport, WithoutDatabaseThereAreNoProductMessages) {
  vt::CapturedLog log("velunor_common=debug");
  // A null database is a valid argument: both line forms appear without a name, and the debug
  // level shows that no lookup was logged.
  report_cli_results({at(kSampleEan, 1, 2, 3, 4), plain(kSampleEan)}, nullptr);
  EXPECT_EQ(cli_messages(log),
            (std::vector<std::string>{"\n✅ Detected 2 valid barcode(s):\n",
                                      "  1. 8470007123453 (at 1x2, 3×4)", "  2. 8470007123453"}));
  EXPECT_TRUE(log.messages(log::kPrescriptionDb).empty());
}

TEST(CliReport, NothingValidIsAWarning) {
  // The first case has no results at all. In the second each text is refused for its own reason:
  // empty, a sheet identifier, 14 digits without the leading 01, and 12 digits where 13 are
  // needed.
  for (const auto &results : std::vector<std::vector<scan::BarcodeResult>>{
           {}, {plain(""), plain("QZ1"), plain("08470007123453"), plain("847000712345")}}) {
    vt::CapturedLog log;
    report_cli_results(results, nullptr);
    // Exactly one event, so the heading with the count must not appear either. The size is
    // asserted first because the lines below index the list.
    ASSERT_EQ(log.events().size(), 1u);
    EXPECT_EQ(log.events()[0].level, " WARN");
    EXPECT_EQ(log.events()[0].message, "❌ No valid barcodes detected");
  }
}

TEST(CliReport, ScannedTextsAndNamesCannotDriveTheTerminal) {
  Database database;
  // A valid element string whose batch carries a terminal title sequence: the parser drops the
  // control characters, but the text is listed as read, so the line must escape them.
  const std::string batch = "AB\x1b]0;x\x07";
  // The batch has no fixed length, so it runs up to the separator, and the control bytes inside it
  // become part of its value.
  const std::string crafted = "01"
                              "08470006543214"
                              "17"
                              "271231"
                              "10" +
                              batch + GS + "21S1";
  // If the crafted text were refused as a code, it would not be listed and the search for control
  // bytes would pass without testing anything.
  ASSERT_TRUE(domain::is_drug_code(crafted));
  vt::CapturedLog log;
  report_cli_results({plain(crafted), plain("8470001111111")}, database.db.get());
  // Goes through the lines of every target, not just the report's, because a raw control byte in
  // any of them would reach the terminal.
  for (const auto &line : log.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
  }
  const auto messages = cli_messages(log);
  ASSERT_EQ(messages.size(), 3u);
  // ESC and BEL become visible escapes, while the separator stays a raw byte because it belongs to
  // the code as read. The next check shows that a name from the database is escaped in the same
  // way.
  EXPECT_EQ(messages[1], "  1. 01084700065432141727123110AB\\x1B]0;x\\x07" + GS + "21S1");
  EXPECT_EQ(messages[2], "  2. 8470001111111 - Evil\\x1B]0;owned\\x07");
}

// ---------------------------------------------------------------------------------------------
// Picture files

TEST(ImageFile, CommonFormatsAreReadAsRgb) {
  vt::TempDir dir;
  // OpenCV stores blue first, so the expected order below is turned round: 200, 90, 30.
  cv::Mat bgr(24, 40, CV_8UC3, cv::Scalar(30, 90, 200)); // B, G, R
  // The extension picks the encoder in imwrite and is also what the reader goes by; ".PNG" checks
  // that letter case does not matter.
  for (const std::string ext :
       {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff", ".webp", ".ppm", ".PNG"}) {
    SCOPED_TRACE(ext);
    const fs::path path = dir.path() / ("picture" + ext);
    ASSERT_TRUE(cv::imwrite(path.string(), bgr));
    const auto image = read_image_file(path);
    ASSERT_TRUE(image.has_value()) << image.error().causes.at(0);
    EXPECT_EQ(image->width, 40u);
    EXPECT_EQ(image->height, 24u);
    const uint8_t *p = image->pixel(20, 12);
    // The tolerance of 4 levels is for the lossy formats, JPEG and WebP, which do not give back
    // the exact colour.
    EXPECT_NEAR(p[0], 200, 4);
    EXPECT_NEAR(p[1], 90, 4);
    EXPECT_NEAR(p[2], 30, 4);
  }
}

TEST(ImageFile, GreyAlphaAndSixteenBitBecomeEightBitRgb) {
  vt::TempDir dir;
  ASSERT_TRUE(cv::imwrite((dir.path() / "grey.png").string(), cv::Mat(8, 8, CV_8UC1, 77)));
  ASSERT_TRUE(cv::imwrite((dir.path() / "alpha.png").string(),
                          cv::Mat(8, 8, CV_8UC4, cv::Scalar(10, 20, 30, 0))));
  ASSERT_TRUE(cv::imwrite((dir.path() / "deep.png").string(),
                          cv::Mat(8, 8, CV_16UC3, cv::Scalar(0, 32896, 65535))));
  // Grey is repeated in the three channels. An alpha of 0 is dropped, not blended, so the colour
  // stays 30, 20, 10. Sixteen bits shrink to eight: 65535 becomes 255 and 32896, which is 128 ×
  // 257, becomes 128.
  const std::pair<const char *, std::array<uint8_t, 3>> cases[] = {
      {"grey.png", {77, 77, 77}}, {"alpha.png", {30, 20, 10}}, {"deep.png", {255, 128, 0}}};
  for (const auto &[name, rgb] : cases) {
    SCOPED_TRACE(name);
    const auto image = read_image_file(dir.path() / name);
    ASSERT_TRUE(image.has_value());
    const uint8_t *p = image->pixel(3, 3);
    EXPECT_EQ((std::array<uint8_t, 3>{p[0], p[1], p[2]}), rgb);
  }
}

TEST(ImageFile, ExifOrientationIsNotApplied) {
  // A 40 × 20 JPEG that says "turn 90 degrees clockwise to display".
  std::vector<uchar> jpeg;
  ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(20, 40, CV_8UC3, cv::Scalar(255, 255, 255)), jpeg));
  // The length field says 34 and counts itself but not the two marker bytes: 2 + 6 for the name +
  // 8 for the header + 2 for the count + 12 for the entry + 4 for the link. A change to the entry
  // must keep this sum right.
  const unsigned char exif[] = {
      0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0,    0, // APP1, length 34
      'I',  'I',  0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,          // TIFF header, IFD at 8
      0x01, 0x00,                                              // one entry
      0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, // Orientation 6
      0x00, 0x00, 0x00, 0x00};                                                // no next IFD
  // The first two bytes are the start marker of the JPEG, and the segment has to follow it
  // directly.
  jpeg.insert(jpeg.begin() + 2, std::begin(exif), std::end(exif));
  vt::TempDir dir;
  const fs::path path = dir.path() / "turned.jpg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(jpeg.data()),
             static_cast<std::streamsize>(jpeg.size()));
  // imread applies the orientation by default, so 20 columns prove that the tag is well formed.
  // Without this check a broken tag would also leave the width at 40 and the test would pass for
  // the wrong reason.
  ASSERT_EQ(cv::imread(path.string()).cols, 20) << "the fixture must carry the orientation";
  const auto image = read_image_file(path);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 40u);
  EXPECT_EQ(image->height, 20u);
}

// One unreadable picture: make prepares the file at the given path, and cause is the single reason
// expected. A plain function pointer takes both write_png_bytes and lambdas that capture nothing.
struct BadFileCase {
  const char *name;
  const char *file;
  void (*make)(const fs::path &);
  const char *cause;
};

// imwrite chooses its format by extension and cannot write to a name such as "picture.xyz". The
// PNG is therefore written as real.png and copied, which gives valid PNG bytes under any name.
void write_png_bytes(const fs::path &path) {
  ASSERT_TRUE(cv::imwrite((path.parent_path() / "real.png").string(), cv::Mat(8, 8, CV_8UC3)));
  fs::copy_file(path.parent_path() / "real.png", path);
}

class BadImageFile : public ::testing::TestWithParam<BadFileCase> {};

// Makes googletest print the case name in place of the raw bytes of the struct.
void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

TEST_P(BadImageFile, IsAnErrorNamingTheFile) {
  const auto &c = GetParam();
  vt::TempDir dir;
  const fs::path path = dir.path() / c.file;
  c.make(path);
  const auto image = read_image_file(path);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message, "Cannot read image " + path.string());
  // The whole list is compared, so one cause is expected and no further ones from the decoder.
  EXPECT_EQ(image.error().causes, std::vector<std::string>{c.cause});
}

// The cases follow the path of a read: the file must exist and not be a folder, its extension must
// name a format, the content must match that format, and the data must decode. Valid PNG bytes
// under a wrong or absent extension show that the format is never taken from the content alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadImageFile,
    ::testing::Values(
        BadFileCase{"Missing", "missing.png", [](const fs::path &) {}, "No such file or directory"},
        BadFileCase{"Folder", "folder.png", [](const fs::path &p) { fs::create_directory(p); },
                    "Is a directory"},
        BadFileCase{"UnknownExtension", "picture.xyz", write_png_bytes,
                    "The image format could not be determined from the extension \".xyz\""},
        BadFileCase{"NoExtension", "picture", write_png_bytes,
                    "The image format could not be determined: the file name has no extension"},
        BadFileCase{"DamagedGif", "picture.gif",
                    [](const fs::path &p) { std::ofstream(p) << "GIF89a"; },
                    "The GIF image data could not be decoded"},
        BadFileCase{"ContentOfAnotherFormat", "picture.jpg", write_png_bytes,
                    "The file content is not a JPEG image"},
        BadFileCase{"Empty", "empty.png", [](const fs::path &p) { std::ofstream{p}; },
                    "The file content is not a PNG image"},
        BadFileCase{"Damaged", "damaged.png",
                    [](const fs::path &p) {
                      // The eight signature bytes are right and the rest is filler, so the content
                      // check passes and the decoder fails. The empty file above has no signature
                      // and stops one step earlier, with another text.
                      std::ofstream(p, std::ios::binary) << "\x89PNG\r\n\x1a\n"
                                                         << std::string(40, 'x');
                    },
                    "The PNG image data could not be decoded"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The scan in this process

TEST(CliScan, BadPictureEndsBeforeAnythingElseIsLogged) {
  vt::TempDir dir;
  vt::CapturedLog log;
  const fs::path path = dir.path() / "missing.png";
  // The picture is read before anything else is prepared, so even with both flags on the error
  // comes back after a single log line.
  const auto result = run_cli_scan(path, true, true, std::nullopt, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Cannot read image " + path.string());
  EXPECT_EQ(log.messages(log::kCli),
            std::vector<std::string>{"📷 Scanning image: " + path.string()});
  EXPECT_EQ(log.lines().size(), 1u); // no model loading was tried
}

TEST(CliScan, PlainRoadReadsTheSamplePackWithItsName) {
  Database database;
  vt::CapturedLog log;
  ASSERT_TRUE(run_cli_scan(sample("pack_ean13.png"), false, false, std::nullopt, database.db.get())
                  .has_value());
  // The whole list is compared, which also shows that the plain road gives no position: the line
  // ends after the name.
  EXPECT_EQ(cli_messages(log),
            (std::vector<std::string>{"📷 Scanning image: " + sample("pack_ean13.png").string(),
                                      "\n✅ Detected 1 valid barcode(s):\n",
                                      "  1. " + kSampleEan + " - " + kSampleName}));
}

TEST(CliScan, SaveFailedFolderOnThePlainRoadIsNeverUsed) {
  vt::TempDir dir;
  vt::CapturedLog log;
  const fs::path folder = dir.path() / "crops";
  // A folder for failed crops is given while both flags are off. The scan must succeed without
  // creating it.
  ASSERT_TRUE(
      run_cli_scan(sample("pack_datamatrix.png"), false, false, folder, nullptr).has_value());
  EXPECT_EQ(cli_messages(log).back(), "  1. " + kSampleGs1);
  EXPECT_FALSE(fs::exists(folder));
}

// ---------------------------------------------------------------------------------------------
// The built program

namespace {

// A home folder of its own for each run of the program, so settings, database and models of the
// person running the tests are neither read nor changed. Without with_database the database path
// stays absent, and some tests rely on that.
struct Home {
  vt::TempDir dir;
  fs::path db_path() const { return dir.path() / ".velunor" / "prescriptions.db"; }
  void with_database() const {
    // SQLite creates a missing file but not its parent folders, so the folder has to exist first.
    fs::create_directories(db_path().parent_path());
    vt::write_sqlite_db(db_path(), kRows);
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", dir.path().string()},
            {"NO_COLOR", "1"},
            {"SPDLOG_LEVEL", std::nullopt},
            {"QT_QPA_PLATFORM", "offscreen"},
            // Never reach the network: the model hub is a closed port.
            {"VELUNOR_MODEL_HUB", "https://127.0.0.1:9"}};
  }
  vt::ProgramRun scan(std::vector<std::string> args) const {
    // The program's path goes in front, since run_program takes the whole command as one list.
    args.insert(args.begin(), vt::cli_path().string());
    return vt::run_program(args, env());
  }
};

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

} // namespace

TEST(CliProgram, SamplePackGivesItsCodeAndTradeName) {
  Home home;
  home.with_database();
  const auto run = home.scan({sample("pack_ean13.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "📚 Prescription database loaded: " + home.db_path().string()))
      << run.out;
  EXPECT_TRUE(contains(run.out, "\n✅ Detected 1 valid barcode(s):\n")) << run.out;
  // Three spaces follow the target: one separates it from the message and two belong to the
  // message itself. The final newline proves that nothing, such as a position, comes after the
  // name.
  EXPECT_TRUE(
      contains(run.out, "INFO velunor_scan::cli:   1. 8470007123453 - " + kSampleName + "\n"))
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(CliProgram, DataMatrixPackIsListedWithItsSeparatorsAndNoName) {
  Home home;
  home.with_database();
  const auto run = home.scan({sample("pack_datamatrix.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "INFO velunor_scan::cli:   1. " + kSampleGs1 + "\n")) << run.out;
  // The code contains 654321 and the database has a row for it, so a missing name means that no
  // lookup was made, not that it failed.
  EXPECT_FALSE(contains(run.out, "Paracetamol")) << run.out;
}

TEST(CliProgram, BlankPictureFindsNothingAndSucceeds) {
  Home home;
  home.with_database();
  vt::write_png(home.dir.path() / "blank.png", vt::blank_canvas(640, 480));
  const auto run = home.scan({(home.dir.path() / "blank.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, " WARN velunor_scan::cli: ❌ No valid barcodes detected\n"))
      << run.out;
  // The search is case-sensitive: the heading has "Detected", while the warning above says
  // "detected" and does not match.
  EXPECT_FALSE(contains(run.out, "Detected")) << run.out;
}

TEST(CliProgram, MissingFileAndUnknownExtensionEndWithStatusOne) {
  Home home;
  // A copy of a readable sample, so its extension is the only thing that can make the scan fail.
  fs::copy_file(sample("pack_ean13.png"), home.dir.path() / "pack.xyz");
  for (const fs::path &path : {home.dir.path() / "missing.png", home.dir.path() / "pack.xyz"}) {
    SCOPED_TRACE(path.string());
    const auto run = home.scan({path.string()});
    EXPECT_EQ(run.status, 1);
    // The error goes to standard error and the line naming the picture to standard output, so each
    // is looked for in its own stream.
    EXPECT_TRUE(run.err.starts_with("Error: Cannot read image " + path.string())) << run.err;
    EXPECT_TRUE(contains(run.out, "📷 Scanning image: " + path.string())) << run.out;
    EXPECT_FALSE(contains(run.out, "Detected")) << run.out;
  }
}

// A picture file's name is outside text: in the line that names the picture and in the error
// report, GS and the characters that reorder or break a line are shown as escapes (the GS of a
// code's text is kept, see DataMatrixPackIsListedWithItsSeparatorsAndNoName).
TEST(CliProgram, FileNamesAreShownWithTheirSeparatorsAndBidirectionalControlsEscaped) {
  struct Named {
    std::string name;
    std::string shown;
  };
  Home home;
  for (const Named &file : std::vector<Named>{
           {"pack" + GS + "1.png", "pack\\x1D1.png"},
           {"invoice\u202Egnp.png", "invoice\\u{202E}gnp.png"},
           {"a\u2066b\u2069.png", "a\\u{2066}b\\u{2069}.png"},
           {"first\u2028second.png", "first\\u{2028}second.png"},
       }) {
    SCOPED_TRACE(file.shown);
    const fs::path path = home.dir.path() / file.name;
    const std::string shown = (home.dir.path() / file.shown).string();
    const auto run = home.scan({path.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error: Cannot read image " + shown + "\n")) << run.err;
    EXPECT_TRUE(contains(run.out, "📷 Scanning image: " + shown + "\n")) << run.out;
    // The raw name must be absent from both streams, which catches a third place that might print
    // it unescaped.
    EXPECT_FALSE(contains(run.out + run.err, file.name)) << run.out << run.err;
  }
}

TEST(CliProgram, WithoutDatabaseTheCodeHasNoName) {
  Home home;
  const auto run = home.scan({sample("pack_ean13.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, " INFO velunor_scan: ℹ️  No prescription database at: " +
                                    home.db_path().string() + "\n"))
      << run.out;
  // A database that is not there is a normal state and gets an information line, unlike one that
  // cannot be opened.
  EXPECT_FALSE(contains(run.out, "WARN velunor_scan:")) << run.out;
  EXPECT_TRUE(contains(run.out, "INFO velunor_scan::cli:   1. 8470007123453\n")) << run.out;
}

TEST(CliProgram, UnreadableDatabaseIsAWarningAndTheScanGoesOn) {
  Home home;
  // A folder is created where the database file should be. The path then exists but cannot be
  // opened as a database, which leads to the warning and not to the "no database" line.
  fs::create_directories(home.db_path());
  const auto run = home.scan({sample("pack_ean13.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      contains(run.out, " WARN velunor_scan: ⚠️  Could not open prescription database: "))
      << run.out;
  EXPECT_TRUE(contains(run.out, "INFO velunor_scan::cli:   1. 8470007123453\n")) << run.out;
}

TEST(CliProgram, SheetRoadWithoutModelFallsBackToTheWholePicture) {
  Home home;
  home.with_database();
  const auto run = home.scan({"--yolo", sample("pack_ean13.png").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto warn = run.out.find(" WARN velunor_scan::cli: ⚠️ Failed to load YOLO model: ");
  const auto road =
      run.out.find("INFO velunor_scan::cli: 🧠 Using YOLO sheet scan (decode_sheet)");
  // These two must be asserted before the order is compared: a missing text gives npos, the
  // largest value, and "less than npos" would hold for nearly anything. A missing loading line
  // makes the first comparison fail by itself.
  ASSERT_NE(warn, std::string::npos) << run.out;
  ASSERT_NE(road, std::string::npos) << run.out;
  EXPECT_LT(run.out.find("🧠 Loading YOLO/RT-DETR model..."), warn);
  EXPECT_LT(warn, road);
  EXPECT_TRUE(contains(run.out, ". Falling back to standard detection.\n")) << run.out;
  // The whole-picture fallback gives positions.
  EXPECT_TRUE(contains(run.out, "   1. 8470007123453 - " + kSampleName + " (at ")) << run.out;
  // The failed load must not leave a model file behind, which a later run could take for a
  // complete one.
  EXPECT_FALSE(fs::exists(home.dir.path() / ".velunor" / "models" / "barcode_detector.onnx"));
}

// `velunor-scan pack.png | head -c1`: the reader goes away before the log is written; the
// program still ends normally instead of being killed by SIGPIPE.
TEST(CliProgram, StandardOutputClosedEarlyEndsNormally) {
  Home home;
  home.with_database();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out these actions in the order they were added. The write end has to become
  // standard output before its original descriptor is closed.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // SIGPIPE as a shell leaves it, whatever this test process does with it.
  posix_spawnattr_t attributes;
  // An ignored signal stays ignored across exec, so a test process that ignores SIGPIPE would pass
  // that on and hide the case under test. The set below returns it to the default action, but only
  // because the flag is set as well.
  posix_spawnattr_init(&attributes);
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {vt::cli_path().string(), sample("pack_ean13.png").string()};
  std::vector<std::string> environment = vt::environment_with(home.env());
  // These hold pointers into args and environment, so both must stay unchanged and alive until
  // posix_spawn returns. Each list ends with a null pointer, as the call requires.
  std::vector<char *> argv, envp;
  for (auto &arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto &entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The result is an error number, 0 on success. It is kept and asserted later so that the spawn
  // objects are destroyed and the pipe is closed even when the start failed.
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent's copies must both go. While its read end is open the pipe still has a reader, and
  // the child's writes would not fail.
  close(pipe_fds[1]);
  close(pipe_fds[0]); // no reader left
  ASSERT_EQ(spawned, 0);

  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Separates an exit from death by a signal. WEXITSTATUS is meaningful only after a normal exit,
  // so this check has to stop the test first.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
