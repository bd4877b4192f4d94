#pragma once
// Runs a program to its end and collects what it wrote, for end-to-end tests.
//
//   auto run = run_program({cli_path().string(), "photo.png"}, {{"HOME", home.string()}});
//   EXPECT_EQ(run.status, 0);
//   EXPECT_NE(run.out.find("..."), std::string::npos);

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velunor::testing {

struct ProgramRun {
  int status = -1;        // exit status; 128 + signal number when a signal ended it
  std::string out;        // standard output
  std::string err;        // standard error
  bool timed_out = false; // the time limit ended it (status is then 128 + SIGKILL)
};

// Long enough for any scan of the suite, also under the sanitizers; a program that hangs is
// ended instead of hanging the test.
inline constexpr std::chrono::seconds kDefaultRunLimit{300};

// This process's environment ("NAME=value" entries) with each entry of `changes` set to its
// value, or removed when the value is absent.
std::vector<std::string>
environment_with(const std::map<std::string, std::optional<std::string>> &changes);

// `args[0]` is the program's path. The environment is this process's, with each entry of
// `env` set to its value (or removed when the value is absent). Standard input is empty. A
// program still running after `limit` is killed (SIGKILL) and reported as timed out.
ProgramRun run_program(const std::vector<std::string> &args,
                       const std::map<std::string, std::optional<std::string>> &env = {},
                       const std::optional<std::filesystem::path> &cwd = std::nullopt,
                       std::chrono::milliseconds limit = kDefaultRunLimit);

} // namespace velunor::testing
