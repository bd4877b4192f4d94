// The built program in GUI mode: without a display it reports the error and ends with status 1;
// offscreen without a camera and without the model it logs the camera list and the detector
// fallback and runs until it is told to stop; with VELUNOR_FAKE_CAMERA it streams a picture.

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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "support/paths.h"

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
  bool wait_for_output(const std::string &text, std::chrono::seconds limit = 30s) {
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
  int wait(std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
    if (!status_ || !WIFEXITED(*status_))
      return -1;
    return WEXITSTATUS(*status_);
  }

  void signal(int number) { kill(pid_, number); }

private:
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

TEST(GuiProgram, WithoutDisplayReportsTheErrorAndEndsWithOne) {
  vt::TempDir home;
  auto env = base_env(home);
  env["QT_QPA_PLATFORM"] = std::nullopt;
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  Program program(home.path(), env);
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.wait(), 1);
  // Qt's own messages come first; the report is the last thing written.
  const std::string err = program.err();
  const auto report = err.find("Error: Failed to create the window\n");
  ASSERT_NE(report, std::string::npos) << err;
  EXPECT_TRUE(report == 0 || err[report - 1] == '\n');
  EXPECT_NE(err.find("could not connect to display", report), std::string::npos) << err;
  EXPECT_NE(program.out().find("Available cameras:"), std::string::npos);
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
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.err();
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
  program.signal(SIGINT);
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
