#pragma once
#include "common/http_client.hpp"
#include "config/settings.hpp"

#include <chrono>
#include <exception>

namespace korvane::reporting {

/// 10 s to connect and, in all, the whole-seconds setting that `total` reads
/// from the shared settings (or `fallback` when that is not positive or the
/// settings cannot be built: start-up reports that case).
template <class ReadTotal>
http::Options request_limits(ReadTotal total, long long fallback) {
  http::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  long long seconds = fallback;
  try {
    seconds = total(config::get_settings());
  } catch (const std::exception&) {
  }
  options.total_timeout = std::chrono::seconds(seconds > 0 ? seconds : fallback);
  return options;
}

}  // namespace korvane::reporting
