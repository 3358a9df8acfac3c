#pragma once
// Small helpers shared by the reporting integration tests.

#include "common/logging.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::reporting::test {

/// Makes `name` log at DEBUG into memory only ("LEVEL message" lines).
inline std::shared_ptr<logging::MemoryHandler> capture_logger(const std::string& name) {
  auto memory = std::make_shared<logging::MemoryHandler>();
  memory->set_formatter(logging::Formatter("%(levelname)s %(message)s"));
  auto& logger = logging::get_logger(name);
  logger.set_level(logging::Level::DEBUG);
  logger.set_propagate(false);
  logger.set_handlers({memory});
  return memory;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace korvane::reporting::test
