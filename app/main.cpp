// Process entry: runs the main body and turns its result into the exit status.

#include <csignal>
#include <cstdio>
#include <exception>

#include "app/cli/app_main.h"
#include "common/printable.h"

int main(int argc, char **argv) {
  // A closed standard output (e.g. piped into `head`) loses log lines; it must not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto result = velunor::app::run_async_main(argc, argv);
    if (!result) {
      const std::string report = velunor::app::format_error_report(result.error());
      std::fwrite(report.data(), 1, report.size(), stderr);
      return 1;
    }
    return 0;
  } catch (const std::exception &e) {
    // The exception's text may name a file or hold a library's message: shown as outside text.
    try {
      std::fprintf(stderr, "internal failure: %s\n", velunor::printable(e.what()).c_str());
    } catch (...) {
      std::fprintf(stderr, "internal failure\n");
    }
    return 101;
  } catch (...) {
    std::fprintf(stderr, "internal failure\n");
    return 101;
  }
}
