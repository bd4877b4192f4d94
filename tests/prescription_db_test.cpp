// The read-only product database: opening, lookups, the connection pool.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/connection_pool.h"
#include "common/logging.h"
#include "common/prescription_db.h"
#include "common/sqlite_deadline.h"
#include "support/captured_log.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/sqlite_fixture.h"

using namespace velunor;
namespace vt = velunor::testing;
using namespace std::chrono_literals;
using vt::CapturedLog;
using vt::TempDir;

namespace {

const std::string kFixtureRows =
    vt::kPrescriptionsTable +
    "INSERT INTO prescriptions VALUES ('123456', 'Ibuprofeno 600 mg', '40 comprimidos');"
    "INSERT INTO prescriptions VALUES ('234567', 'Paracetamol 1 g', NULL);"
    "INSERT INTO prescriptions VALUES ('345678', 'First row', 'A');"
    "INSERT INTO prescriptions VALUES ('345678', 'Second row', 'B');"
    "INSERT INTO prescriptions VALUES ('456789', 12345, 'number as name');"
    "INSERT INTO prescriptions VALUES ('456790', 1.5, 'real as name');"
    "INSERT INTO prescriptions VALUES ('456791', x'00ff', 'blob as name');"
    "INSERT INTO prescriptions VALUES ('456792', CAST(x'c328' AS TEXT), 'bad UTF-8');"
    "INSERT INTO prescriptions VALUES ('456793', 'Name', 42);"
    "INSERT INTO prescriptions VALUES ('567890', 'Evil' || char(27) || '[2J', 'x' || char(10) || "
    "'2025-01-01T00:00:00.000000Z ERROR forged');"
    "INSERT INTO prescriptions VALUES (NULL, NULL, NULL);";

const std::string kDebug = "velunor_common=debug";

std::vector<vt::LogEvent> events_of(const CapturedLog &log, std::string_view target) {
  std::vector<vt::LogEvent> out;
  for (auto &event : log.events())
    if (event.target == target)
      out.push_back(event);
  return out;
}

struct Fixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir.path() / "prescriptions.db";
  void SetUp() override { vt::write_sqlite_db(path, kFixtureRows); }
  std::shared_ptr<const PrescriptionDb> open(PoolSettings settings = {}) {
    auto db = open_prescription_db(path, settings);
    EXPECT_TRUE(db.has_value()) << db.error();
    return db ? *db : nullptr;
  }
};

} // namespace

using PrescriptionDbTest = Fixture;

TEST(DefaultDbPath, IsUnderTheHomeFolder) {
  const char *saved = std::getenv("HOME");
  const std::string old = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_db_path(), std::filesystem::path("/home/someone/.velunor/prescriptions.db"));
  if (saved)
    setenv("HOME", old.c_str(), 1);
  else
    unsetenv("HOME");
}

TEST_F(PrescriptionDbTest, FoundProductIsReturnedAndLogged) {
  auto db = open();
  CapturedLog log(kDebug);
  EXPECT_EQ(lookup_product(*db, "123456"), (ProductInfo{"Ibuprofeno 600 mg", "40 comprimidos"}));
  const auto events = events_of(log, log::kPrescriptionDb);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, "DEBUG");
  EXPECT_EQ(events[0].message, "Found product: Ibuprofeno 600 mg - 40 comprimidos");
}

TEST_F(PrescriptionDbTest, MissingProductGivesNothing) {
  auto db = open();
  CapturedLog log(kDebug);
  EXPECT_EQ(lookup_product(*db, "999999"), std::nullopt);
  EXPECT_EQ(lookup_product(*db, ""), std::nullopt);
  const auto events = events_of(log, log::kPrescriptionDb);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, "DEBUG");
  EXPECT_EQ(events[0].message, "Product not found for national_code: 999999");
}

TEST_F(PrescriptionDbTest, NullPresentationReadsAsEmpty) {
  auto db = open();
  EXPECT_EQ(lookup_product(*db, "234567"), (ProductInfo{"Paracetamol 1 g", ""}));
}

TEST_F(PrescriptionDbTest, DuplicateRowsGiveTheFirstRow) {
  auto db = open();
  EXPECT_EQ(lookup_product(*db, "345678"), (ProductInfo{"First row", "A"}));
}

TEST_F(PrescriptionDbTest, InputIsABoundParameter) {
  auto db = open();
  EXPECT_EQ(lookup_product(*db, "' OR '1'='1"), std::nullopt);
  EXPECT_EQ(lookup_product(*db, "123456' --"), std::nullopt);
}

TEST_F(PrescriptionDbTest, ValuesThatAreNoTextAreDatabaseErrors) {
  auto db = open();
  const std::pair<const char *, const char *> cases[] = {
      {"456789", "INTEGER"}, {"456790", "REAL"},    {"456791", "BLOB"},
      {"456792", "UTF-8"},   {"456793", "INTEGER"},
  };
  for (const auto &[code, kind] : cases) {
    SCOPED_TRACE(code);
    CapturedLog log(kDebug);
    EXPECT_EQ(lookup_product(*db, code), std::nullopt);
    const auto events = events_of(log, log::kPrescriptionDb);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "ERROR");
    EXPECT_TRUE(
        events[0].message.starts_with(std::string("Database error looking up ") + code + ": "))
        << events[0].message;
    EXPECT_NE(events[0].message.find(kind), std::string::npos) << events[0].message;
  }
  // The connection is still fine afterwards.
  EXPECT_TRUE(lookup_product(*db, "123456").has_value());
}

TEST_F(PrescriptionDbTest, NamesReachTheLogWithoutControlCharacters) {
  auto db = open();
  CapturedLog log(kDebug);
  const auto product = lookup_product(*db, "567890");
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(product->trade_name, "Evil\x1b[2J"); // the value itself is kept as stored
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1) << lines[0];
  EXPECT_NE(lines[0].find("Found product: Evil\\x1B[2J - x\\x0A2025"), std::string::npos)
      << lines[0];
}

TEST_F(PrescriptionDbTest, MissingTableIsAnErrorOnEveryLookup) {
  vt::write_sqlite_db(path, "CREATE TABLE other (x);");
  auto db = open();
  CapturedLog log(kDebug);
  EXPECT_EQ(lookup_product(*db, "123456"), std::nullopt);
  EXPECT_EQ(lookup_product(*db, "123456"), std::nullopt);
  const auto events = events_of(log, log::kPrescriptionDb);
  ASSERT_EQ(events.size(), 2u);
  for (const auto &event : events) {
    EXPECT_EQ(event.level, "ERROR");
    EXPECT_NE(event.message.find("Database error looking up 123456: no such table: prescriptions"),
              std::string::npos)
        << event.message;
  }
}

TEST_F(PrescriptionDbTest, OpeningIsLoggedWithThePath) {
  CapturedLog log;
  auto db = open();
  EXPECT_EQ(log.messages(log::kPrescriptionDb),
            std::vector<std::string>{"Opening prescription database: " + path.string()});
}

// File permissions cannot show it (the tests may run as root): the connection itself refuses
// every change, twice over: the guard refuses every statement the program did not prepare, and
// without the guard the connection is still read-only.
TEST_F(PrescriptionDbTest, WritesThroughItsConnectionsAreRefused) {
  auto db = open();
  ASSERT_TRUE(db);
  const char *const changes[] = {"INSERT INTO prescriptions VALUES ('999999', 'Added', NULL)",
                                 "UPDATE prescriptions SET trade_name = 'Changed'",
                                 "CREATE TABLE extra (x TEXT)"};
  {
    auto lease = db->pool().acquire();
    ASSERT_TRUE(lease) << lease.error();
    sqlite3 *handle = (*lease)->handle();
    for (const char *change : changes) {
      SCOPED_TRACE(change);
      EXPECT_EQ(sqlite3_exec(handle, change, nullptr, nullptr, nullptr), SQLITE_AUTH)
          << sqlite3_errmsg(handle);
    }
  }
  EXPECT_FALSE(lookup_product(*db, "999999").has_value());

  auto lease = db->pool().acquire();
  ASSERT_TRUE(lease) << lease.error();
  sqlite3 *handle = (*lease)->handle();
  sqlite3_set_authorizer(handle, nullptr, nullptr); // this connection is not used again
  for (const char *change : changes) {
    SCOPED_TRACE(change);
    EXPECT_EQ(sqlite3_exec(handle, change, nullptr, nullptr, nullptr), SQLITE_READONLY)
        << sqlite3_errmsg(handle);
  }
  EXPECT_EQ(sqlite3_db_readonly(handle, "main"), 1);
  EXPECT_FALSE(lookup_product(*db, "999999").has_value());
}

TEST_F(PrescriptionDbTest, WorksOnAReadOnlyFile) {
  std::filesystem::permissions(path, std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(lookup_product(*db, "123456").has_value());
}

// ---------------------------------------------------------------------------------------------
// The database is left as found, in either journal mode, and another program may update it
// while it is open.

namespace {

std::string file_bytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const std::filesystem::path &dir) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The full path of a program found on PATH, or empty.
std::string program_on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((std::filesystem::path(folder) / name).c_str(), X_OK) == 0)
      return (std::filesystem::path(folder) / name).string();
  return {};
}

// The sanitizers' options of this process with each suppressions file they name copied into
// `folder`, so that a program run as another user can read them (the clone may be closed to it).
std::map<std::string, std::optional<std::string>>
sanitizer_options_readable_in(const std::filesystem::path &folder) {
  std::map<std::string, std::optional<std::string>> options;
  int copied = 0;
  for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char *value = std::getenv(name);
    if (value == nullptr)
      continue;
    std::string text = value;
    static const std::string kKey = "suppressions=";
    for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
      if (at > 0 && text[at - 1] != ':')
        continue; // another option's name ending so (print_suppressions)
      const size_t from = at + kKey.size();
      const size_t to = std::min(text.find(':', from), text.size());
      const std::filesystem::path copy =
          folder / ("suppressions-" + std::to_string(copied++) + ".supp");
      std::filesystem::copy_file(text.substr(from, to - from), copy);
      std::filesystem::permissions(copy, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::group_read |
                                             std::filesystem::perms::others_read);
      text.replace(from, to - from, copy.string());
    }
    options[name] = text;
  }
  return options;
}

const std::string kSampleRow = vt::kPrescriptionsTable +
                               "INSERT INTO prescriptions VALUES ('712345', 'Ibuprofeno Velunor "
                               "600 mg', '40 comprimidos');";

// A database in the journal mode `mode` ("delete" or "wal"), with nothing beside it.
void write_db_in_mode(const std::filesystem::path &path, const std::string &mode,
                      const std::string &sql) {
  vt::write_sqlite_db(path, "PRAGMA journal_mode = " + mode + ";" + sql);
  const std::string bytes = file_bytes(path);
  ASSERT_GT(bytes.size(), 19u);
  ASSERT_EQ(bytes[18], mode == "wal" ? 2 : 1) << "the header's write version";
  ASSERT_EQ(names_in(path.parent_path()), std::vector<std::string>{path.filename().string()});
}

class JournalModes : public ::testing::TestWithParam<std::string> {};

} // namespace

TEST_P(JournalModes, LookupsCreateChangeAndDeleteNothing) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  write_db_in_mode(path, GetParam(), kSampleRow);
  const std::string before = file_bytes(path);
  {
    auto db = open_prescription_db(path, {.max_connections = 3});
    ASSERT_TRUE(db.has_value()) << db.error();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < 5; ++k)
          EXPECT_EQ(lookup_product(**db, "712345"),
                    (ProductInfo{"Ibuprofeno Velunor 600 mg", "40 comprimidos"}));
      });
    for (auto &t : threads)
      t.join();
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"prescriptions.db"});
  EXPECT_TRUE(file_bytes(path) == before) << "the database changed";
}

// A folder the program may not write to (a read-only medium, another user's folder): the
// program itself runs as an unprivileged user when the tests run as root. That user may not
// reach the clone (under root's home, or any folder of mode 700), so the program and the
// picture are copied into a temporary folder it can read (and the sanitizers' suppressions, in
// their builds); the program needs nothing beside itself to scan a picture.
TEST_P(JournalModes, FolderWithoutWriteAccessStillGivesNames) {
  namespace fs = std::filesystem;
  constexpr fs::perms kReadableByAll = fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec;
  TempDir home, inputs;
  const auto folder = home.path() / ".velunor";
  fs::create_directory(folder);
  write_db_in_mode(folder / "prescriptions.db", GetParam(), kSampleRow);
  fs::permissions(home.path(), kReadableByAll);
  const fs::path program = inputs.path() / "velunor-scan";
  const fs::path picture = inputs.path() / "pack_ean13.png";
  fs::copy_file(vt::cli_path(), program);
  fs::copy_file(vt::source_dir() / "samples" / "pack_ean13.png", picture);
  fs::permissions(inputs.path(), kReadableByAll);
  fs::permissions(program, kReadableByAll);
  fs::permissions(picture, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  fs::permissions(folder / "prescriptions.db",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    const std::string setpriv = program_on_path("setpriv");
    ASSERT_FALSE(setpriv.empty()) << "setpriv (util-linux) is needed to drop root";
    args = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  args.push_back(program.string());
  args.push_back(picture.string());
  auto env = sanitizer_options_readable_in(inputs.path());
  env.insert({{"HOME", home.path().string()}, {"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}});
  const auto run = vt::run_program(args, env);
  fs::permissions(folder, fs::perms::owner_all);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("📚 Prescription database loaded: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1. 8470007123453 - Ibuprofeno Velunor 600 mg\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"prescriptions.db"});
}

namespace {

// Another program that changes the database: SQLite's shell, kept running between the steps.
class OtherProgram {
public:
  explicit OtherProgram(const std::filesystem::path &db) : markers_(dir_.path()) {
    const std::string shell = program_on_path("sqlite3");
    if (shell.empty())
      throw std::runtime_error("the sqlite3 shell is needed");
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      if (quiet < 0 || ::dup2(in[0], 0) < 0 || ::dup2(quiet, 1) < 0 || ::dup2(quiet, 2) < 0)
        ::_exit(126);
      ::execl(shell.c_str(), shell.c_str(), "-bail", db.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    input_ = in[1];
    send("PRAGMA busy_timeout = 10000;");
  }
  ~OtherProgram() { quit(); }

  // Runs `sql` and waits until the shell has done it.
  void run(const std::string &sql) {
    const auto marker = markers_ / std::to_string(++steps_);
    send(sql + "\n.once " + marker.string() + "\nSELECT 'done';");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (file_bytes(marker) != "done\n") {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the shell did not run: " << sql;
      std::this_thread::sleep_for(5ms);
    }
  }
  // Ends the shell (it closes the database) and waits for it.
  void quit() {
    if (pid_ <= 0)
      return;
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

private:
  void send(const std::string &text) {
    const std::string line = text + "\n";
    ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  TempDir dir_;
  std::filesystem::path markers_;
  pid_t pid_ = -1;
  int input_ = -1;
  int steps_ = 0;
};

std::string name_of(const PrescriptionDb &db, std::string_view code) {
  const auto product = lookup_product(db, code);
  return product ? product->trade_name : "(no name)";
}

} // namespace

// While this program runs, another one changes the database in place, through SQLite, with a
// write-ahead log in WAL mode: each look-up sees every change committed before it, whether the
// writer still runs, has copied its log into the database, or has gone.
TEST_P(JournalModes, ChangesOfAnotherProgramAreSeenAtTheNextLookup) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  write_db_in_mode(path, GetParam(), kSampleRow);
  auto db = open_prescription_db(path, {.max_connections = 1});
  ASSERT_TRUE(db.has_value()) << db.error();
  const auto &opened = **db;
  EXPECT_EQ(name_of(opened, "712345"), "Ibuprofeno Velunor 600 mg");

  OtherProgram writer(path);
  writer.run("UPDATE prescriptions SET trade_name = 'Changed once' WHERE national_code = '712345';"
             "INSERT INTO prescriptions VALUES ('712346', 'Added', NULL);");
  EXPECT_EQ(name_of(opened, "712345"), "Changed once");
  EXPECT_EQ(name_of(opened, "712346"), "Added");

  writer.run("UPDATE prescriptions SET trade_name = 'Changed twice' WHERE national_code = "
             "'712345'; PRAGMA wal_checkpoint;");
  EXPECT_EQ(name_of(opened, "712345"), "Changed twice");

  // A larger change, many pages, while the look-ups go on.
  writer.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
             "INSERT INTO prescriptions SELECT printf('9%05d', i), printf('Bulk %d', i), "
             "hex(randomblob(40)) FROM n;"
             "UPDATE prescriptions SET trade_name = 'Changed thrice' WHERE national_code = "
             "'712345';");
  EXPECT_EQ(name_of(opened, "712345"), "Changed thrice");
  EXPECT_EQ(name_of(opened, "912345"), "Bulk 12345");

  writer.run("DELETE FROM prescriptions WHERE national_code = '712346';");
  writer.quit();
  EXPECT_EQ(name_of(opened, "712346"), "(no name)");
  EXPECT_EQ(name_of(opened, "712345"), "Changed thrice");
  // A connection opened now reads the same, whatever the writer left beside the file.
  auto again = open_prescription_db(path);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(name_of(**again, "712345"), "Changed thrice");
  EXPECT_EQ(name_of(**again, "919999"), "Bulk 19999");
}

INSTANTIATE_TEST_SUITE_P(Modes, JournalModes, ::testing::Values("delete", "wal"),
                         [](const auto &info) { return info.param; });

// ---------------------------------------------------------------------------------------------
// The opening step of the start-up

struct StepCase {
  const char *name;
  void (*make)(const std::filesystem::path &);
  bool loaded;
  const char *level; // of the step's one message
  const char *message_start;
};

class OpeningStep : public ::testing::TestWithParam<StepCase> {};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

TEST_P(OpeningStep, EndsInOneOfThreeStates) {
  const auto &c = GetParam();
  TempDir dir;
  const auto path = dir.path() / ".velunor" / "prescriptions.db";
  std::filesystem::create_directories(path.parent_path());
  c.make(path);
  CapturedLog log;
  const auto db = load_prescription_db(path);
  EXPECT_EQ(db != nullptr, c.loaded);
  const auto events = events_of(log, log::kMain);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, c.level);
  EXPECT_TRUE(events[0].message.starts_with(c.message_start)) << events[0].message;
  if (c.loaded || std::string(c.level) == " INFO") {
    EXPECT_EQ(events[0].message, c.message_start + path.string());
  }
  // No file is ever created by the opening.
  if (std::string(c.name) == "NoFile") {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningStep,
    ::testing::Values(
        StepCase{"NoFile", [](const std::filesystem::path &) {}, false, " INFO",
                 "ℹ️  No prescription database at: "},
        StepCase{"Database",
                 [](const std::filesystem::path &p) { vt::write_sqlite_db(p, kFixtureRows); }, true,
                 " INFO", "📚 Prescription database loaded: "},
        StepCase{"EmptyFileIsAnEmptyDatabase",
                 [](const std::filesystem::path &p) { std::ofstream{p}; }, true, " INFO",
                 "📚 Prescription database loaded: "},
        StepCase{"Folder",
                 [](const std::filesystem::path &p) { std::filesystem::create_directory(p); },
                 false, " WARN", "⚠️  Could not open prescription database: "},
        StepCase{"TextFile",
                 [](const std::filesystem::path &p) {
                   std::ofstream{p} << "national_code,trade_name\n123456,Ibuprofeno\n";
                 },
                 false, " WARN",
                 "⚠️  Could not open prescription database: file is not a database"},
        StepCase{"BrokenLink",
                 [](const std::filesystem::path &p) {
                   std::filesystem::create_symlink(p.parent_path() / "gone.db", p);
                 },
                 false, " INFO", "ℹ️  No prescription database at: "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(OpeningStepLog, NoFileWritesNothingElse) {
  TempDir dir;
  CapturedLog log(kDebug);
  EXPECT_EQ(load_prescription_db(dir.path() / "prescriptions.db"), nullptr);
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.messages(log::kPrescriptionDb).empty());
}

// ---------------------------------------------------------------------------------------------
// The path is a file name, never a URI

TEST(DatabasePath, QuestionMarkAndHashArePartOfTheName) {
  TempDir dir;
  const auto odd = dir.path() / "a?mode=rwc&vfs=unix#x.db";
  vt::write_sqlite_db(odd, kFixtureRows);
  auto db = open_prescription_db(odd);
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_TRUE(lookup_product(**db, "123456").has_value());
}

TEST(DatabasePath, QueryTextDoesNotSelectAnotherFile) {
  TempDir dir;
  vt::write_sqlite_db(dir.path() / "real.db", kFixtureRows);
  for (const std::string name : {"real.db?mode=ro", "real.db#x", "real.db?mode=rwc"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(open_prescription_db(dir.path() / name).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / name)); // nothing created
  }
}

TEST(DatabasePath, NameStartingWithFileSchemeIsAFile) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  vt::write_sqlite_db("file:products.db", kFixtureRows);
  vt::write_sqlite_db("products.db", vt::kPrescriptionsTable);
  auto db = open_prescription_db("file:products.db");
  auto missing = open_prescription_db("file:products.db?mode=rwc");
  auto memory = open_prescription_db(":memory:");
  std::filesystem::current_path(cwd);

  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_TRUE(lookup_product(**db, "123456").has_value()); // not the empty "products.db"
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "file:products.db?mode=rwc"));
  EXPECT_FALSE(memory.has_value()); // no in-memory database either
}

TEST(DatabasePath, MissingFileFailsAndIsNotCreated) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  auto db = open_prescription_db(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().find("unable to open database file"), std::string::npos) << db.error();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// ---------------------------------------------------------------------------------------------
// The pool

TEST_F(PrescriptionDbTest, ConcurrentLookupsShareAtMostTenConnections) {
  auto db = open();
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&, i] {
      while (!go)
        std::this_thread::yield();
      for (int k = 0; k < 20; ++k) {
        const auto product = lookup_product(*db, (i + k) % 2 ? "123456" : "234567");
        if (product && !product->trade_name.empty())
          ++found;
      }
    });
  go = true;
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(found, 32 * 20);
  EXPECT_LE(db->pool().open_connections(), 10u);
  EXPECT_GE(db->pool().open_connections(), 1u);
}

TEST_F(PrescriptionDbTest, WaitersAreServedInOrderOfArrival) {
  auto db = open({.max_connections = 1});
  auto &pool = db->pool();
  auto held = pool.acquire();
  ASSERT_TRUE(held.has_value());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto lease = pool.acquire();
      ASSERT_TRUE(lease.has_value());
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    while (pool.waiting() != static_cast<std::size_t>(i + 1))
      std::this_thread::sleep_for(1ms);
  }
  { auto release = std::move(held).value(); }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST_F(PrescriptionDbTest, WaitingEndsWithAnErrorAfterTheTimeLimit) {
  auto db = open({.max_connections = 2, .acquire_timeout = 100ms});
  auto &pool = db->pool();
  auto first = pool.acquire();
  auto second = pool.acquire();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(pool.open_connections(), 2u);

  CapturedLog log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_product(*db, "123456"), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(log.messages(log::kPrescriptionDb),
            std::vector<std::string>{"Database error looking up 123456: timed out after 0.1 s "
                                     "waiting for a free database connection"});
  EXPECT_EQ(pool.waiting(), 0u);
  { auto release = std::move(second).value(); }
  EXPECT_TRUE(lookup_product(*db, "123456").has_value());
}

TEST_F(PrescriptionDbTest, DefaultPoolLimits) {
  auto db = open();
  EXPECT_EQ(db->pool().settings().max_connections, 10u);
  EXPECT_EQ(db->pool().settings().acquire_timeout, 30s);
  EXPECT_EQ(db->pool().open_connections(), 1u); // the first connection, opened to check the file
}

TEST_F(PrescriptionDbTest, ExpiredConnectionsAreReplaced) {
  auto db = open({.idle_timeout = 20ms});
  EXPECT_TRUE(lookup_product(*db, "123456").has_value());
  std::this_thread::sleep_for(40ms);
  // The idle connection is closed and a fresh one serves the lookup.
  EXPECT_TRUE(lookup_product(*db, "123456").has_value());
  EXPECT_EQ(db->pool().open_connections(), 1u);
}

TEST_F(PrescriptionDbTest, ConnectionsThatCannotOpenLeaveTheirPlaceFree) {
  auto db = open({.max_connections = 2, .acquire_timeout = 200ms});
  auto &pool = db->pool();
  auto first = pool.acquire(); // the idle first connection
  ASSERT_TRUE(first.has_value());
  std::filesystem::remove(path);
  EXPECT_FALSE(pool.acquire().has_value()); // a new connection cannot open the file
  EXPECT_FALSE(pool.acquire().has_value()); // and its place was given back, so no time-out
  EXPECT_EQ(pool.open_connections(), 1u);
}

namespace {

// A table `d` of 1000 rows (column x: `text` and the row's number), written by the test's own
// connection, which may use any SQL.
std::string thousand_rows(const std::string &text) {
  return "CREATE TABLE d (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
         "WHERE i < 1000) INSERT INTO d SELECT '" +
         text + "' || i FROM n;";
}

} // namespace

TEST(PrescriptionDbDeadline, RunawayQueryEndsWithTheLookupError) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  // Every look-up walks 10^12 rows, with no SQL function, and never finds its row.
  vt::write_sqlite_db(path, thousand_rows("n") +
                                "CREATE VIEW prescriptions AS SELECT a.x || b.x || c.x || e.x "
                                "AS national_code, 'x' AS trade_name, '' AS presentation "
                                "FROM d a, d b, d c, d e;");
  auto db = open_prescription_db(path, {.lookup_deadline = 200ms});
  ASSERT_TRUE(db.has_value()) << db.error();
  CapturedLog log(kDebug);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_product(**db, "123456"), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_TRUE(log.has(log::kPrescriptionDb, "ERROR",
                      "Database error looking up 123456: interrupted (code 9): the look-up ran "
                      "longer than 200 ms"))
      << ::testing::PrintToString(log.lines());
  // The connection serves the next look-up with a deadline of its own.
  EXPECT_EQ(lookup_product(**db, "123456"), std::nullopt);
  EXPECT_EQ(log.matching("the look-up ran longer").size(), 2u);
}

namespace {

// A database (`sql`) whose product 712345 has a value longer than the bound on values.
struct HugeValueCase {
  const char *name;
  std::string sql;
};

void PrintTo(const HugeValueCase &c, std::ostream *os) { *os << c.name; }

class HugeValues : public ::testing::TestWithParam<HugeValueCase> {};

// A table `big` of one text of 600 000 characters, more than half the bound.
const std::string kBigText = "CREATE TABLE big (t TEXT); INSERT INTO big "
                             "SELECT replace(hex(zeroblob(300000)), '0', 'n');";

} // namespace

// A value is read or built in one step of the statement, which the deadline cannot end; the
// bound on values ends it at once.
TEST_P(HugeValues, EndTheLookUpAtOnceAsTooBig) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  vt::write_sqlite_db(path, GetParam().sql);
  auto db = open_prescription_db(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  CapturedLog log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_product(**db, "712345"), std::nullopt);
  // Only a guard against a hang: the look-up takes milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - started, (*db)->pool().settings().lookup_deadline);
  EXPECT_EQ(log.messages(log::kPrescriptionDb),
            std::vector<std::string>{"Database error looking up 712345: string or blob too big "
                                     "(code 18): a value of the look-up would be longer than "
                                     "1048576 bytes"});
}

INSTANTIATE_TEST_SUITE_P(
    Values, HugeValues,
    ::testing::Values(
        HugeValueCase{"ConcatenatedInAView",
                      kBigText + "CREATE VIEW prescriptions AS SELECT '712345' AS national_code, "
                                 "t || t AS trade_name, '' AS presentation FROM big;"},
        HugeValueCase{"StoredInTheTable", vt::kPrescriptionsTable +
                                              "INSERT INTO prescriptions SELECT '712345', "
                                              "replace(hex(zeroblob(600000)), '0', 'n'), '';"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The guard: a look-up reads tables and views, and asks for nothing else

namespace {

// A database (`sql`) that asks a look-up of 712345 for something beyond reading, and what the
// error names.
struct HostileCase {
  const char *name;
  std::string sql;
  std::string asked; // "the product database asks for <asked>, which a look-up does not allow"
  bool while_it_runs = false; // asked only while a look-up runs, not when it is prepared
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileDatabases : public ::testing::TestWithParam<HostileCase> {};

// A view whose one row is the product 712345 with `trade_name` as its name.
std::string view_naming(const std::string &trade_name) {
  return "CREATE VIEW prescriptions AS SELECT '712345' AS national_code, " + trade_name +
         " AS trade_name, '' AS presentation;";
}

// printf()'s "%c" repeats its character as often as the precision says, and SQLite 3.40 goes on
// after the text passed the bound on values: 2000 of them, one call, take seconds.
const std::string kManyRepeats = "printf(replace(hex(zeroblob(2000)), '00', '%.1048576c'), 'x')";

// 500 000 characters against a pattern of 25 000 tried at each place: one call of some 10 s.
const std::string kLongText = "replace(hex(zeroblob(250000)), '0', 'a')";
const std::string kLongPattern = "replace(hex(zeroblob(12500)), '0', 'a') || 'b'";

// A table whose trade name is computed by kManyRepeats while it is read (added after the row,
// which would otherwise be computed when it is written).
const std::string kComputedColumn =
    "CREATE TABLE prescriptions (national_code TEXT, t TEXT, presentation TEXT); INSERT INTO "
    "prescriptions VALUES ('712345', 'x', ''); ALTER TABLE prescriptions ADD COLUMN trade_name "
    "TEXT AS (" +
    kManyRepeats + " || t) VIRTUAL;";

std::string modified_time(const std::filesystem::path &path) {
  return std::to_string(std::filesystem::last_write_time(path).time_since_epoch().count());
}

} // namespace

// Each is refused at once, with an error naming what was asked, the file left as it was: when
// the database is opened, which prepares the look-up, and for what SQLite asks for only while a
// look-up runs, at each look-up. Before the guard each ran for seconds past the deadline (or
// without end) and most gave the product with an empty or made-up name.
TEST_P(HostileDatabases, AreRefusedAtOnceNamingWhatWasAsked) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  vt::write_sqlite_db(path, GetParam().sql);
  const std::string bytes = file_bytes(path);
  const std::string modified = modified_time(path);
  const std::string refusal = "authorization denied (code 23): the product database asks for " +
                              GetParam().asked + ", which a look-up does not allow";
  {
    const auto started = std::chrono::steady_clock::now();
    auto db = open_prescription_db(path);
    // Only a guard against the old hang: the refusal takes milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    if (!GetParam().while_it_runs) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error(), refusal);
    } else {
      ASSERT_TRUE(db.has_value()) << db.error();
      for (int round = 0; round < 2; ++round) {
        CapturedLog log;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(lookup_product(**db, "712345"), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(log.messages(log::kPrescriptionDb),
                  std::vector<std::string>{"Database error looking up 712345: " + refusal});
      }
    }
  }
  EXPECT_TRUE(file_bytes(path) == bytes) << "the database changed";
  EXPECT_EQ(modified_time(path), modified);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"prescriptions.db"});
}

INSTANTIATE_TEST_SUITE_P(
    Databases, HostileDatabases,
    ::testing::Values(
        HostileCase{"PrintfRepeatingACharacterManyTimes", view_naming(kManyRepeats),
                    "the SQL function printf() in prescriptions"},
        HostileCase{"FormatRepeatingACharacterManyTimes",
                    view_naming("format(replace(hex(zeroblob(2000)), '00', '%!.1048000c'), 'x')"),
                    "the SQL function format() in prescriptions"},
        HostileCase{"ViewOfAViewWithPrintf",
                    "CREATE VIEW names AS SELECT '712345' AS code, " + kManyRepeats +
                        " AS name; CREATE VIEW prescriptions AS SELECT code AS national_code, "
                        "name AS trade_name, '' AS presentation FROM names;",
                    "the SQL function printf() in names"},
        HostileCase{"LikeOfTwoBuiltTexts",
                    view_naming("CASE WHEN " + kLongText + " LIKE '%' || " + kLongPattern +
                                " THEN 'yes' ELSE 'no' END"),
                    "the SQL function like() (also the LIKE operator) in prescriptions"},
        HostileCase{"GlobOfTwoBuiltTexts",
                    view_naming("CASE WHEN " + kLongText + " GLOB '*' || " + kLongPattern +
                                " THEN 'yes' ELSE 'no' END"),
                    "the SQL function glob() (also the GLOB operator) in prescriptions"},
        HostileCase{"LikeInTheViewsCondition",
                    "CREATE TABLE p (national_code TEXT, trade_name TEXT, presentation "
                    "TEXT); INSERT INTO p VALUES ('712345', 'Ibuprofeno', ''); CREATE VIEW "
                    "prescriptions AS SELECT * FROM p WHERE trade_name LIKE 'I%';",
                    "the SQL function like() (also the LIKE operator) in prescriptions"},
        HostileCase{"Random", view_naming("CAST(random() AS TEXT)"),
                    "the SQL function random() in prescriptions"},
        HostileCase{"AFunctionThatIsNotListed",
                    "CREATE TABLE p (code TEXT, name TEXT); INSERT INTO p VALUES ('712345', "
                    "'ibuprofeno'); CREATE VIEW prescriptions AS SELECT code AS national_code, "
                    "hex(name) AS trade_name, '' AS presentation FROM p;",
                    "the SQL function hex() in prescriptions"},
        HostileCase{"ReplaceOfTwoBuiltTexts",
                    view_naming("replace(" + kLongText + ", " + kLongPattern + ", 'x')"),
                    "the SQL function replace() in prescriptions"},
        // trim() given the characters to take off tries each of them at every place.
        HostileCase{"TrimWithTheCharactersToTakeOff",
                    "CREATE TABLE p (code TEXT, name TEXT); INSERT INTO p VALUES ('712345', "
                    "'xIbuprofenox'); CREATE VIEW prescriptions AS SELECT code AS national_code, "
                    "trim(name, 'x') AS trade_name, '' AS presentation FROM p;",
                    "the SQL function trim() with 2 arguments"},
        HostileCase{"RecursiveView",
                    "CREATE VIEW prescriptions AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                    "SELECT i + 1 FROM n) SELECT 'n' || i AS national_code, 'x' AS trade_name, "
                    "'' AS presentation FROM n;",
                    "the recursive query n (WITH RECURSIVE)"},
        // SQLite computes a VIRTUAL generated column while it reads the table, without asking
        // the authorizer: the statement's program shows the calls, the first one named.
        HostileCase{"ComputedColumn", kComputedColumn, "the SQL function zeroblob()"},
        // A table-valued PRAGMA prepares a statement of its own while the look-up runs.
        HostileCase{"PragmaAsATable",
                    "CREATE TABLE p (code TEXT); CREATE VIEW prescriptions AS SELECT "
                    "'712345' AS national_code, name AS trade_name, '' AS presentation "
                    "FROM pragma_table_info('p');",
                    "PRAGMA table_info while the look-up runs", true}),
    [](const auto &info) { return std::string(info.param.name); });

// A look-up reads tables and views, also a view that renames or joins columns, one with a WITH
// query, and the operators that are no SQL function.
TEST(PlainDatabases, StillFindTheirProducts) {
  const std::pair<const char *, std::string> cases[] = {
      {"Table", vt::kPrescriptionsTable + "INSERT INTO prescriptions VALUES ('712345', "
                                          "'Ibuprofeno 600 mg', '40 comprimidos');"},
      {"RenamingView",
       "CREATE TABLE products (code TEXT, name TEXT, pack TEXT); INSERT INTO products VALUES "
       "('712345', 'Ibuprofeno 600 mg', '40 comprimidos'); CREATE VIEW prescriptions AS SELECT "
       "code AS national_code, name AS trade_name, pack AS presentation FROM products;"},
      {"JoiningView",
       "CREATE TABLE names (code TEXT PRIMARY KEY, name TEXT); CREATE TABLE packs (code TEXT, "
       "pack TEXT); INSERT INTO names VALUES ('712345', 'Ibuprofeno 600 mg'), ('712346', 'Other');"
       "INSERT INTO packs VALUES ('712345', '40 comprimidos');"
       "CREATE VIEW prescriptions AS SELECT n.code AS national_code, n.name AS trade_name, "
       "p.pack AS presentation FROM names n JOIN packs p ON p.code = n.code;"},
      {"ViewOfAViewWithOperators",
       "CREATE TABLE products (code TEXT, name TEXT, count INTEGER); INSERT INTO products VALUES "
       "('712345', 'Ibuprofeno', 40); CREATE VIEW named AS SELECT code, name || ' 600 mg' AS name, "
       "CAST(count AS TEXT) || ' comprimidos' AS pack FROM products WHERE count BETWEEN 1 AND 99 "
       "AND code IN (SELECT code FROM products);"
       "CREATE VIEW prescriptions AS WITH w AS (SELECT * FROM named) SELECT code AS "
       "national_code, CASE WHEN name IS NULL THEN '' ELSE name END AS trade_name, pack AS "
       "presentation FROM w;"},
      // A view that adapts another program's table with the functions whose time grows only
      // with their arguments.
      {"ViewWithTextFunctions",
       "CREATE TABLE vendor (cn TEXT, name TEXT, pres TEXT, units INTEGER); INSERT INTO vendor "
       "VALUES ('CN712345', '  ibuprofeno 600 MG  ', NULL, 40), ('CN712346', 'Other', 'x', 1);"
       "CREATE VIEW prescriptions AS SELECT substr(cn, 3) AS national_code, "
       "upper(substr(rtrim(ltrim(name)), 1, 1)) || lower(substring(trim(name), 2)) AS "
       "trade_name, coalesce(pres, ifnull(NULL, iif(abs(units) = round(40.2), CAST(units AS "
       "TEXT) || ' comprimidos', '?'))) AS presentation FROM vendor WHERE "
       "nullif(typeof(cn), 'null') IS NOT NULL AND length(cn) = 8;"},
      {"StoredComputedColumn",
       "CREATE TABLE prescriptions (national_code TEXT, name TEXT, trade_name TEXT AS "
       "(name || ' 600 mg') STORED, presentation TEXT); INSERT INTO prescriptions (national_code, "
       "name, presentation) VALUES ('712345', 'Ibuprofeno', '40 comprimidos');"},
  };
  for (const auto &[name, sql] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto path = dir.path() / "prescriptions.db";
    vt::write_sqlite_db(path, sql);
    auto db = open_prescription_db(path);
    ASSERT_TRUE(db.has_value()) << db.error();
    CapturedLog log;
    EXPECT_EQ(lookup_product(**db, "712345"), (ProductInfo{"Ibuprofeno 600 mg", "40 comprimidos"}));
    EXPECT_EQ(lookup_product(**db, "999999"), std::nullopt);
    EXPECT_TRUE(log.messages(log::kPrescriptionDb).empty())
        << ::testing::PrintToString(log.lines());
  }
}

// A database in WAL mode, on a read-only file: the guard lets the connection's own settings
// through, and the log is read without being made.
TEST(PlainDatabases, WalModeOnAReadOnlyFileFindsItsProducts) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  write_db_in_mode(path, "wal", kSampleRow);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace);
  auto db = open_prescription_db(path);
  ASSERT_TRUE(db.has_value()) << db.error();
  EXPECT_EQ(lookup_product(**db, "712345"),
            (ProductInfo{"Ibuprofeno Velunor 600 mg", "40 comprimidos"}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"prescriptions.db"});
}

// Another program changes the schema while the database is open: SQLite would prepare the
// look-up again by itself, outside the guard; the program prepares it again under the guard.
TEST(PlainDatabases, SchemaChangedByAnotherProgramIsGuardedToo) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  vt::write_sqlite_db(path, kSampleRow);
  auto db = open_prescription_db(path, {.max_connections = 1});
  ASSERT_TRUE(db.has_value()) << db.error();
  const auto &opened = **db;
  EXPECT_EQ(name_of(opened, "712345"), "Ibuprofeno Velunor 600 mg");

  OtherProgram writer(path);
  writer.run("CREATE INDEX by_code ON prescriptions (national_code);");
  {
    CapturedLog log;
    EXPECT_EQ(name_of(opened, "712345"), "Ibuprofeno Velunor 600 mg");
    EXPECT_TRUE(log.messages(log::kPrescriptionDb).empty())
        << ::testing::PrintToString(log.lines());
  }

  writer.run("DROP TABLE prescriptions; " + kComputedColumn);
  CapturedLog log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(name_of(opened, "712345"), "(no name)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(log.messages(log::kPrescriptionDb),
            std::vector<std::string>{"Database error looking up 712345: authorization denied "
                                     "(code 23): the product database asks for the SQL function "
                                     "zeroblob(), which a look-up does not allow"});
}

// Every row of this view is kept for the sort, in the in-memory temporary store: without a bound
// the look-up takes gigabytes before its deadline. It calls no SQL function: 10^9 rows of a
// thousand-character name, sorted by two of them.
const std::string kSortedEndlessView =
    thousand_rows(std::string(1000, 'n')) +
    "CREATE VIEW prescriptions AS SELECT '712345' AS national_code, a.x AS trade_name, "
    "'p' AS presentation FROM d a, d b, d c ORDER BY b.x || c.x;";
TEST(PrescriptionDbMemory, RunawayLookupEndsOutOfMemoryWithinTheHeapLimit) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  vt::write_sqlite_db(path, kSortedEndlessView);
  // A deadline far away: the memory bound, not the clock, must end the look-up.
  auto db = open_prescription_db(path, {.max_connections = 1, .lookup_deadline = 120s});
  ASSERT_TRUE(db.has_value()) << db.error();
  sqlite3 *handle = nullptr;
  {
    auto lease = (*db)->pool().acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error();
    handle = (*lease)->handle(); // the pool's only connection, used by the look-up below
  }
  // A guard so that a build without the bound fails here instead of taking the machine's memory.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    while (!done) {
      if (sqlite3_memory_used() > 4 * kSqliteHeapLimitBytes)
        sqlite3_interrupt(handle);
      std::this_thread::sleep_for(1ms);
    }
  });
  sqlite3_memory_highwater(1);
  CapturedLog log;
  const auto product = lookup_product(**db, "712345");
  done = true;
  guard.join();

  EXPECT_EQ(product, std::nullopt);
  EXPECT_LE(sqlite3_memory_highwater(0), kSqliteHeapLimitBytes);
  EXPECT_EQ(
      log.messages(log::kPrescriptionDb),
      std::vector<std::string>{"Database error looking up 712345: out of memory (code 7): the "
                               "look-up needed more than the 256 MiB of memory that the "
                               "database may take"});
  // The memory is given back; other look-ups go on as before.
  EXPECT_LT(sqlite3_memory_used(), kSqliteHeapLimitBytes / 4);
  vt::write_sqlite_db(dir.path() / "other.db", kFixtureRows);
  auto other = open_prescription_db(dir.path() / "other.db");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_TRUE(lookup_product(**other, "123456").has_value());
}

// ---------------------------------------------------------------------------------------------
// Every opening and look-up ends by its deadline, whatever the database holds

namespace {

constexpr auto kBoundsDeadline = 2s;
// How long past its deadline an opening or a look-up may take to end: it is ended at the next
// read of the file or step of its statement, which takes microseconds; the rest is for a busy
// machine under the thread checker.
constexpr auto kEndingTime = 2s;

// A database that no look-up can serve in time, none calling an SQL function: made by `sql`
// (and `log`, the bytes of its write-ahead log, when there are some), and the error its opening,
// or else its look-up, ends with.
struct BoundCase {
  const char *name;
  std::string sql;
  std::string error; // of the opening when `at_opening`, else of the look-up (after its prefix)
  bool at_opening = true;
  bool found_in_time_too = false; // a fast machine may find the product within the deadline
  std::string log;
  // The deadline of the opening and the look-up. A database refused for what its schema holds
  // is refused once SQLite has read the schema, which takes a busy machine under a sanitizer
  // seconds for 20 000 views: it has time enough for that, so that its error is always the same.
  std::chrono::milliseconds deadline = kBoundsDeadline;
};

void PrintTo(const BoundCase &c, std::ostream *os) { *os << c.name; }

class DatabasesBeyondBounds : public ::testing::TestWithParam<BoundCase> {};

// `count` views, each reading the one before: `v1` reads `t`, `prescriptions` reads the last.
// Written into the schema directly: made one by one, the views would take minutes.
std::string view_chain(int count) {
  return "CREATE TABLE t (national_code TEXT, trade_name TEXT, presentation TEXT); INSERT INTO t "
         "VALUES ('712345', 'Ibuprofeno', ''); PRAGMA writable_schema = ON; WITH RECURSIVE n(i) "
         "AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count - 1) +
         ") INSERT INTO sqlite_master SELECT 'view', 'v' || i, 'v' || i, 0, 'CREATE VIEW v' || i "
         "|| ' AS SELECT * FROM ' || CASE WHEN i = 1 THEN 't' ELSE 'v' || (i - 1) END FROM n; "
         "INSERT INTO sqlite_master VALUES ('view', 'prescriptions', 'prescriptions', 0, 'CREATE "
         "VIEW prescriptions AS SELECT * FROM v" +
         std::to_string(count - 1) + "');";
}

// Random bytes, the same at each run.
std::string noise(std::size_t bytes) {
  std::mt19937 random(7);
  std::string out(bytes, '\0');
  for (char &c : out)
    c = static_cast<char>(random());
  return out;
}

} // namespace

TEST_P(DatabasesBeyondBounds, EndByTheDeadlineWithAClearErrorAndWriteNothing) {
  const BoundCase &c = GetParam();
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  vt::write_sqlite_db(path, c.sql);
  std::vector<std::string> files{"prescriptions.db"};
  if (!c.log.empty()) {
    std::ofstream(dir.path() / "prescriptions.db-wal", std::ios::binary) << c.log;
    files.push_back("prescriptions.db-wal");
  }
  const std::string bytes = file_bytes(path);
  const auto ends_in_time = [&](auto started) {
    return std::chrono::steady_clock::now() - started < c.deadline + kEndingTime;
  };
  {
    auto started = std::chrono::steady_clock::now();
    auto db = open_prescription_db(path, {.lookup_deadline = c.deadline});
    EXPECT_TRUE(ends_in_time(started));
    if (c.at_opening) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error(), c.error);
    } else {
      ASSERT_TRUE(db.has_value()) << db.error();
      CapturedLog log;
      started = std::chrono::steady_clock::now();
      const auto product = lookup_product(**db, "712345");
      EXPECT_TRUE(ends_in_time(started));
      const auto messages = log.messages(log::kPrescriptionDb);
      if (!(c.found_in_time_too && product.has_value())) {
        EXPECT_EQ(product, std::nullopt);
        EXPECT_EQ(messages,
                  std::vector<std::string>{"Database error looking up 712345: " + c.error});
      }
      (*db)->pool().work().wait_until_none_running(std::chrono::steady_clock::now() + 60s);
    }
  }
  EXPECT_TRUE(file_bytes(path) == bytes) << "the database changed";
  EXPECT_EQ(names_in(dir.path()), files);
}

INSTANTIATE_TEST_SUITE_P(
    Databases, DatabasesBeyondBounds,
    ::testing::Values(
        // Three keys of 10 MB on pages of 512 bytes: each comparison of two keys in a seek reads
        // 20 000 pages, and a step of the statement makes several.
        BoundCase{"HugeIndexKeys",
                  "PRAGMA page_size = 512; CREATE TABLE k (key TEXT PRIMARY KEY, v TEXT) WITHOUT "
                  "ROWID; INSERT INTO k SELECT replace(hex(zeroblob(10000000)), '00', c), c FROM "
                  "(SELECT 'a' AS c UNION ALL SELECT 'b' UNION ALL SELECT 'c'); CREATE VIEW "
                  "prescriptions AS SELECT '712345' AS national_code, a.v AS trade_name, b.v || "
                  "c.v || d.v AS presentation FROM k a, k b, k c, k d WHERE a.key > 'a' AND "
                  "b.key > 'a' AND c.key > 'a' AND d.key > 'a' AND a.key < 'z' AND b.key < 'z' "
                  "AND c.key < 'z' AND d.key < 'z' ORDER BY 3 DESC;",
                  "interrupted (code 9): the look-up ran longer than 2000 ms", false, true},
        // 1.5 million names sorted: SQLite sorts rows kept in memory in one step that nothing
        // ends; in its temporary files, in runs, step by step.
        BoundCase{"ViewSortingMillionsOfRows",
                  "CREATE TABLE r (t TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i "
                  "+ 1 FROM n WHERE i < 1500000) INSERT INTO r SELECT 'Name ' || (i * 7919 % "
                  "1500000) FROM n; CREATE VIEW prescriptions AS SELECT '712345' AS "
                  "national_code, t AS trade_name, '' AS presentation FROM r ORDER BY t COLLATE "
                  "NOCASE;",
                  "interrupted (code 9): the look-up ran longer than 2000 ms", false, true},
        // SQLite expands each view into the one below it, recursively, in one call: 20 000 of
        // them overflow a thread's stack.
        BoundCase{"ChainOfTwentyThousandViews", view_chain(20000),
                  "the database's schema has 20001 entries, more than the 5000 a product "
                  "database may have",
                  true, false, "", 60s},
        BoundCase{"ChainOfThreeHundredViews", view_chain(300),
                  "the database's schema has 300 views, more than the 250 a product database "
                  "may have",
                  true, false, "", 60s},
        // Reading a schema of 300 000 tables takes SQLite minutes.
        BoundCase{"SchemaOfManyTables",
                  "CREATE TABLE prescriptions (national_code TEXT, trade_name TEXT, presentation "
                  "TEXT); CREATE TABLE t0 (a); PRAGMA writable_schema = ON; WITH RECURSIVE n(i) "
                  "AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) INSERT INTO "
                  "sqlite_master SELECT 'table', 't' || i, 't' || i, (SELECT rootpage FROM "
                  "sqlite_master WHERE name = 't0'), 'CREATE TABLE t' || i || ' (a)' FROM n;",
                  "interrupted (code 9): opening the database ran longer than 2000 ms"},
        // A log of random bytes and no index beside it: SQLite, which may not reset it, would
        // try it a hundred times over some seconds and then fail with "locking protocol".
        BoundCase{"WriteAheadLogOfRandomBytes",
                  "PRAGMA journal_mode = WAL; " + vt::kPrescriptionsTable +
                      "INSERT INTO prescriptions VALUES ('712345', 'Ibuprofeno', '');",
                  "locking protocol (code 15): the database's write-ahead log is damaged or "
                  "belongs to another file",
                  true, false, noise(64 * 1024)}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// Views that each read the one below twice: SQLite copies each view's query for every place
// that reads it, 2^`levels` copies in one call that nothing ends, which takes it a fraction of a
// second at 13 levels and seconds at 14.
std::string doubling_views(int levels) {
  std::string sql = vt::kPrescriptionsTable + "ALTER TABLE prescriptions RENAME TO v0;";
  for (int i = 1; i <= levels; ++i)
    sql += "CREATE VIEW " + (i == levels ? std::string("prescriptions") : "v" + std::to_string(i)) +
           " AS SELECT a.national_code, a.trade_name, b.presentation FROM v" +
           std::to_string(i - 1) + " a, v" + std::to_string(i - 1) +
           " b WHERE a.national_code = b.national_code;";
  return sql;
}

} // namespace

// Preparing a statement that SQLite cannot interrupt ends for the program at its deadline, and
// goes on alone, on its own connection, until it ends.
TEST(PrescriptionDbDeadline, OpeningThatCannotBeInterruptedIsLeftAtItsDeadline) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  vt::write_sqlite_db(path, doubling_views(13));
  ConnectionPool pool(sqlite_file_name(path.string()), {.lookup_deadline = 10ms});
  const auto started = std::chrono::steady_clock::now();
  const auto opened = pool.open_first();
  EXPECT_LT(std::chrono::steady_clock::now() - started, kEndingTime);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "interrupted (code 9)");
  EXPECT_EQ(pool.open_connections(), 0u);
  EXPECT_TRUE(pool.work().wait_until_none_running(std::chrono::steady_clock::now() + 60s));
}

namespace {

// Work that waits until the test lets it through.
struct HeldWork {
  std::mutex mutex;
  std::condition_variable changed;
  bool through = false;
  void wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return through; });
  }
  void let_through() {
    {
      const std::lock_guard lock(mutex);
      through = true;
    }
    changed.notify_all();
  }
};

} // namespace

// While the work of an opening left at its deadline still runs, no other opening starts: a
// database whose every opening runs late leaves one thread behind, not one a look-up.
TEST(PrescriptionDbDeadline, NoOpeningStartsWhileOneLeftLateStillRuns) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  vt::write_sqlite_db(path, kSampleRow);
  ConnectionPool pool(sqlite_file_name(path.string()), {});
  auto held = std::make_shared<HeldWork>();
  {
    const SqliteDeadline deadline(std::chrono::steady_clock::now() + 10ms);
    ASSERT_EQ(pool.work().run([held] { held->wait(); }, [] {}), BoundedWork::Outcome::Late);
  }
  const auto opened = pool.open_first();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(),
            "an earlier opening of the database ran past its deadline and is still running");
  held->let_through();
  ASSERT_TRUE(pool.work().wait_until_none_running(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(pool.open_first().has_value());
}

// A look-up whose schema changed into one that takes long to prepare ends at its deadline, and
// the connection it prepared on is not used again.
TEST(PrescriptionDbDeadline, LookUpPreparedPastItsDeadlineLetsItsConnectionGo) {
  TempDir dir;
  const auto path = dir.path() / "prescriptions.db";
  vt::write_sqlite_db(path, kSampleRow);
  auto db = open_prescription_db(path, {.max_connections = 1, .lookup_deadline = 200ms});
  ASSERT_TRUE(db.has_value()) << db.error();
  OtherProgram writer(path);
  writer.run("DROP TABLE prescriptions; " + doubling_views(14));
  CapturedLog log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(lookup_product(**db, "712345"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kEndingTime);
  EXPECT_EQ(log.messages(log::kPrescriptionDb),
            std::vector<std::string>{"Database error looking up 712345: interrupted (code 9): "
                                     "the look-up ran longer than 200 ms"});
  EXPECT_EQ((*db)->pool().open_connections(), 0u);
  EXPECT_TRUE((*db)->pool().work().wait_until_none_running(std::chrono::steady_clock::now() + 60s));
}

// Where SQLite is built to weigh bound values against an index's statistics (STAT4), it would
// prepare the look-up again at its first step, outside the guard, which refuses that; the
// connections keep each statement's plan instead.
TEST_F(PrescriptionDbTest, ConnectionsKeepTheirStatementsPlans) {
  auto db = open();
  auto lease = db->pool().acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error();
  int keeps = -1;
  ASSERT_EQ(sqlite3_db_config((*lease)->handle(), SQLITE_DBCONFIG_ENABLE_QPSG, -1, &keeps),
            SQLITE_OK);
  EXPECT_EQ(keeps, 1);
}
