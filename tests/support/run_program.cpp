/*
 * Starts a program in a child process, waits for it up to a time limit and returns its status and
 * output. The child writes to files in a temporary folder, not to pipes, so a program with much
 * output cannot block on a full pipe while the parent only waits. The files are read once the
 * child has ended and before the TempDir removes them.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/paths.h"

extern char **environ;

namespace velunor::testing {

namespace {

std::string slurp(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

std::vector<std::string>
environment_with(const std::map<std::string, std::optional<std::string>> &changes) {
  std::vector<std::string> environment;
  for (char **e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Changed names are left out here and added below, so none appears twice: HOME set to "/h" and
    // LANG absent drops both and adds back only "HOME=/h".
    if (!changes.contains(name))
      environment.push_back(entry);
  }
  for (const auto &[name, value] : changes)
    if (value)
      environment.push_back(name + "=" + *value);
  return environment;
}

ProgramRun run_program(const std::vector<std::string> &args,
                       const std::map<std::string, std::optional<std::string>> &env,
                       const std::optional<std::filesystem::path> &cwd,
                       std::chrono::milliseconds limit) {
  if (args.empty())
    throw std::invalid_argument("run_program needs the program's path");
  TempDir capture;
  const auto out_path = capture.path() / "out";
  const auto err_path = capture.path() / "err";

  std::vector<std::string> environment = environment_with(env);

  // Everything that allocates is done before the fork, since allocating in the child of a
  // multithreaded process can deadlock. The pointers borrow from `args` and `environment`, which
  // must stay unchanged until execve.
  std::vector<char *> argv, envp;
  for (const auto &a : args)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (auto &e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0)
    throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0)
      ::_exit(126);
    // This comes before execve, so a relative args[0] is looked up from `cwd`. Status 126 means
    // the setup failed, 127 that execve did.
    if (cwd && ::chdir(cwd->c_str()) != 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ProgramRun run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // WNOHANG gives 0 while the child still runs; the loop then checks the deadline and sleeps 5
    // ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    if (done < 0 && errno != EINTR)
      throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The killed child must still be reaped, or it stays a zombie and `status` is not filled in;
      // SIGKILL then gives 128 + 9 = 137.
      while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
          throw std::runtime_error("waitpid failed");
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  return run;
}

} // namespace velunor::testing
