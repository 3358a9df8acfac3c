#pragma once
// Finding a driver program that fits the installed browser, and fetching it
// when none does: chromedriver, msedgedriver and geckodriver.
//
// Order, for one request: an explicit driver (used as it is); else the
// browser's version (its --version on Linux, Info.plist on macOS, the
// version resource on Windows; remembered per path and modification time);
// then a fitting driver on PATH; then one in the cache; then a fetch from
// the index or base address into the cache. A driver on PATH that does not
// fit is never started.
//
// Cache layout: <cache>/<driver>/<version>/<driver program>. An install is
// unpacked beside it and renamed into place, so a version folder is always
// whole; the folders are the user's own (0700), and a cached driver in a
// folder that others may write to is not run. A lock file per driver version
// (<cache>/<driver>/.<version>.lock) makes concurrent starts, in this process
// or another, fetch once.
//
// The module knows no setting names and speaks no HTTP itself: the caller
// names the settings (for messages) and hands over a Fetcher.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "webdriver/drivers/archive.hpp"

namespace korvane::webdriver {

enum class DriverKind { chromedriver, msedgedriver, geckodriver };

/// "chromedriver", "msedgedriver", "geckodriver".
std::string driver_name(DriverKind kind);
/// "Chrome", "Edge", "Firefox".
std::string browser_label(DriverKind kind);

/// A version as its numbers ("156.0.8078.149" → 156, 0, 8078, 149).
struct Version {
  std::vector<int> parts;
  bool empty() const { return parts.empty(); }
  int major() const { return parts.empty() ? 0 : parts[0]; }
  std::string text() const;
  /// The first dotted number in `text` ("Chromium 156.0.8078.149 built on…",
  /// "Mozilla Firefox 128.5.0esr"); empty when there is none.
  static Version find_in(std::string_view text);
  /// MAJOR.MINOR.BUILD of both are equal (and both have them).
  bool same_build(const Version& other) const;
  friend bool operator<(const Version& a, const Version& b) { return a.parts < b.parts; }
  friend bool operator==(const Version& a, const Version& b) { return a.parts == b.parts; }
};

/// A release of geckodriver and the Firefox majors it supports (0: no top).
struct GeckoRelease {
  const char* version;
  int min_firefox;
  int max_firefox;
};
/// Newest first.
const std::vector<GeckoRelease>& gecko_releases();

/// One fetch that did not bring what was asked for.
class FetchError : public std::runtime_error {
 public:
  FetchError(const std::string& what, long status_code = 0) : std::runtime_error(what), status(status_code) {}
  /// The HTTP status when the server answered with an error, else 0.
  long status;
};

/// How far a download has come: its bytes so far, and its whole length when
/// the server announced it.
using ProgressSink = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

/// How the manager reaches the network: the caller's HTTP client, with its
/// time limits, TLS checks and proxy rules. Both throw FetchError.
struct Fetcher {
  /// The body at `url`, refused past `max_bytes`.
  std::function<std::string(const std::string& url, std::uint64_t max_bytes)> text;
  /// Streams `url` into `target`, refused past `max_bytes`, telling
  /// `progress` (which may be empty) as pieces arrive.
  std::function<void(const std::string& url, const std::filesystem::path& target, std::uint64_t max_bytes,
                     const ProgressSink& progress)>
      file;
};

/// The lines a long download shows: none while it is younger than `every`,
/// then at most one per `every`, each with the bytes so far, the total when
/// known, and the mean rate since the start ("⏳ chromedriver 1.2.3: 3.1 MB
/// of 7.4 MB (42 %), 1.0 MB/s").
class DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  DownloadProgress(std::string what, Clock::duration every, std::function<void(const std::string&)> line,
                   Clock::time_point start = Clock::now());
  void update(std::uint64_t received, std::optional<std::uint64_t> total, Clock::time_point now = Clock::now());

 private:
  std::string what_;
  Clock::duration every_;
  std::function<void(const std::string&)> line_;
  Clock::time_point start_;
  Clock::time_point next_;
};

/// A byte count as a tester reads it: "812 B", "40.9 KB", "7.4 MB", "1.2 GB".
std::string byte_count_text(double bytes);

/// What one session start asks for. The setting names only appear in
/// messages.
struct DriverRequest {
  DriverKind kind = DriverKind::chromedriver;
  /// An explicit driver: used as it is, with no version check.
  std::filesystem::path driver;
  std::string driver_setting;
  /// An explicit browser program; empty searches the usual places.
  std::filesystem::path browser;
  std::string browser_setting;
  /// Chrome: the index of driver downloads; Edge and Firefox: the base
  /// address of the vendor's downloads. Empty uses the vendor's default.
  std::string index_url;
  std::string index_setting;
  /// PATH for finding drivers and browsers (default $PATH).
  std::optional<std::string> search_path;
};

struct ResolvedDriver {
  enum class From { setting, path, cache, download };
  std::filesystem::path driver;
  /// The browser the driver was matched to; empty when it was not looked
  /// for (explicit driver without explicit browser) or not found.
  std::filesystem::path browser;
  Version browser_version;
  Version driver_version;
  From from = From::setting;
};

struct ManagerOptions {
  /// Default: default_driver_cache_dir().
  std::filesystem::path cache_dir;
  Fetcher fetcher;
  /// Caps on a download: an index or release note, and an archive.
  std::uint64_t max_index_bytes = 64ull << 20;
  std::uint64_t max_archive_bytes = 256ull << 20;
  UnpackLimits unpack;
  /// Where notices go (a passed-over driver, a fetch, a long download's
  /// progress); default: nowhere.
  std::function<void(const std::string&)> notice;
  /// How often a download still under way says how far it has come.
  std::chrono::steady_clock::duration progress_every = std::chrono::seconds(5);
};

class DriverManager {
 public:
  explicit DriverManager(ManagerOptions options);

  /// The driver to start for `request`. Throws DriverNotFoundException with
  /// one message saying what was looked for, where, and which settings
  /// change it.
  ResolvedDriver resolve(const DriverRequest& request) const;

  /// Forgets every remembered browser and driver version, so the next
  /// resolve reads them again (a browser that updated itself).
  static void forget_versions();

  /// For a driver taken from this manager's cache or fetched into it that
  /// would not start: when it does not run either (its --version fails or
  /// names no version: a damaged file), its version folder is removed, so
  /// the next resolve fetches it again, and true is returned. A driver that
  /// runs, or one from anywhere else, is left as it is (false).
  bool discard_if_broken(const ResolvedDriver& driver) const;

  const std::filesystem::path& cache_dir() const { return options_.cache_dir; }

 private:
  ManagerOptions options_;
};

/// The version a browser program reports, remembered per path and
/// modification time; empty when it cannot be read.
Version browser_version(const std::filesystem::path& browser);

/// Where a browser of this kind is usually installed, in order; the first
/// that exists is used.
std::vector<std::filesystem::path> browser_candidates(DriverKind kind, const std::optional<std::string>& search_path);

/// The vendor names of this machine, as the download indexes spell them
/// ("linux64", "mac-arm64", …).
std::string chrome_platform_tag();
std::string edge_platform_tag();
/// "LINUX", "MACOS", "WINDOWS".
std::string edge_os_tag();
std::string gecko_platform_tag();

/// True when a driver of this version fits the browser's.
bool driver_fits(DriverKind kind, const Version& driver, const Version& browser);

/// Whether `url` may be used for downloading code: https; http only to a
/// loopback host, or to the host of the `configured` address when that
/// address itself says http (a mirror the tester chose).
bool url_allowed(const std::string& url, const std::string& configured);

/// Lower-case hex SHA-256 of a file.
std::string sha256_file(const std::filesystem::path& file);

}  // namespace korvane::webdriver
