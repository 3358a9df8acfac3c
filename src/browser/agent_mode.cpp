#include "browser/agent_mode.hpp"

#include "common/env.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>

#if defined(__APPLE__)
#include <stdlib.h>
#endif

namespace korvane::browser {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string current_process_name() {
#if defined(__APPLE__)
  const char* name = getprogname();
  return name ? name : "";
#else
  std::string name;
  {
    std::ifstream comm("/proc/self/comm");
    std::getline(comm, name);
  }
  // The kernel cuts the name at 15 characters; the first word of the command
  // line then gives the whole one when it starts the same way.
  if (name.size() >= 15) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    const auto slash = argv0.find_last_of('/');
    std::string base = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    if (base.rfind(name, 0) == 0) name = base;
  }
  return name;
#endif
}

bool detect_agent_mode() {
  if (lower(env::get_or("KORVANE_AGENT_MODE", "false")) == "true") return true;
  try {
    const std::string name = lower(current_process_name());
    return name.find("korvane-desktop") != std::string::npos || name.find("desktop") != std::string::npos;
  } catch (...) {
    return false;
  }
}

}  // namespace korvane::browser
