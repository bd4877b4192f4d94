// The built program in GUI mode: without a display it reports the error and ends with status 1;
// offscreen without a camera and without the model it logs the camera list and the detector
// fallback and runs until it is told to stop; with VELUNOR_FAKE_CAMERA it streams a picture.
// Whatever Qt says during the start-up reaches the terminal as log lines.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/paths.h"
#include "support/wait_limit.h"

extern char **environ;

namespace vt = velunor::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program running with standard output and error in files.
class Program {
public:
  // `changes`: variables to set, or to remove when the value is nullopt.
  Program(const fs::path &folder, const std::map<std::string, std::optional<std::string>> &changes)
      : out_(folder / "stdout.txt"), err_(folder / "stderr.txt") {
    std::map<std::string, std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos)
        env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto &[name, value] : changes) {
      if (value)
        env[name] = *value;
      else
        env.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto &[name, value] : env)
      entries.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (auto &entry : entries)
      envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::string program = vt::cli_path().string();
    char *argv[] = {program.data(), nullptr};
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
      pid_ = -1;
  }

  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

  // Waits until standard output holds `text`, the program ends or the time is up.
  bool wait_for_output(const std::string &text, std::chrono::seconds limit = vt::kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos)
        return true;
      if (!running())
        return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool running() {
    if (status_)
      return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return false;
    }
    return true;
  }

  // The exit status once the program ended within the limit; -1 for a signal or a time-out.
  int wait(std::chrono::seconds limit = vt::kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    if (!status_ || !WIFEXITED(*status_))
      return -1;
    return WEXITSTATUS(*status_);
  }

  // Sends `number` once the program catches it (the window's quit on a signal is installed after
  // the detector's fallback is logged; a signal before that would end the program as the
  // system's default does). False when the program ended or never caught it within the limit.
  bool signal_when_caught(int number, std::chrono::seconds limit = vt::kWaitLimit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!running())
        return false;
      if (catches(number)) {
        kill(pid_, number);
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

private:
  // Whether the program has a handler for `number`: its bit in the caught signals of
  // /proc/PID/status.
  bool catches(int number) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("SigCgt:"))
        return (std::stoull(line.substr(7), nullptr, 16) >> (number - 1)) & 1;
    return false;
  }

  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A home folder without the model, and a model hub that refuses connections.
std::map<std::string, std::optional<std::string>> base_env(const vt::TempDir &home) {
  return {{"HOME", home.path().string()},
          {"VELUNOR_MODEL_HUB", "https://127.0.0.1:9"},
          {"VELUNOR_FAKE_CAMERA", std::nullopt},
          {"VELUNOR_CAMERA_INDEX", std::nullopt},
          {"NO_COLOR", "1"}};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Nothing but log lines on the terminal: Qt's platform and standard-paths messages during the
// start-up take the log's line form, with and without a display.

namespace {

// The lines of `out` that are not log lines (time stamp, level, target, message).
std::vector<std::string> lines_outside_the_log(const std::string &out) {
  static const std::regex log_line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [^ ]+: .*)");
  std::vector<std::string> strays;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!std::regex_match(line, log_line))
      strays.push_back(line);
  return strays;
}

// An X server of its own for the test, on the first free display number.
class VirtualDisplay {
public:
  VirtualDisplay() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<std::string> args = {"Xvfb", "-displayfd",  "1",         "-screen",
                                     "0",    "1280x800x24", "-nolisten", "tcp"};
    std::vector<char *> argv;
    for (auto &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    char c = 0;
    while (pid_ > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    close(pipe_fds[0]);
    if (!number.empty())
      name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay &) = delete;
  VirtualDisplay &operator=(const VirtualDisplay &) = delete;

  // ":N", or empty when no server could be started.
  const std::string &name() const { return name_; }

private:
  pid_t pid_ = -1;
  std::string name_;
};

std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const auto &line : lines)
    text += line + "\n";
  return text;
}

// Starts the window without a runtime folder, waits for the detector fallback, closes it.
void expect_only_log_lines_until_closed(std::map<std::string, std::optional<std::string>> env,
                                        const vt::TempDir &home) {
  env["XDG_RUNTIME_DIR"] = std::nullopt;
  Program program(home.path(), env);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("Falling back to standard detection."))
      << program.out() << program.err();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(program.signal_when_caught(SIGTERM)) << program.out() << program.err();
  EXPECT_EQ(program.wait(), 0) << program.err();
  const std::string out = program.out();
  EXPECT_EQ(program.err(), "");
  EXPECT_EQ(joined(lines_outside_the_log(out)), "") << out;
  EXPECT_NE(out.find(" WARN qt: QStandardPaths: XDG_RUNTIME_DIR not set"), std::string::npos)
      << out;
}

} // namespace

TEST(GuiProgram, WithoutDisplayQtMessagesAreLogLinesAndTheReportEndsWithOne) {
  vt::TempDir home;
  auto env = base_env(home);
  env["QT_QPA_PLATFORM"] = std::nullopt;
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  Program program(home.path(), env);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(), 1);
  // Qt's own messages are log lines; standard error holds the report alone.
  const std::string err = program.err();
  EXPECT_TRUE(err.starts_with("Error: Failed to create the window\n\nCaused by:\n")) << err;
  EXPECT_NE(err.find("could not connect to display"), std::string::npos) << err;
  const std::string out = program.out();
  EXPECT_EQ(joined(lines_outside_the_log(out)), "") << out;
  EXPECT_NE(out.find(" WARN qt.qpa.xcb: could not connect to display"), std::string::npos) << out;
  EXPECT_NE(out.find("Available cameras:"), std::string::npos);
  EXPECT_EQ(program.out().find("Initializing YOLO"), std::string::npos); // no model looked for
}

TEST(GuiProgram, OffscreenWithoutCameraOrNetworkRunsUntilStopped) {
  vt::TempDir home;
  auto env = base_env(home);
  env["QT_QPA_PLATFORM"] = "offscreen";
  Program program(home.path(), env);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("Falling back to standard detection."))
      << program.out() << program.err();
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(program.running()) << program.err();
  const std::string out = program.out();
  EXPECT_NE(out.find(" INFO velunor_scan::gui: Available cameras:"), std::string::npos) << out;
  EXPECT_NE(out.find(" WARN velunor_scan::gui: ⚠️ Failed to initialize YOLO: "),
            std::string::npos);
  ASSERT_TRUE(program.signal_when_caught(SIGTERM)) << program.out() << program.err();
  EXPECT_EQ(program.wait(), 0) << program.err();
}

// The detector's load error names the model file, under the home folder: a home folder whose
// name holds a line break and a whole log line must not put that line on the terminal.
TEST(GuiProgram, HomeFolderCannotForgeALogLine) {
  const std::string forged =
      "2000-01-01T00:00:00.000000Z  INFO velunor_scan::gui: Switched to camera 0";
  vt::TempDir top;
  const fs::path home = top.path() / ("home\n" + forged);
  // A folder where the model should be: it is found, and it cannot be loaded.
  fs::create_directories(home / ".velunor" / "models" / "barcode_detector.onnx");
  auto env = base_env(top);
  env["HOME"] = home.string();
  env["QT_QPA_PLATFORM"] = "offscreen";
  Program program(top.path(), env);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("Falling back to standard detection."))
      << program.out() << program.err();
  ASSERT_TRUE(program.signal_when_caught(SIGTERM)) << program.out() << program.err();
  EXPECT_EQ(program.wait(), 0) << program.err();
  const std::string out = program.out();
  EXPECT_NE(out.find(" WARN velunor_scan::gui: ⚠️ Failed to initialize YOLO: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("home\\x0A" + forged + "/.velunor/models/barcode_detector.onnx"),
            std::string::npos)
      << out;
  EXPECT_FALSE(out.starts_with(forged) || out.find("\n" + forged) != std::string::npos) << out;
  EXPECT_EQ(joined(lines_outside_the_log(out)), "") << out;
}

TEST(GuiProgram, PictureCameraStreamsToTheWindow) {
  vt::TempDir home;
  const fs::path pictures = home.path() / "pictures";
  fs::create_directories(pictures);
  cv::imwrite((pictures / "a.png").string(), cv::Mat(480, 640, CV_8UC3, cv::Scalar(30, 90, 200)));
  cv::imwrite((pictures / "b.jpg").string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar(0, 0, 0)));
  std::ofstream(pictures / "notes.txt") << "not a picture";
  auto env = base_env(home);
  env["QT_QPA_PLATFORM"] = "offscreen";
  env["VELUNOR_FAKE_CAMERA"] = pictures.string();
  Program program(home.path(), env);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(program.wait_for_output("📺 Preview: sent 30 frames (1024x768)"))
      << program.out() << program.err();
  const std::string out = program.out();
  EXPECT_NE(out.find("📷 Picture camera: 2 picture(s) from "), std::string::npos) << out;
  EXPECT_NE(out.find("  0: Picture Camera"), std::string::npos);
  EXPECT_NE(out.find("Default camera: Picture Camera (index 0)"), std::string::npos);
  ASSERT_TRUE(program.signal_when_caught(SIGINT)) << program.out() << program.err();
  EXPECT_EQ(program.wait(), 0) << program.err();
}

TEST(GuiProgram, PictureCameraWithoutPicturesIsAnError) {
  vt::TempDir home;
  auto env = base_env(home);
  env["QT_QPA_PLATFORM"] = "offscreen";
  env["VELUNOR_FAKE_CAMERA"] = (home.path() / "missing.png").string();
  Program program(home.path(), env);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(), 1);
  EXPECT_TRUE(program.err().starts_with("Error: no picture for the picture camera in "))
      << program.err();
}

TEST(GuiProgramTerminal, OffscreenStartUpWritesOnlyLogLines) {
  vt::TempDir home;
  auto env = base_env(home);
  env["QT_QPA_PLATFORM"] = "offscreen";
  expect_only_log_lines_until_closed(env, home);
}

TEST(GuiProgramTerminal, StartUpOnAnXDisplayWritesOnlyLogLines) {
  const VirtualDisplay display;
  if (display.name().empty())
    GTEST_SKIP() << "no Xvfb to give the program a display";
  vt::TempDir home;
  auto env = base_env(home);
  env["QT_QPA_PLATFORM"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  env["DISPLAY"] = display.name();
  expect_only_log_lines_until_closed(env, home);
}
