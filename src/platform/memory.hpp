#pragma once

namespace korvane::platform {

/// Hands the heap's free pages back to the system. glibc keeps what a thread
/// frees in that thread's arena, and an agent with twenty workers taking runs
/// in turn otherwise holds each arena's high-water mark, which creeps up run
/// after run. Costs well under a millisecond; elsewhere it does nothing.
void release_free_memory();

/// Caps the heap arenas at `arenas`. glibc gives threads arenas of their own,
/// up to eight per core, and each keeps its own high-water mark; a record
/// that outlives its run (a job's status, a log line waiting for the broker)
/// pins the top of the arena it was made in, so twenty workers taking runs in
/// turn raise twenty tops. Call before any other thread starts; elsewhere it
/// does nothing.
void limit_heap_arenas(int arenas);

}  // namespace korvane::platform
