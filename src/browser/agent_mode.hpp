#pragma once
#include <string>

namespace korvane::browser {

/// The current process's name as the operating system reports it (empty when
/// it cannot be read).
std::string current_process_name();

/// Agent mode: KORVANE_AGENT_MODE equal to "true" in any letter case, or else a
/// process name that contains "desktop" (which covers "korvane-desktop"),
/// unless start-up switched the name rule off (--backend-mode).
/// Evaluated afresh on every call; the mode is never cached.
bool detect_agent_mode();

}  // namespace korvane::browser
