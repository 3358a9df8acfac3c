/*
 * Turns the agent's settings into driver requests and gives the driver manager an HTTP fetcher and
 * a log sink. resolve_local_driver builds both the request and a new manager at every call, so a
 * changed setting counts from the next session start. Both fetcher lambdas follow one path: refuse
 * while the agent is stopping, stream under time and size limits, then turn an HttpError into a
 * webdriver::FetchError. The stop check also runs as the cancel callback, which is how a download
 * already under way is ended.
 */
#include "browser/local_drivers.hpp"

#include <fstream>

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "platform/process.hpp"
#include "webdriver/drivers/service.hpp"

namespace korvane::browser {
namespace fs = std::filesystem;
using webdriver::DriverKind;

namespace {

// Safety limits, scaled with KORVANE_SLEEP_SCALE but with a floor: a driver
// archive is some 10 MB from a vendor's host, however fast a run's own waits
// are made.
std::chrono::milliseconds connect_limit() { return clock::scaled_limit(15, 10); }
std::chrono::milliseconds stall_limit() { return clock::scaled_limit(30, 15); }
std::chrono::milliseconds index_limit() { return clock::scaled_limit(60, 30); }
std::chrono::milliseconds archive_limit() { return clock::scaled_limit(300, 120); }

// Holds the names of the settings for one driver kind, not their values. The pointers refer to
// string literals, so a copy stays valid for the life of the process.
struct Names {
  const char* driver;
  const char* browser;
  const char* index;
};

Names names_of(DriverKind kind) {
  switch (kind) {
    case DriverKind::chromedriver: return {"KORVANE_CHROMEDRIVER", "KORVANE_CHROME_BINARY", "KORVANE_CHROMEDRIVER_INDEX_URL"};
    case DriverKind::msedgedriver: return {"KORVANE_MSEDGEDRIVER", "KORVANE_EDGE_BINARY", "KORVANE_EDGEDRIVER_BASE_URL"};
    case DriverKind::geckodriver: return {"KORVANE_GECKODRIVER", "KORVANE_FIREFOX_BINARY", "KORVANE_GECKODRIVER_BASE_URL"};
  }
  // Reached when no case matches; empty names keep null pointers away from the lookups in
  // driver_request.
  return {"", "", ""};
}

std::string setting(const char* name) { return env::get_or(name, ""); }

logging::Logger& drivers_logger() {
  // The static reference is initialised once, even with several threads calling, so the INFO level
  // is set at the first use and a level chosen later elsewhere is not overwritten.
  static logging::Logger& logger = [] () -> logging::Logger& {
    auto& l = logging::get_logger("webdriver.driver_manager");
    l.set_level(logging::Level::INFO);
    return l;
  }();
  return logger;
}

// Once the agent is ending (a stop was asked for and what holds the runs
// is being stopped), a driver would not be allowed to start anyway: no
// download begins, and one under way is abandoned.
constexpr const char* kStopping = "the agent is stopping";
bool agent_stopping() { return platform::new_trees_refused(); }
void refuse_when_stopping() {
  if (agent_stopping()) throw webdriver::FetchError(kStopping);
}

// The HTTP client's failures in a line a tester can act on.
[[noreturn]] void rethrow_as_fetch_error(const std::string& url) {
  // Works only when called from a catch handler: the bare throw raises the current exception again
  // so that it can be sorted by type, and with no exception in flight it would end the process.
  // The status handler stands before the general one so that the status also reaches FetchError as
  // a number.
  try {
    throw;
  } catch (const http::HttpStatusError& e) {
    throw webdriver::FetchError("HTTP " + std::to_string(e.status) + " from " + url, e.status);
  } catch (const http::HttpError& e) {
    // Tested before the time-out flag, so a failure carrying both is reported as the stop.
    if (e.cancelled) throw webdriver::FetchError(std::string(kStopping) + ": the download of " + url + " was abandoned");
    if (e.timed_out) throw webdriver::FetchError("no complete answer from " + url + " in time");
    throw webdriver::FetchError("cannot fetch " + url + ": " + e.what());
  }
}

}  // namespace

webdriver::DriverRequest driver_request(DriverKind kind, const std::optional<std::string>& search_path) {
  const Names n = names_of(kind);
  webdriver::DriverRequest r;
  // Each value travels with the name of its setting: for chromedriver, driver holds what
  // KORVANE_CHROMEDRIVER contains and driver_setting holds that name itself.
  r.kind = kind;
  r.driver = setting(n.driver);
  r.driver_setting = n.driver;
  r.browser = setting(n.browser);
  r.browser_setting = n.browser;
  r.index_url = setting(n.index);
  r.index_setting = n.index;
  r.search_path = search_path;
  return r;
}

webdriver::Fetcher http_fetcher() {
  // Neither lambda captures anything, so the returned Fetcher can be copied and can outlive this
  // call.
  webdriver::Fetcher f;
  f.text = [](const std::string& url, std::uint64_t max_bytes) {
    refuse_when_stopping();
    std::string body;
    const http::StreamOptions options{.connect_timeout = connect_limit(),
                                      .stall_timeout = stall_limit(),
                                      .total_timeout = index_limit(),
                                      .max_bytes = max_bytes,
                                      .cancelled = agent_stopping};
    try {
      // The empty lambda fills the place where the file variant opens its target; text has nothing
      // to prepare and just gathers the chunks in memory.
      http::get_streamed(url, options, [] {}, [&](std::string_view chunk) { body.append(chunk); });
    } catch (const http::HttpError&) {
      rethrow_as_fetch_error(url);
    }
    return body;
  };
  f.file = [](const std::string& url, const fs::path& target, std::uint64_t max_bytes,
               const webdriver::ProgressSink& progress) {
    refuse_when_stopping();
    // Stays closed until the client runs the opening callback, so a request that fails before that
    // neither creates the target nor truncates an existing one.
    std::ofstream out;
    const http::StreamOptions options{.connect_timeout = connect_limit(),
                                      .stall_timeout = stall_limit(),
                                      .total_timeout = archive_limit(),
                                      .max_bytes = max_bytes,
                                      .chunk_size = 64 * 1024,
                                      .cancelled = agent_stopping,
                                      .progress = progress};
    try {
      http::get_streamed(
          url, options,
          [&] {
            out.open(target, std::ios::binary | std::ios::trunc);
            if (!out) throw webdriver::FetchError("cannot write " + target.string());
          },
          [&](std::string_view chunk) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            // Checked after every chunk so that a full disk ends the transfer early instead of
            // after the whole archive has been fetched.
            if (!out) throw webdriver::FetchError("cannot write " + target.string());
          });
    } catch (const http::HttpError&) {
      rethrow_as_fetch_error(url);
    }
    // Closing flushes what the stream still buffers, and a failure there shows only in the stream
    // state afterwards. Without the check below, a file missing its last bytes would count as a
    // complete download.
    out.close();
    if (!out) throw webdriver::FetchError("cannot write " + target.string());
  };
  return f;
}

webdriver::DriverManager driver_manager() {
  webdriver::ManagerOptions options;
  options.cache_dir = setting("KORVANE_DRIVER_CACHE_DIR");
  options.fetcher = http_fetcher();
  options.notice = [](const std::string& text) { drivers_logger().info(text); };
  return webdriver::DriverManager(std::move(options));
}

webdriver::ResolvedDriver resolve_local_driver(DriverKind kind, const std::optional<std::string>& search_path) {
  // The manager is a temporary that is gone once resolve returns; the result is handed back by
  // value.
  return driver_manager().resolve(driver_request(kind, search_path));
}

}  // namespace korvane::browser
