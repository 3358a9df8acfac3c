#pragma once
// How the process decides between agent mode and backend mode. Normally
// KORVANE_AGENT_MODE, or else a process name containing "desktop", selects
// agent mode; an agent started with --backend-mode must stay in backend mode
// whatever its executable is called, so the name rule can be switched off
// for the rest of the process's life.

namespace korvane::config {

/// From now on only KORVANE_AGENT_MODE decides the mode.
void ignore_process_name_for_mode();

/// Whether the process name may still select agent mode.
bool process_name_selects_mode();

}  // namespace korvane::config
