#pragma once
// How long a test waits at most for what another thread, another process or the event loop
// brings about.

#include <chrono>

namespace velunor::testing {

// The one bound of such waits: it holds for the slowest suite (the thread checker's, on a
// machine busy with other tests) and stays well below a test's own time-out. A test that passes
// never waits this long: each wait ends as soon as its condition holds.
inline constexpr std::chrono::seconds kWaitLimit{120};

} // namespace velunor::testing
