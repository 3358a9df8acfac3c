#pragma once

namespace korvane::platform {

/// Hands the heap's free pages back to the system. glibc keeps what a thread
/// frees in that thread's arena, and an agent with twenty workers taking runs
/// in turn otherwise holds each arena's high-water mark, which creeps up run
/// after run. Costs well under a millisecond; elsewhere it does nothing.
void release_free_memory();

}  // namespace korvane::platform
