#pragma once
// The agent's side of the driver manager: its settings, its HTTP client and
// its logger. Every local Chrome, Edge and Firefox session starts its driver
// through here.
//
//   KORVANE_CHROMEDRIVER / KORVANE_MSEDGEDRIVER / KORVANE_GECKODRIVER
//       an explicit driver, used as it is
//   KORVANE_CHROME_BINARY / KORVANE_EDGE_BINARY / KORVANE_FIREFOX_BINARY
//       the browser to match (and to start)
//   KORVANE_CHROMEDRIVER_INDEX_URL, KORVANE_EDGEDRIVER_BASE_URL,
//   KORVANE_GECKODRIVER_BASE_URL
//       where missing drivers are fetched from
//   KORVANE_DRIVER_CACHE_DIR
//       the cache (default <user cache>/korvane/drivers)

#include <optional>
#include <string>

#include "webdriver/drivers/driver_manager.hpp"

namespace korvane::browser {

/// The request for one session start, from the settings as they are now.
webdriver::DriverRequest driver_request(webdriver::DriverKind kind, const std::optional<std::string>& search_path);

/// The process's manager: the cache of KORVANE_DRIVER_CACHE_DIR (read at each
/// call), downloads through the HTTP client, notices to the provisioning log.
webdriver::DriverManager driver_manager();

/// resolve(driver_request(kind, search_path)) on driver_manager().
webdriver::ResolvedDriver resolve_local_driver(webdriver::DriverKind kind,
                                               const std::optional<std::string>& search_path = {});

/// The HTTP client as the driver manager's Fetcher (time limits, TLS
/// checks, the process's proxy rules).
webdriver::Fetcher http_fetcher();

}  // namespace korvane::browser
