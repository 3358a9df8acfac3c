#pragma once
// The step runtime as both browser benchmarks run it: records to an
// in-process reference backend, no pauses, and no console lines, which
// would dominate the measurement (the benchmarks write their tables to
// stderr).

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"
#include "python/interpreter.hpp"

#include <cstdio>

namespace korvane::bench {

inline void start_quiet_runtime(devbackend::DevBackend& backend) {
  backend.start();
  env::set("API_BASE_URL", backend.http_base_url());
  env::set("CDN_BASE_URL", backend.cdn_base_url());
  env::set("KORVANE_AGENT_MODE", "false");
  clock::set_sleep_scale(0);
  logging::get_logger("testsuite").set_handlers({});
  logging::get_logger("testsuite").set_propagate(false);
  std::fflush(stdout);
  std::freopen("/dev/null", "w", stdout);
  python::start();
}

}  // namespace korvane::bench
