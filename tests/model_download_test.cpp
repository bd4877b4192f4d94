// Model provisioning: the download of a missing model from a loopback HTTPS server (made with
// Python's http.server and a certificate made by openssl for each run), its failures, the
// download lock and the progress bar.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/logging.h"
#include "scan/model/model_provider.h"
#include "scan/model/progress_bar.h"
#include "scan/model/yolo.h"
#include "scan/read/barcode_decoder.h"
#include "support/model_fixture.h"
#include "support/paths.h"
#include "support/target_messages.h"

using namespace velunor;
using namespace velunor::scan;
namespace vt = velunor::testing;
namespace fs = std::filesystem;

namespace {

// The download tests call ensure_model, mostly with a request aimed at one local server process,
// then compare the model's folder, the server's request log and the messages logged under
// log::kYolo with exact lists. The suite setup builds the served model before it starts the server
// that reads it. Each test has its own home_ folder and starts with an emptied request log, so
// those lists hold nothing from earlier tests. The ProgressLine and ModelSettings tests need no
// server and compare returned text and paths. Some tests change environment variables, standard
// error or a file size limit, which belong to the whole process, so the order of changing and
// restoring matters.
constexpr const char *kNotFound = "📥 Model not found. Downloading from Hugging Face...";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lists everything in the folder, so a leftover temporary file shows up in a comparison. The error
// code overload makes a missing folder an empty list instead of an exception, and sorting is
// needed because directory order is unspecified.
std::vector<std::string> entries(const fs::path &folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The loopback server, started once for the whole file.
class HttpsServer {
public:
  HttpsServer(const fs::path &dir, const fs::path &model) : log_(dir / "requests.log") {
    const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
    const std::string openssl = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' "
        ">/dev/null 2>&1",
        key.string(), cert.string());
    if (std::system(openssl.c_str()) != 0)
      throw std::runtime_error("openssl failed");
    // The certificate is self-signed, so it is its own authority: a client that is given this file
    // as its trust root accepts the server.
    ca_file_ = cert;
    // With exec the server takes the place of the shell that popen starts, so pclose later waits
    // for the server itself.
    const std::string command = fmt::format(
        "exec '{}' '{}' --cert '{}' --key '{}' --model '{}' --log '{}' 2>/dev/null",
        vt::kModelPython, (vt::source_dir() / "tests" / "fixtures" / "https_server.py").string(),
        cert.string(), key.string(), model.string(), log_.string());
    pipe_ = ::popen(command.c_str(), "r");
    // This read blocks until the server has printed two numbers, so port_ is known before a test
    // can build an address. If the server ends without printing them, the count is not 2.
    if (!pipe_ || std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2)
      throw std::runtime_error("the HTTPS server did not start");
  }
  // The signal must come before pclose, which waits for the process to end and would otherwise
  // hang on a running server. The check for a positive id matters because kill with 0 would signal
  // the whole process group of the tests.
  ~HttpsServer() {
    if (pid_ > 0)
      ::kill(pid_, SIGTERM);
    if (pipe_)
      ::pclose(pipe_);
  }

  // The path is appended as it stands, so it must begin with a slash; it may carry a query such as
  // "?wait=5".
  std::string url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }
  const fs::path &ca_file() const { return ca_file_; }
  // Reads the log afresh on each call, one request per line in the order written. The lines hold
  // the path without its query: "/model?wait=0.3" appears as "/model".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      out.push_back(line);
    return out;
  }
  void forget_requests() const { std::ofstream(log_, std::ios::trunc); }

private:
  fs::path log_;
  fs::path ca_file_;
  FILE *pipe_ = nullptr;
  int port_ = 0;
  int pid_ = 0;
};

// Points standard error somewhere else for the life of the object.
class StderrTo {
public:
  // The old descriptor is duplicated before dup2 replaces it, so the destructor can put it back.
  // The change is made on the descriptor itself and so affects every thread and library in the
  // process. The caller still owns fd and closes it.
  explicit StderrTo(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

private:
  int saved_;
};

class ModelDownload : public ::testing::Test {
protected:
  // The padding brings the model to 1.00 MiB. The terminal test expects that size in its last
  // line, and the full disk test needs a file larger than its 256 KiB limit.
  static void SetUpTestSuite() {
    shared_ = std::make_unique<vt::TempDir>();
    served_ = vt::cached_models(R"([
      {"file": "served.onnx", "pad_bytes": 1048576,
       "queries": [{"box": [0.5, 0.5, 0.25, 0.125], "logit": 3.0}]}])") /
              "served.onnx";
    server_ = std::make_unique<HttpsServer>(shared_->path(), served_);
  }
  // The server goes first because its certificate, key and log lie in the shared folder. A second
  // call does nothing, since both pointers are then null.
  static void TearDownTestSuite() {
    server_.reset();
    shared_.reset();
  }
  void SetUp() override { server_->forget_requests(); }

  // A request that trusts the test certificate. Tests change single fields of the returned copy to
  // provoke a failure.
  DownloadRequest request(std::string_view path) const {
    DownloadRequest r;
    r.url = server_->url(path);
    r.ca_file = server_->ca_file();
    r.connect_timeout_seconds = 5;
    return r;
  }
  // The same layout that default_model_path builds under HOME, so a test that points HOME at home_
  // makes with_default_yolo use this folder.
  fs::path models() const { return home_.path() / ".velunor" / "models"; }
  fs::path model_path() const { return models() / "barcode_detector.onnx"; }

  vt::TempDir home_;
  static inline std::unique_ptr<vt::TempDir> shared_;
  static inline fs::path served_;
  static inline std::unique_ptr<HttpsServer> server_;
};

TEST_F(ModelDownload, MissingModelIsDownloadedIntoPlace) {
  vt::TargetMessages log;
  auto done = ensure_model(model_path(), request("/model"));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(model_path()), read_file(served_));
  // The exact list also shows that no temporary or lock file stays beside the model.
  EXPECT_EQ(entries(models()), std::vector<std::string>{"barcode_detector.onnx"});
  EXPECT_EQ(
      log.of(log::kYolo, " INFO"),
      (std::vector<std::string>{kNotFound, "✅ Model downloaded to " + model_path().string()}));
  EXPECT_EQ(server_->requests(), std::vector<std::string>{"/model"});
  // Equal bytes show a true copy; loading it shows that the file in place works as a detector
  // model.
  auto decoder = with_yolo(BarcodeDecoder(), model_path());
  ASSERT_TRUE(decoder) << decoder.error().to_string();
}

// The model's folder comes from the home folder, which is outside text: its line breaks are
// shown escaped.
TEST_F(ModelDownload, FolderWithALineBreakIsShownEscaped) {
  vt::TargetMessages log;
  const fs::path path = home_.path() / "odd\nname" / "barcode_detector.onnx";
  auto done = ensure_model(path, request("/model"));
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(read_file(path), read_file(served_));
  // Only the message is escaped: the line break, byte 0x0A, appears as the four characters \x0A,
  // while the folder on disk keeps the real one.
  EXPECT_EQ(log.of(log::kYolo, " INFO"),
            (std::vector<std::string>{kNotFound, "✅ Model downloaded to " +
                                                     (home_.path() / "odd\\x0Aname").string() +
                                                     "/barcode_detector.onnx"}));
}

// The content is deliberately no model: being there is enough, and ensure_model neither checks,
// replaces nor requests anything.
TEST_F(ModelDownload, PresentModelIsLeftAloneWithoutAWord) {
  fs::create_directories(models());
  std::ofstream(model_path()) << "whatever it holds";
  vt::TargetMessages log;
  ASSERT_TRUE(ensure_model(model_path(), request("/model")));
  EXPECT_TRUE(log.of(log::kYolo).empty());
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(read_file(model_path()), "whatever it holds");
}

TEST_F(ModelDownload, BodyWithoutLengthAndRedirectsWithinHttps) {
  for (const char *path : {"/model-nolength", "/redirect-https"}) {
    // Each path needs a fresh folder, since a model left by the first round would make the second
    // succeed without a download.
    vt::TempDir home;
    const fs::path target = home.path() / "m" / "barcode_detector.onnx";
    auto done = ensure_model(target, request(path));
    ASSERT_TRUE(done) << path << ": " << done.error().to_string();
    EXPECT_EQ(read_file(target), read_file(served_)) << path;
    EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"barcode_detector.onnx"});
  }
}

struct FailedDownload {
  const char *name;
  const char *path;
  const char *error_start; // the error's text begins so
  const char *error_part;  // and holds this
};

// The suite setup is inherited, so gtest runs it for this suite too, which gets a server and a
// shared folder of its own.
class FailedDownloads : public ModelDownload,
                        public ::testing::WithParamInterface<FailedDownload> {};

// gtest finds this by the argument's type and prints the case's name instead of its raw bytes.
void PrintTo(const FailedDownload &c, std::ostream *os) { *os << c.name; }

TEST_P(FailedDownloads, FailWithTheStepAndLeaveNoFile) {
  const auto &c = GetParam();
  vt::TargetMessages log;
  auto done = ensure_model(model_path(), request(c.path));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), ScanError::Kind::Decode);
  const std::string &text = done.error().detail();
  EXPECT_TRUE(text.starts_with(c.error_start)) << text;
  // An empty error_part is found at position 0, so for those cases only the start of the text
  // counts.
  EXPECT_NE(text.find(c.error_part), std::string::npos) << text;
  // Neither the model nor a temporary file: the next start tries again from nothing.
  EXPECT_TRUE(fs::is_directory(models()));
  EXPECT_EQ(entries(models()), std::vector<std::string>{});
  EXPECT_EQ(log.of(log::kYolo, " INFO"), std::vector<std::string>{kNotFound});
}

// The port is known only at run time, so the redirect's message is checked as the text before it
// and the text after it. The names become part of the test names and may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Server, FailedDownloads,
    ::testing::Values(FailedDownload{"not_found", "/missing",
                                     "Download request failed: HTTP status 404", "Not Found"},
                      FailedDownload{"cut_short", "/cut", "Failed to read download chunk: ", ""},
                      // A success status whose body is no model must not become the model.
                      FailedDownload{"html_page", "/html",
                                     "Failed to load model: ", "protobuf parsing failed"},
                      FailedDownload{"empty_body", "/empty", "Failed to load model: ", ""},
                      // Downloaded data stays on HTTPS.
                      FailedDownload{"redirect_to_http", "/redirect-http",
                                     "Download request failed: redirect to http://127.0.0.1:",
                                     "/model refused: only HTTPS is allowed"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModelDownload, RedirectToHttpIsNotFollowed) {
  ASSERT_FALSE(ensure_model(model_path(), request("/redirect-http")));
  EXPECT_EQ(server_->requests(), std::vector<std::string>{"/redirect-http"});
}

TEST_F(ModelDownload, UntrustedCertificateIsRefused) {
  DownloadRequest r = request("/model");
  r.ca_file.reset(); // the system's store does not know the test certificate
  auto done = ensure_model(model_path(), r);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().detail().starts_with("Download request failed: "))
      << done.error().detail();
  EXPECT_NE(done.error().detail().find("certificate"), std::string::npos) << done.error().detail();
  EXPECT_EQ(entries(models()), std::vector<std::string>{});
}

TEST_F(ModelDownload, ClosedPortIsARequestFailure) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which asks the system for a free one; getsockname then tells
  // which it chose.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  ::close(fd); // nothing listens there now
  DownloadRequest r = request("/model");
  r.url = fmt::format("https://127.0.0.1:{}/model", ntohs(addr.sin_port));
  auto done = ensure_model(model_path(), r);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().detail().starts_with("Download request failed: "))
      << done.error().detail();
  EXPECT_EQ(entries(models()), std::vector<std::string>{});
}

TEST_F(ModelDownload, StalledBodyHitsTheLowSpeedLimit) {
  DownloadRequest r = request("/stall");
  // The speed is averaged over the last few seconds: a limit far above the first chunk's share
  // makes the stall count at once.
  r.low_speed_bytes_per_second = 100000;
  // The prefix checked below differs from that of a server that never answers: here the response
  // had begun, and the failure came while its body was read.
  r.low_speed_seconds = 1;
  auto done = ensure_model(model_path(), r);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().detail().starts_with("Failed to read download chunk: "))
      << done.error().detail();
  EXPECT_EQ(entries(models()), std::vector<std::string>{});
}

TEST_F(ModelDownload, ServerThatNeverAnswersHitsTheLowSpeedLimit) {
  DownloadRequest r = request("/model?wait=5");
  // The limit of 1 second runs out well before the server's wait of 5, so the request ends without
  // an answer.
  r.low_speed_seconds = 1;
  auto done = ensure_model(model_path(), r);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().detail().starts_with("Download request failed: Operation too slow"))
      << done.error().detail();
  EXPECT_EQ(entries(models()), std::vector<std::string>{});
}

// A full disk, played by a file size limit: the write fails and the partly written temporary file
// goes. Runs in a fresh process, which alone gets the limit.
TEST_F(ModelDownload, FullDiskLeavesNoFile) {
  // In this style gtest starts the test program again for the child, which repeats the suite setup
  // and so has its own server and home_. The lowered limit never touches the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [this] {
    rlimit limit{};
    // 256 KiB is a quarter of the served model, so the write fails partway through the file.
    limit.rlim_cur = limit.rlim_max = 256 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG
    auto done = ensure_model(model_path(), request("/model"));
    std::string left;
    for (const auto &name : entries(models()))
      left += name + ";";
    // The parent sees only the exit code and standard error, so the error text and the names of
    // leftover files travel as one line that the pattern below matches.
    std::fprintf(stderr, "error=%s left=[%s]\n", done ? "none" : done.error().detail().c_str(),
                 left.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors and no gtest teardown, so without this call the child's server
    // would keep running.
    TearDownTestSuite(); // this process's own server goes with it
    std::_Exit(0);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0),
              "error=Failed to write to temp model file: File too large left=\\[\\]");
}

TEST_F(ModelDownload, FolderThatCannotBeMade) {
  // A plain file stands where a folder is needed, so creating the path fails whatever rights the
  // user has.
  std::ofstream(home_.path() / "file") << "x";
  auto done =
      ensure_model(home_.path() / "file" / "models" / "barcode_detector.onnx", request("/model"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().detail().starts_with("Failed to create model directory: "))
      << done.error().detail();
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ModelDownload, ConcurrentCallsMakeOneRequest) {
  vt::TargetMessages log;
  // The wait of 0.3 seconds keeps the first download going while the other thread arrives. Either
  // may win; the loser must wait and then find the model in place.
  const DownloadRequest r = request("/model?wait=0.3");
  ScanResult<void> first, second;
  std::thread a([&] { first = ensure_model(model_path(), r); });
  std::thread b([&] { second = ensure_model(model_path(), r); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(server_->requests(), std::vector<std::string>{"/model"});
  EXPECT_EQ(log.of(log::kYolo, " INFO").size(), 2u); // one 📥 line, one ✅ line
  EXPECT_EQ(read_file(model_path()), read_file(served_));
}

TEST_F(ModelDownload, NoBarWhenStandardErrorIsNotATerminal) {
  const fs::path captured = home_.path() / "stderr.txt";
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    StderrTo redirect(fd);
    // The delay spreads 64 chunks over at least 128 ms, time enough for a bar to be redrawn if
    // there were one.
    ASSERT_TRUE(ensure_model(model_path(), request("/model?delay=0.002")));
  }
  ::close(fd);
  EXPECT_EQ(read_file(captured), "");
}

TEST_F(ModelDownload, BarOnATerminalRedrawsAtMostTwentyTimesASecond) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  winsize size{};
  size.ws_col = 100;
  size.ws_row = 30;
  ::ioctl(slave, TIOCSWINSZ, &size);

  std::string screen;
  std::atomic<bool> reading{true};
  // The reader must drain the terminal during the download, or its buffer could fill and block the
  // drawing. The 50 ms timeout lets it notice the end, and since it looks at the flag only when a
  // poll or read brings nothing, output already waiting is still collected.
  std::thread reader([&] {
    char buffer[4096];
    while (true) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n > 0) {
          screen.append(buffer, static_cast<size_t>(n));
          continue;
        }
      }
      if (!reading)
        break;
    }
  });

  const auto start = std::chrono::steady_clock::now();
  ScanResult<void> done;
  {
    StderrTo redirect(slave);
    // 64 chunks of 16 KiB, 15 ms apart: about a second of download.
    done = ensure_model(model_path(), request("/model?delay=0.015"));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Cleared only after the download has ended and standard error is restored. The slave side stays
  // open until the reader has finished, so the last output can still be read.
  reading = false;
  reader.join();
  ::close(slave);
  ::close(master);

  // Checked only after the join: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable would end the program.
  ASSERT_TRUE(done) << done.error().to_string();
  // Each drawing holds one erase sequence, so counting those counts drawings. A download of
  // exactly one second may have at most 2 + 20 = 22.
  size_t draws = 0;
  for (size_t at = screen.find("\x1b[K"); at != std::string::npos;
       at = screen.find("\x1b[K", at + 1))
    ++draws;
  EXPECT_GE(draws, 2u) << screen;
  // One drawing at the start, at most 20 a second, and the final one.
  EXPECT_LE(static_cast<double>(draws), 2 + 20 * seconds) << draws << " in " << seconds << " s";
  // The last drawing shows the whole file (1.00 MiB) with a full bar, and the line is ended.
  const size_t last = screen.rfind('\r', screen.rfind("\x1b[K"));
  // The search for the carriage return goes back from the last erase sequence, because the
  // terminal turns the closing newline into "\r\n" and a plain search from the end would find that
  // one.
  ASSERT_NE(last, std::string::npos);
  const std::string final_line = screen.substr(last);
  EXPECT_NE(final_line.find("1.00 MiB/1.00 MiB (0s)"), std::string::npos) << final_line;
  EXPECT_NE(final_line.find("] [\x1b[36m####"), std::string::npos) << final_line;
  EXPECT_EQ(final_line.find('-'), std::string::npos) << final_line;
  // The arrow heads a partly filled bar, so at least one drawing showed the download under way.
  EXPECT_NE(screen.find('>'), std::string::npos);
  EXPECT_TRUE(screen.ends_with("\n"));
}

TEST(ProgressLine, LayoutAndCharacters) {
  ProgressView view;
  view.position = 512 * 1024;
  view.length = 2 * 1024 * 1024;
  view.elapsed_seconds = 3723.5; // 1 h 2 min 3 s
  view.tick = 0;
  // The fixed parts take 40 columns here; the bar gets the other 40, a quarter filled.
  const std::string line = render_progress(view, 80, false);
  EXPECT_EQ(line,
            "⠁ [01:02:03] [##########>" + std::string(29, '-') + "] 512.00 KiB/2.00 MiB (3h)");
  // The colour codes take no columns, so the bar keeps its 40 cells.
  const std::string coloured = render_progress(view, 80, true);
  EXPECT_EQ(coloured, "\x1b[32m⠁\x1b[0m [01:02:03] [\x1b[36m##########>\x1b[0m\x1b[34m" +
                          std::string(29, '-') + "\x1b[0m] 512.00 KiB/2.00 MiB (3h)");
}

TEST(ProgressLine, NoAnnouncedLengthShowsAFullBarOfZeroBytes) {
  ProgressView view;
  view.position = 1000;
  view.length = 0;
  // The fixed parts take 31 of the 40 columns, which leaves 9 for the bar. A length of zero counts
  // as complete, and the position is shown uncapped.
  const std::string line = render_progress(view, 40, false);
  EXPECT_EQ(line, "⠁ [00:00:00] [#########] 1000 B/0 B (0s)");
}

// Plain bytes have no decimals and larger units have two. The unit changes at 1024, so 1023 is
// still bytes, and 1536 / 1024 gives 1.50 KiB.
TEST(ProgressLine, BinaryUnits) {
  EXPECT_EQ(binary_bytes(0), "0 B");
  EXPECT_EQ(binary_bytes(1023), "1023 B");
  EXPECT_EQ(binary_bytes(1536), "1.50 KiB");
  EXPECT_EQ(binary_bytes(40ull << 20), "40.00 MiB");
  EXPECT_EQ(binary_bytes(3ull << 30), "3.00 GiB");
}

TEST(ModelSettings, AddressAndPath) {
  // The slash at the end of the hub is not doubled; the mirror address below has none and gets
  // one.
  EXPECT_EQ(model_url("https://hub.example/", "acme", "detector"),
            "https://hub.example/acme/detector/resolve/main/onnx/model.onnx");

  vt::TempDir home;
  // Copied into a string because the pointer from getenv may no longer hold once setenv changes
  // the variable.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path().c_str(), 1);
  EXPECT_EQ(default_model_path(), home.path() / ".velunor" / "models" / "barcode_detector.onnx");
  ::setenv("HOME", saved_home.c_str(), 1);

  ::setenv("VELUNOR_MODEL_HUB", "https://mirror.example", 1);
  ::setenv("VELUNOR_MODEL_ACCOUNT", "pharma", 1);
  ::setenv("VELUNOR_MODEL_REPO", "boxes", 1);
  EXPECT_EQ(default_model_request().url,
            "https://mirror.example/pharma/boxes/resolve/main/onnx/model.onnx");
  ::setenv("VELUNOR_MODEL_ACCOUNT", "", 1);
  ::unsetenv("VELUNOR_MODEL_HUB");
  ::unsetenv("VELUNOR_MODEL_REPO");
  // An empty account gives the default just as the two unset variables do. The variables are read
  // at each call, so the change shows at once.
  EXPECT_EQ(default_model_request().url,
            model_url(kDefaultModelHub, kDefaultModelAccount, kDefaultModelRepo));
  ::unsetenv("VELUNOR_MODEL_ACCOUNT");
}

// with_default_yolo in a home folder that already has the model: nothing is downloaded.
TEST_F(ModelDownload, DefaultYoloUsesTheModelInTheHomeFolder) {
  fs::create_directories(models());
  // With the model in place the hub address must never be used; as nothing is expected to answer
  // there, an attempted download would fail the call.
  fs::copy_file(served_, model_path());
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("VELUNOR_MODEL_HUB", "https://127.0.0.1:9", 1);
  vt::TargetMessages log;
  auto decoder = with_default_yolo(BarcodeDecoder());
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("VELUNOR_MODEL_HUB");
  // HOME and the hub are put back before this check, since a failed ASSERT leaves the test and
  // later tests share the environment.
  ASSERT_TRUE(decoder) << decoder.error().to_string();
  EXPECT_TRUE(decoder->has_detector());
  EXPECT_TRUE(log.of(log::kYolo).empty());
}

// Without network: the download fails and with_default_yolo returns its error.
TEST_F(ModelDownload, DefaultYoloWithoutNetworkFails) {
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home_.path().c_str(), 1);
  ::setenv("VELUNOR_MODEL_HUB", "https://127.0.0.1:9", 1); // the discard port: nothing listens
  vt::TargetMessages log;
  auto decoder = with_default_yolo(BarcodeDecoder());
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("VELUNOR_MODEL_HUB");
  ASSERT_FALSE(decoder);
  // to_string puts the error's kind before the text, unlike detail, which the other tests compare.
  EXPECT_TRUE(decoder.error().to_string().starts_with("Decode error: Download request failed: "))
      << decoder.error().to_string();
  EXPECT_EQ(log.of(log::kYolo, " INFO"), std::vector<std::string>{kNotFound});
  EXPECT_EQ(entries(models()), std::vector<std::string>{});
}

} // namespace
