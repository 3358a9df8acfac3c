/*
 * Decides whether the agent runs in agent mode from an environment variable first and the process
 * name second, comparing both in lower case.
 */
#include "browser/agent_mode.hpp"

#include "common/env.hpp"
#include "config/run_mode.hpp"
#include "platform/program.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvane::browser {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string current_process_name() { return platform::process_name(); }

bool detect_agent_mode() {
  // Any other value, "false" included, does not settle the question: the process name below can
  // still select the mode.
  if (lower(env::get_or("KORVANE_AGENT_MODE", "false")) == "true") return true;
  if (!config::process_name_selects_mode()) return false;
  try {
    const std::string name = lower(current_process_name());
    return name.find("korvane-desktop") != std::string::npos || name.find("desktop") != std::string::npos;
  } catch (...) {
    return false;
  }
}

}  // namespace korvane::browser
