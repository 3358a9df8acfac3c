/*
 * Converts into a local tm, avoiding the static buffer that localtime shares.
 */
#include "platform/local_time.hpp"

namespace korvane::platform {

std::tm local_time(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

}  // namespace korvane::platform
