// Entry point of korvane-desktop.
//
// The execution pipeline plugs in here: a build that has it calls
// korvane::app::set_request_services_factory(...) before run_agent(), and the
// agent then serves suite and single test-case requests. Without that call the
// agent starts honestly without it (a warning at start-up, suite requests
// refused, single test cases answered with an "Import error: " failure reply).

#include "app/request_services.hpp"
#include "app/startup.hpp"

int main(int argc, char** argv) {
#if defined(KORVANE_PACKAGED_BUILD) && KORVANE_PACKAGED_BUILD
  constexpr auto mode = korvane::app::RunMode::packaged;
#else
  constexpr auto mode = korvane::app::RunMode::source_tree;
#endif
  return korvane::app::run_agent(argc, argv, mode);
}
