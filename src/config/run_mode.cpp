/*
 * Holds one atomic flag, true at start, that the code here only ever clears.
 */
#include "config/run_mode.hpp"

#include <atomic>

namespace korvane::config {
namespace {

std::atomic<bool> g_name_rule{true};

}  // namespace

void ignore_process_name_for_mode() { g_name_rule = false; }

bool process_name_selects_mode() { return g_name_rule; }

}  // namespace korvane::config
