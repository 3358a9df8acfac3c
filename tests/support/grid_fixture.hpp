#pragma once
// Where the Grid fixtures (tests/fixtures/grid) left their hub.

#include <cstdlib>
#include <fstream>
#include <string>

namespace korvane::testing {

/// The hub address of the Grid fixture whose state is `<build>/<state_dir>`
/// ("grid" or "grid-distributed"), or empty when that fixture is not up.
inline std::string grid_hub_url(const std::string& state_dir) {
  const char* build = std::getenv("KORVANE_BUILD_DIR");
  std::ifstream in(std::string(build ? build : ".") + "/" + state_dir + "/port");
  int port = 0;
  in >> port;
  return port > 0 ? "http://127.0.0.1:" + std::to_string(port) : std::string();
}

}  // namespace korvane::testing
