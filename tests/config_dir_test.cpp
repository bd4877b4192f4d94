// The configuration folder, the remembered export folder, and the file and text helpers under
// them (atomic writes, UTF-8 decoding and trimming).

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "common/config_dir.h"
#include "common/utf8.h"
#include "support/paths.h"
#include "support/scoped_env.h"

using namespace velunor;
using velunor::decode_utf8_lossy;
using velunor::encode_utf8;
using velunor::is_valid_utf8;
using velunor::trim_unicode_whitespace;
using velunor::testing::ScopedEnv;
namespace fs = std::filesystem;
using velunor::testing::TempDir;

namespace {

// Moves the whole process into a folder for the object's lifetime and back in the destructor, so
// the old folder returns even when an ASSERT leaves the test early. Declare it after the TempDir
// it enters: locals are destroyed in reverse order, so the process leaves the folder before that
// object goes.
class ScopedCwd {
public:
  // The old folder has to be stored before the change; the member initialiser runs ahead of the
  // constructor's body.
  explicit ScopedCwd(const fs::path &to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

private:
  fs::path old_;
};

// Binary mode keeps line ends and zero bytes as they are. A file that cannot be opened gives an
// empty string, so a missing file shows up as a failed comparison, not as an error.
std::string read_all(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The unnamed stream closes at the end of the statement, so the next
// statement already sees all the bytes.
void write_all(const fs::path &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Counts direct entries, hidden ones included but not "." and "..", so a leftover temporary file
// raises the number. Throws when the folder does not exist.
size_t entries(const fs::path &folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

} // namespace

// ---- The configuration folder ----

TEST(ConfigDir, UnsetVariableMeansVelunorUnderTheHomeFolder) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv c(kConfigDirVariable, std::nullopt);
  EXPECT_EQ(config_dir(), home.path() / ".velunor");

  const fs::path exports = home.path() / "exports";
  // The folder must exist, because reading gives back existing folders only. The PDF named below
  // is never made: just its parent path is stored.
  fs::create_directory(exports);
  remember_export_dir(exports / "QZ1.pdf");
  EXPECT_EQ(read_all(home.path() / ".velunor" / "last_pdf_export_dir"), exports.string());
  EXPECT_EQ(read_remembered_export_dir(), exports);
}

TEST(ConfigDir, VariableIsUsedUnchangedAndReadOnEveryCall) {
  TempDir home, first, second;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv c(kConfigDirVariable, first.path().string());
  EXPECT_EQ(config_dir(), first.path());
  ::setenv(kConfigDirVariable, second.path().string().c_str(), 1);
  // A value kept from the first call would still give the first folder here.
  EXPECT_EQ(config_dir(), second.path());
  remember_export_dir(home.path() / "a.pdf");
  EXPECT_TRUE(fs::exists(second.path() / "last_pdf_export_dir"));
  EXPECT_FALSE(fs::exists(first.path() / "last_pdf_export_dir"));
}

TEST(ConfigDir, InvalidUtf8VariableFallsBackToTheHomeFolder) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // The bytes FF and FE occur nowhere in UTF-8. The whole value is dropped; it is not decoded with
  // replacement characters as a remembered folder's name is.
  ScopedEnv c(kConfigDirVariable, std::string("/tmp/\xff\xfe"));
  EXPECT_EQ(config_dir(), home.path() / ".velunor");
}

// An empty value counts as set, so there is no fallback to the home folder. The configuration path
// is then empty and the stored file's name is relative to the current folder, which is why the
// test moves into a temporary one.
TEST(ConfigDir, EmptyVariableMeansTheCurrentFolder) {
  TempDir cwd, exports;
  ScopedEnv c(kConfigDirVariable, std::string());
  ScopedCwd in(cwd.path());
  EXPECT_EQ(config_dir(), fs::path());
  remember_export_dir(exports.path() / "r.pdf");
  EXPECT_EQ(read_all(cwd.path() / "last_pdf_export_dir"), exports.path().string());
  EXPECT_EQ(read_remembered_export_dir(), exports.path());
}

TEST(ConfigDir, MissingNestedFolderIsCreatedOnRemembering) {
  TempDir root, exports;
  const fs::path nested = root.path() / "a" / "b" / "c";
  ScopedEnv c(kConfigDirVariable, nested.string());
  EXPECT_EQ(read_remembered_export_dir(), std::nullopt);
  EXPECT_FALSE(fs::exists(nested)); // reading creates nothing
  remember_export_dir(exports.path() / "r.pdf");
  const std::string stored = read_all(nested / "last_pdf_export_dir");
  EXPECT_EQ(stored, exports.path().string());
  // The file holds the path's bytes alone, with no line end added; the reader accepts one all the
  // same.
  EXPECT_NE(stored.back(), '\n');
}

TEST(ConfigDir, RememberingReplacesTheFileAndLeavesNoTemporaryFiles) {
  TempDir config, one, two;
  ScopedEnv c(kConfigDirVariable, config.path().string());
  remember_export_dir(one.path() / "x.pdf");
  remember_export_dir(two.path() / "y.pdf");
  EXPECT_EQ(read_all(config.path() / "last_pdf_export_dir"), two.path().string());
  // The single entry is the remembered path's own file; a second would be a temporary file left by
  // one of the two writes.
  EXPECT_EQ(entries(config.path()), 1u);
}

TEST(ConfigDir, PathWithoutFolderIsNotRemembered) {
  TempDir config;
  ScopedEnv c(kConfigDirVariable, config.path().string());
  // A bare file name has an empty parent path, so there is no folder to store and not even an
  // empty file is written.
  remember_export_dir("report.pdf");
  EXPECT_EQ(entries(config.path()), 0u);
}

TEST(ConfigDir, FolderWithInvalidUtf8IsWrittenWithReplacementCharacters) {
  TempDir config, root;
  ScopedEnv c(kConfigDirVariable, config.path().string());
  // E9 opens a three-byte sequence in UTF-8 but nothing follows it, so it becomes one U+FFFD,
  // stored as EF BF BD. The folder is never created: remembering does not ask whether it exists.
  const fs::path odd = root.path() / "caf\xe9";
  remember_export_dir(odd / "r.pdf");
  EXPECT_EQ(read_all(config.path() / "last_pdf_export_dir"),
            root.path().string() + "/caf\xef\xbf\xbd");
}

TEST(ConfigDir, UnwritableConfigurationFolderIsSilent) {
  TempDir root, exports;
  write_all(root.path() / "file", "x");
  // A regular file in the middle of the path makes creating the folder fail for every user, even
  // root, whom permission bits would not stop.
  ScopedEnv c(kConfigDirVariable, (root.path() / "file" / "sub").string());
  remember_export_dir(exports.path() / "r.pdf"); // neither throws nor crashes
  EXPECT_EQ(read_remembered_export_dir(), std::nullopt);
}

// One content of the stored file and whether reading it must give the exports folder or nothing.
struct StoredCase {
  const char *label;
  std::string content; // "{dir}" stands for an existing folder, "{file}" for a file
  bool remembered;
};

class RememberedFolder : public ::testing::TestWithParam<StoredCase> {};

// googletest calls this to show the parameter; without it, it would print the struct's raw bytes.
void PrintTo(const StoredCase &c, std::ostream *os) { *os << c.label; }

TEST_P(RememberedFolder, FileContentRules) {
  TempDir config, exports;
  ScopedEnv c(kConfigDirVariable, config.path().string());
  std::string content = GetParam().content;
  // Temporary paths are known only once the test runs, after the parameter list was built, so the
  // cases carry placeholders. The lengths 5 and 6 are those of "{dir}" and "{file}".
  if (const auto at = content.find("{dir}"); at != std::string::npos)
    content.replace(at, 5, exports.path().string());
  // The path put in is that of the stored file itself, which exists once written below: an
  // existing path that is no folder.
  if (const auto at = content.find("{file}"); at != std::string::npos)
    content.replace(at, 6, (config.path() / "last_pdf_export_dir").string());
  write_all(config.path() / "last_pdf_export_dir", content);
  const auto folder = read_remembered_export_dir();
  if (GetParam().remembered)
    EXPECT_EQ(folder, exports.path());
  else
    EXPECT_EQ(folder, std::nullopt);
}

// White space is trimmed at both ends, Unicode kinds included: C2 A0, E3 80 80 and E2 80 A8 are
// U+00A0, U+3000 and U+2028. One invalid byte rejects the whole content. The labels become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RememberedFolder,
    ::testing::Values(StoredCase{"plain", "{dir}", true}, StoredCase{"line_end", "{dir}\n", true},
                      StoredCase{"crlf_and_spaces", "  \t{dir} \r\n", true},
                      StoredCase{"unicode_spaces", "\xc2\xa0{dir}\xe3\x80\x80\xe2\x80\xa8", true},
                      StoredCase{"empty", "", false}, StoredCase{"only_spaces", " \n\t ", false},
                      StoredCase{"invalid_utf8", "{dir}\xff", false},
                      StoredCase{"missing_folder", "{dir}/gone", false},
                      StoredCase{"names_a_file", "{file}", false}),
    [](const auto &info) { return std::string(info.param.label); });

TEST(ConfigDir, NoFileMeansNoRememberedFolder) {
  TempDir config;
  ScopedEnv c(kConfigDirVariable, config.path().string());
  EXPECT_EQ(read_remembered_export_dir(), std::nullopt);
}

TEST(ConfigDir, DeletedFolderIsForgottenAndAFileIsNoFolder) {
  TempDir config, root;
  ScopedEnv c(kConfigDirVariable, config.path().string());
  const fs::path gone = root.path() / "gone";
  fs::create_directory(gone);
  remember_export_dir(gone / "r.pdf");
  // Stops the test here if the folder was never remembered; otherwise the empty results below
  // would prove nothing.
  ASSERT_EQ(read_remembered_export_dir(), gone);
  // The stored file still names the folder; what changes the answer is the check made on each
  // read.
  fs::remove(gone);
  EXPECT_EQ(read_remembered_export_dir(), std::nullopt);
  write_all(gone, "now a file");
  EXPECT_EQ(read_remembered_export_dir(), std::nullopt);
}

// ---- Atomic writes ----

TEST(AtomicFile, CreatesAndReplaces) {
  TempDir dir;
  const fs::path target = dir.path() / "out.bin";
  // The explicit length 7 keeps the zero byte and the "x" after it; built from the literal alone,
  // the string would end after "first".
  ASSERT_TRUE(write_file_atomically(target, std::string("first\0x", 7)));
  EXPECT_EQ(read_all(target), std::string("first\0x", 7));
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(read_all(target), "second");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(AtomicFile, FailedWriteKeepsTheExistingFile) {
  TempDir dir;
  const fs::path target = dir.path() / "report.pdf";
  write_all(target, "old report");
  // Limit the size of written files so that the new content cannot be written.
  std::signal(SIGXFSZ, SIG_IGN);
  // By default SIGXFSZ ends the process. With it ignored, a write beyond the limit fails with
  // EFBIG instead, whose text is checked below.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit limit = old;
  // Only the soft limit is lowered, so it may be raised again without privileges. Of the 100,000
  // bytes at most 4,096 fit, so the write fails partway and not at its start.
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto written = write_file_atomically(target, std::string(100000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The old limit is back before this check, since it holds for the whole process and a failing
  // ASSERT would return with it still lowered.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large");
  EXPECT_EQ(read_all(target), "old report");
  EXPECT_EQ(entries(dir.path()), 1u); // the temporary file is gone
}

TEST(AtomicFile, ErrorsCarryTheSystemText) {
  TempDir dir;
  write_all(dir.path() / "file", "x");
  // The three failures are ENOTDIR, ENOENT and EISDIR: a file used as a folder, a missing parent,
  // which is not created here, and a target that is itself a folder.
  const auto below_file = write_file_atomically(dir.path() / "file" / "a.pdf", "x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error(), "Not a directory");
  const auto missing = write_file_atomically(dir.path() / "missing" / "a.pdf", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  const auto folder = write_file_atomically(dir.path(), "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(AtomicFile, KeepsThePermissionsOfAReplacedFile) {
  TempDir dir;
  const fs::path target = dir.path() / "photo.png";
  write_all(target, "x");
  // Mode 0640 differs from the 0600 of a private temporary file and from the 0644 a new file gets
  // under the common umask 022, so neither would pass by chance.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_file_atomically(target, "y"));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(AtomicFile, WritingThroughASymbolicLinkReplacesItsTarget) {
  TempDir dir;
  fs::create_directory(dir.path() / "reports");
  fs::create_directory(dir.path() / "links");
  const fs::path target = dir.path() / "reports" / "sheet.pdf";
  write_all(target, "old");
  // A relative link, and a link to that link.
  const fs::path link = dir.path() / "links" / "sheet.pdf";
  // A relative link is resolved from the folder that holds it: from "links", this leads to
  // reports/sheet.pdf, whatever the current folder is.
  fs::create_symlink("../reports/sheet.pdf", link);
  const fs::path second = dir.path() / "latest.pdf";
  fs::create_symlink(link, second);

  ASSERT_TRUE(write_file_atomically(link, "through the link"));
  EXPECT_EQ(read_all(target), "through the link");
  // Renaming a temporary file onto the link's own path would turn the link into a regular file,
  // and the target would keep its old content.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "../reports/sheet.pdf");

  ASSERT_TRUE(write_file_atomically(second, "through two links"));
  EXPECT_EQ(read_all(target), "through two links");
  EXPECT_TRUE(fs::is_symlink(second));
  EXPECT_TRUE(fs::is_symlink(link));
  // No temporary file is left in either folder.
  EXPECT_EQ(entries(dir.path() / "reports"), 1u);
  EXPECT_EQ(entries(dir.path() / "links"), 1u);
}

TEST(AtomicFile, DanglingLinkCreatesItsTargetAndALoopFails) {
  TempDir dir;
  const fs::path link = dir.path() / "new.pdf";
  // The target does not exist yet; its relative name places it beside the link.
  fs::create_symlink("created.pdf", link);
  ASSERT_TRUE(write_file_atomically(link, "new"));
  EXPECT_EQ(read_all(dir.path() / "created.pdf"), "new");
  EXPECT_TRUE(fs::is_symlink(link));

  // Each link names the other, so following them never reaches a file. The writer must report this
  // and leave the links in place.
  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  const auto looped = write_file_atomically(dir.path() / "loop-a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "loop-a"));
}

// ---- UTF-8 helpers ----

TEST(Utf8Text, ValidityAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("Código ñ € 😀"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));         // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));     // surrogate
  // F4 90 80 80 would decode to U+110000, one past the last code point.
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80")); // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("abc\xe2\x82"));      // cut short
  // Each maximal ill-formed subsequence becomes one U+FFFD.
  EXPECT_EQ(decode_utf8_lossy("a\xe2\x82"
                              "b"),
            U"a\uFFFDb");
  // Neither byte can begin a sequence, so each gets its own replacement character, unlike the
  // cut-off pair above, which shares one.
  EXPECT_EQ(decode_utf8_lossy("\xff\xfe"), U"\uFFFD\uFFFD");
  EXPECT_EQ(decode_utf8_lossy("\xf0\x9f\x98\x80"), U"\U0001F600");
  EXPECT_EQ(encode_utf8(U"ñ\U0001F600"), "ñ😀");
}

TEST(Utf8Text, TrimsUnicodeWhiteSpaceOnly) {
  // The space between "a" and "b" stays; only the ends are trimmed, here of U+00A0 and U+2003 as
  // well as the ASCII kinds.
  EXPECT_EQ(trim_unicode_whitespace(" \t\r\n/a b\u00a0\u2003"), "/a b");
  EXPECT_EQ(trim_unicode_whitespace("\u200b/a"), "\u200b/a"); // zero width space is no space
  EXPECT_EQ(trim_unicode_whitespace(" \u3000 "), "");
  EXPECT_EQ(trim_unicode_whitespace(""), "");
}
