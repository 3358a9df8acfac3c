#pragma once

#include <ctime>

namespace korvane::platform {

/// The broken-down local time of `t`, safe to call from several threads.
std::tm local_time(std::time_t t);

}  // namespace korvane::platform
