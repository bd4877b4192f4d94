// Files the program reads that are not what they seem: a FIFO (or another file that is not a
// regular file) where the database, the model, a font or the remembered export folder should be
// is refused at once with the error of an unreadable file, a database whose table is an endless
// view ends its look-up, and one whose view calls an SQL function is refused. Nothing here may
// hang: every run has a time limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/report/pdf_report.h"
#include "app/report/truetype_check.h"
#include "common/config_dir.h"
#include "common/regular_file.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/sqlite_fixture.h"

namespace fs = std::filesystem;
namespace vt = velunor::testing;
using namespace std::chrono_literals;

namespace {

// Far beyond what a refused file costs, far below a hang.
constexpr auto kLimit = 60s;

const std::string kSampleEan = "8470007123453";

fs::path sample(const std::string &name) { return vt::source_dir() / "samples" / name; }

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A FIFO at `path` (folders made as needed).
void make_fifo(const fs::path &path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Runs `call` with a time limit. A call that blocks in the open of the FIFO at `fifo` is let go
// (a writer opens and closes the FIFO, so the reader sees its end) and gives nothing.
template <class Call>
auto within_limit(const fs::path &fifo, Call call) -> std::optional<decltype(call())> {
  auto future = std::async(std::launch::async, call);
  if (future.wait_for(kLimit) == std::future_status::ready)
    return future.get();
  while (future.wait_for(100ms) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
      ::close(fd);
  }
  future.get();
  return std::nullopt;
}

struct Home {
  vt::TempDir dir;
  fs::path velunor() const { return dir.path() / ".velunor"; }
  vt::ProgramRun scan(std::vector<std::string> args) const {
    args.insert(args.begin(), vt::cli_path().string());
    return vt::run_program(args,
                           {{"HOME", dir.path().string()},
                            {"NO_COLOR", "1"},
                            {"SPDLOG_LEVEL", std::nullopt},
                            {"VELUNOR_MODEL_HUB", "https://127.0.0.1:9"}},
                           std::nullopt, kLimit);
  }
};

} // namespace

TEST(RegularFile, OnlyRegularFilesOpen) {
  vt::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  make_fifo(fifo);
  std::ofstream(dir.path() / "plain") << "content";

  auto opened = velunor::open_regular_file(dir.path() / "plain");
  ASSERT_TRUE(opened) << opened.error();
  const auto content = opened->read_all(100);
  ASSERT_TRUE(content);
  EXPECT_EQ(std::string(content->begin(), content->end()), "content");
  // The same file again through its descriptor, whatever the path holds by then.
  fs::remove(dir.path() / "plain");
  EXPECT_TRUE(fs::exists(opened->reopen_path()));
  EXPECT_FALSE(opened->read_all(3)) << "more than the limit";

  const auto refused = within_limit(fifo, [&] {
    auto f = velunor::open_regular_file(fifo);
    return f ? std::string() : f.error();
  });
  ASSERT_TRUE(refused) << "opening a FIFO waited for a writer";
  EXPECT_EQ(*refused, "not a regular file (a FIFO)");
  EXPECT_EQ(velunor::open_regular_file(dir.path()).error(), "not a regular file (a folder)");
  EXPECT_EQ(velunor::open_regular_file("/dev/zero").error(),
            "not a regular file (a character device)");
  EXPECT_EQ(velunor::open_regular_file(dir.path() / "missing").error(),
            "No such file or directory");
}

TEST(RegularFile, ReadsToTheEndWhateverSizeTheFileStates) {
  // The kernel's files state a size of 0 and hold more; a large file is read whole, to the byte.
  auto status = velunor::open_regular_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->size().value(), 0u) << "the fixture must understate its size";
  const auto text = status->read_all(1 << 20);
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(std::string(text->begin(), text->end()).find("\nPid:\t"), std::string::npos);

  vt::TempDir dir;
  std::string large(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(dir.path() / "large", std::ios::binary) << large;
  auto file = velunor::open_regular_file(dir.path() / "large");
  ASSERT_TRUE(file) << file.error();
  const auto whole = file->read_all(large.size());
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(std::string(whole->begin(), whole->end()), large);
  EXPECT_EQ(file->read_all(large.size() - 1).error(), "the file is too large");
}

// ---------------------------------------------------------------------------------------------
// Through the program: the start-up and the command-line scan go on as for an unreadable file.

struct FifoRun {
  std::string name;
  fs::path where;                 // under ~/.velunor
  std::vector<std::string> flags; // before the picture
  std::string warning;            // the line of the unreadable file
};

void PrintTo(const FifoRun &row, std::ostream *out) { *out << row.name; }

class FifoInPlaceOfAFile : public ::testing::TestWithParam<FifoRun> {};

TEST_P(FifoInPlaceOfAFile, IsRefusedAndTheScanGoesOn) {
  const FifoRun &row = GetParam();
  Home home;
  make_fifo(home.velunor() / row.where);
  std::vector<std::string> args = row.flags;
  args.push_back(sample("pack_ean13.png").string());

  const auto run = home.scan(args);
  ASSERT_FALSE(run.timed_out) << "the program hung:\n" << run.out;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, row.warning)) << run.out;
  EXPECT_TRUE(contains(run.out, "not a regular file (a FIFO)")) << run.out;
  EXPECT_TRUE(contains(run.out, "INFO velunor_scan::cli:   1. " + kSampleEan)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, FifoInPlaceOfAFile,
    ::testing::Values(
        FifoRun{"Database",
                "prescriptions.db",
                {},
                " WARN velunor_scan: ⚠️  Could not open prescription database: "},
        FifoRun{
            "ModelOnTheSheetRoad",
            fs::path("models") / "barcode_detector.onnx",
            {"--grid"},
            " WARN velunor_scan::cli: ⚠️ Failed to load YOLO model: Decode error: Failed to "
            "load model: "}),
    [](const auto &info) { return info.param.name; });

// A FIFO in place of one of the files SQLite keeps beside a database (its rollback journal, its
// write-ahead log, the log's index) is not one of them: the names are read from the database.
struct FifoCompanion {
  std::string name;
  std::string journal_mode; // of the database
  std::string suffix;       // of the FIFO's name
};

void PrintTo(const FifoCompanion &row, std::ostream *out) { *out << row.name; }

class FifoBesideTheDatabase : public ::testing::TestWithParam<FifoCompanion> {};

TEST_P(FifoBesideTheDatabase, IsNoCompanionAndNamesAreFound) {
  const FifoCompanion &row = GetParam();
  Home home;
  const fs::path db = home.velunor() / "prescriptions.db";
  fs::create_directories(home.velunor());
  vt::write_sqlite_db(db, "PRAGMA journal_mode = " + row.journal_mode + ";" +
                              vt::kPrescriptionsTable +
                              "INSERT INTO prescriptions VALUES ('712345', 'Ibuprofeno', NULL);");
  make_fifo(home.velunor() / ("prescriptions.db" + row.suffix));

  const auto run = home.scan({sample("pack_ean13.png").string()});
  ASSERT_FALSE(run.timed_out) << "the program hung:\n" << run.out;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "📚 Prescription database loaded: ")) << run.out;
  EXPECT_TRUE(contains(run.out, "INFO velunor_scan::cli:   1. " + kSampleEan + " - Ibuprofeno\n"))
      << run.out;
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(home.velunor()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"prescriptions.db", "prescriptions.db" + row.suffix}));
}

INSTANTIATE_TEST_SUITE_P(Files, FifoBesideTheDatabase,
                         ::testing::Values(FifoCompanion{"Journal", "delete", "-journal"},
                                           FifoCompanion{"Log", "wal", "-wal"},
                                           FifoCompanion{"LogIndex", "wal", "-shm"}),
                         [](const auto &info) { return info.param.name; });

TEST(EndlessDatabaseView, LookupEndsAndTheCodeIsListedWithoutName) {
  Home home;
  fs::create_directories(home.velunor());
  // 10^12 rows of a view that calls no SQL function (the guard would refuse one at once).
  vt::write_sqlite_db(home.velunor() / "prescriptions.db",
                      "CREATE TABLE d (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                      "SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO d SELECT 'n' || i FROM n;"
                      "CREATE VIEW prescriptions AS SELECT a.x || b.x || c.x || e.x AS "
                      "national_code, 'Never' AS trade_name, '' AS presentation "
                      "FROM d a, d b, d c, d e;");
  const auto run = home.scan({sample("pack_ean13.png").string()});
  ASSERT_FALSE(run.timed_out) << "the look-up never ended:\n" << run.out;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "📚 Prescription database loaded: ")) << run.out;
  EXPECT_TRUE(contains(run.out, " ERROR velunor_common::prescription_db: Database error looking "
                                "up 712345: interrupted"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "INFO velunor_scan::cli:   1. " + kSampleEan + "\n")) << run.out;
}

// One call of printf() repeating a character 2000 times over, which the look-up's deadline
// cannot end: the guard refuses it before it runs, when the database is opened, and the user
// sees what the database asked for.
TEST(DatabaseViewCallingAFunction, IsRefusedAtStartAndTheCodeIsListedWithoutName) {
  Home home;
  fs::create_directories(home.velunor());
  vt::write_sqlite_db(home.velunor() / "prescriptions.db",
                      "CREATE VIEW prescriptions AS SELECT '712345' AS national_code, "
                      "printf(replace(hex(zeroblob(2000)), '00', '%.1048576c'), 'x') AS "
                      "trade_name, '' AS presentation;");
  const auto started = std::chrono::steady_clock::now();
  const auto run = home.scan({sample("pack_ean13.png").string()});
  ASSERT_FALSE(run.timed_out) << "the look-up never ended:\n" << run.out;
  // Only a guard against the old hang (some 8 s): the refusal takes milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, " WARN velunor_scan: ⚠️  Could not open prescription database: "
                                "authorization denied (code 23): the product database asks for "
                                "the SQL function printf() in prescriptions, which a look-up does "
                                "not allow\n"))
      << run.out;
  EXPECT_FALSE(contains(run.out, "Database error looking up")) << run.out;
  EXPECT_TRUE(contains(run.out, "INFO velunor_scan::cli:   1. " + kSampleEan + "\n")) << run.out;
}

// A chain of 20 000 views, each reading the one before: SQLite expands them recursively when the
// look-up is prepared, which overflowed the program's stack. The schema is refused for its size
// when the database is opened, and the scan goes on. (A machine so busy that SQLite has not read
// those 20 000 entries within the opening's 5 s ends the opening there.)
TEST(DatabaseOfTwentyThousandViews, IsRefusedAtStartAndTheProgramEndsWell) {
  Home home;
  fs::create_directories(home.velunor());
  vt::write_sqlite_db(
      home.velunor() / "prescriptions.db",
      "CREATE TABLE t (national_code TEXT, trade_name TEXT, presentation TEXT); INSERT INTO t "
      "VALUES ('712345', 'Ibuprofeno', ''); PRAGMA writable_schema = ON; WITH RECURSIVE n(i) AS "
      "(SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) INSERT INTO sqlite_master "
      "SELECT 'view', 'v' || i, 'v' || i, 0, 'CREATE VIEW v' || i || ' AS SELECT * FROM ' || "
      "CASE WHEN i = 1 THEN 't' ELSE 'v' || (i - 1) END FROM n; INSERT INTO sqlite_master VALUES "
      "('view', 'prescriptions', 'prescriptions', 0, 'CREATE VIEW prescriptions AS SELECT * FROM "
      "v19999');");
  const auto run = home.scan({sample("pack_ean13.png").string()});
  ASSERT_FALSE(run.timed_out) << run.out;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string warning = " WARN velunor_scan: ⚠️  Could not open prescription database: ";
  EXPECT_TRUE(contains(run.out, warning + "the database's schema has 20001 entries, more than "
                                          "the 5000 a product database may have\n") ||
              contains(run.out, warning + "interrupted (code 9): opening the database ran "
                                          "longer than 5000 ms\n"))
      << run.out;
  EXPECT_TRUE(contains(run.out, "INFO velunor_scan::cli:   1. " + kSampleEan + "\n")) << run.out;
}

// ---------------------------------------------------------------------------------------------
// The files of the PDF export.

TEST(FifoInPlaceOfAFont, ReportFallsBackToTheBuiltInFonts) {
  vt::TempDir dir;
  const fs::path fifo = dir.path() / "Arial.ttf";
  make_fifo(fifo);
  const auto checked = within_limit(fifo, [&] {
    auto font = velunor::app::check_truetype_file(fifo);
    return font ? std::string() : font.error();
  });
  ASSERT_TRUE(checked) << "the font check waited on the FIFO";
  EXPECT_EQ(*checked, "the font file cannot be opened: not a regular file (a FIFO)");

  const auto pages = velunor::app::layout_report("QZ1", {{"Ñandú", "8470001"}}, "d");
  const auto pdf = within_limit(fifo, [&] {
    return velunor::app::render_report_pdf(pages, {.regular = fifo, .bold = fifo}).has_value();
  });
  ASSERT_TRUE(pdf) << "the report waited on the FIFO";
  EXPECT_TRUE(*pdf);
}

TEST(FifoInPlaceOfTheRememberedFolder, NoFolderIsRemembered) {
  vt::TempDir dir;
  vt::ScopedEnv config("VELUNOR_CONFIG_DIR", dir.path().string());
  const fs::path fifo = dir.path() / "last_pdf_export_dir";
  make_fifo(fifo);
  const auto remembered = within_limit(fifo, [] { return velunor::read_remembered_export_dir(); });
  ASSERT_TRUE(remembered) << "reading the setting waited on the FIFO";
  EXPECT_EQ(*remembered, std::nullopt);
}
