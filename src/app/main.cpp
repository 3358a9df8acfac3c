// Entry point of korvane-desktop.
//
// The execution pipeline plugs in here, before run_agent(): the agent then
// serves suite and single test-case requests. A build without that call starts
// honestly without it (a warning at start-up, suite requests refused, single
// test cases answered with an "Import error: " failure reply).

#include "app/pipeline_services.hpp"
#include "app/startup.hpp"
#include "platform/memory.hpp"

int main(int argc, char** argv) {
#if defined(KORVANE_PACKAGED_BUILD) && KORVANE_PACKAGED_BUILD
  constexpr auto mode = korvane::app::RunMode::packaged;
#else
  constexpr auto mode = korvane::app::RunMode::source_tree;
#endif
  // Two heap arenas serve every thread: with one per thread, the runs that
  // twenty workers take in turn kept raising each arena's top.
  korvane::platform::limit_heap_arenas(2);
  korvane::app::install_pipeline_services();
  return korvane::app::run_agent(argc, argv, mode);
}
