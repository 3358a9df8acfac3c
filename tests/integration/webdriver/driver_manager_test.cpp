// The driver manager against a mirror on loopback (the reference backend
// serving files): which driver a session start gets for a browser version,
// given drivers on PATH, in the cache and in the index; the vendors' layouts
// for Edge and Firefox; archives it must refuse; concurrent starts.
//
// Browsers and drivers here are scripts that answer --version, so every
// version combination can be laid out; the agent binary's tests run the real
// Chromium and its chromedriver.

#include "browser/local_drivers.hpp"
#include "devbackend/dev_backend.hpp"
#include "platform/process.hpp"
#include "support/driver_mirror.hpp"
#include "webdriver/drivers/archive.hpp"
#include "webdriver/drivers/driver_manager.hpp"
#include "webdriver/errors.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <regex>
#include <thread>

namespace korvane::webdriver {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDir;

// Runs driver lookup, archive unpacking and progress reporting against temporary folders and an
// HTTP server on loopback. A typical test writes scripts that act as browser and driver, packs the
// driver into an archive, serves it with an index pointing at it, and calls resolve() on a manager
// built for that test's own cache folder. The outcome is then judged by the driver's path, by what
// the driver prints, by the requests the mirror counted and by the notices collected. The mirror
// has to run before an index is written, because its base URL goes into the entries. The fit rule,
// the URL rule, the progress lines and the unpacker are called directly, without a manager.
class Mirror {
 public:
  Mirror() {
    devbackend::Options o;
    backend_ = std::make_unique<devbackend::DevBackend>(o);
    backend_->start();
  }
  ~Mirror() { backend_->stop(); }
  // Plain concatenation: callers pass the path with its leading slash.
  std::string url(const std::string& path) const { return backend_->http_base_url() + path; }
  // Publishes a body at a path. Tests call this again for the same path (the index, a checksum)
  // and rely on the later body replacing the earlier one. A rate of 0 is what the slow download
  // test uses for full speed.
  void serve(const std::string& path, std::string body, double delay = 0, std::size_t bytes_per_second = 0) {
    devbackend::ServedFile f;
    f.body = std::move(body);
    f.delay_seconds = delay;
    f.bytes_per_second = bytes_per_second;
    backend_->serve_file(path, f);
  }
  /// Requests under `prefix`, the checksum probes left out.
  std::size_t requests(const std::string& prefix) const {
    // The count runs over the mirror's whole life, so a test with several rows on one mirror takes
    // a reading first and subtracts it.
    std::size_t n = 0;
    // Without the filter, one download of /cft/d-139.zip could count twice, once for the archive
    // and once for its .sha256, and checks for exactly one request would fail.
    for (const auto& r : backend_->rest_requests(prefix))
      if (!r.path.ends_with(".sha256")) ++n;
    return n;
  }

 private:
  // Started in the constructor and stopped in the destructor, so the mirror has to outlive the
  // managers that fetch from it.
  std::unique_ptr<devbackend::DevBackend> backend_;
};

// Collects what a manager reports through its notice callback. The callback keeps a plain pointer
// to this object, so it has to outlive the manager.
struct Notices {
  std::vector<std::string> lines;
  std::mutex mutex;
  // True if some notice contains the text. It takes the same mutex as the callback, so a search
  // and a new notice cannot meet on the vector.
  bool any(const std::string& needle) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

// Builds a fresh manager on each call, so a second resolve() over the same folder has to find its
// driver on disk and not in the first manager's memory. With null notices no callback is set at
// all.
DriverManager manager(const fs::path& cache, Notices* notices = nullptr,
                      std::chrono::steady_clock::duration progress_every = std::chrono::seconds(5)) {
  ManagerOptions o;
  o.cache_dir = cache;
  o.progress_every = progress_every;
  o.fetcher = browser::http_fetcher();
  if (notices)
    o.notice = [notices](const std::string& t) {
      std::lock_guard lock(notices->mutex);
      notices->lines.push_back(t);
    };
  return DriverManager(std::move(o));
}

// Returns the bytes of a zip with an executable script at the path `inner` that prints
// version_line. `name` only names the working files in dir (src-d139, d139.zip), so two archives
// built in one folder need different names. The licence entry carries the driver's name too, so
// the program has to be told apart from it.
std::string zip_of_driver(const fs::path& dir, const std::string& name, const std::string& inner,
                          const std::string& version_line) {
  const fs::path script = dir / ("src-" + name);
  testing::write_version_script(script, version_line);
  const fs::path zip = dir / (name + ".zip");
  testing::make_archive(zip, Json::array({{{"name", inner}, {"source", script.string()}, {"mode", 0755}},
                                          {{"name", "LICENSE.chromedriver"}, {"data", "license"}}}));
  return testing::read_file(zip);
}

// Returns what the program printed. The ten-second limit keeps a driver that hangs from holding up
// the run.
std::string run_version(const fs::path& program) {
  const auto r = korvane::platform::run_captured({program.string(), "--version"}, std::chrono::seconds(10));
  return r.out;
}

// Browser 156.0.8078.140; the index knows three patches of its build and
// one of another; each row lays out PATH and the cache and says what the
// start gets.
TEST(DriverManager, ResolutionTable) {
  Mirror mirror;
  TempDir work("korvane-dm");
  const std::string browser_line = "Chromium 156.0.8078.140 built on a test";
  mirror.serve("/cft/d-139.zip", zip_of_driver(work.path(), "d139", "chromedriver-linux64/chromedriver",
                                               "ChromeDriver 156.0.8078.139 (test)"));
  mirror.serve("/cft/d-141.zip", zip_of_driver(work.path(), "d141", "chromedriver-linux64/chromedriver",
                                               "ChromeDriver 156.0.8078.141 (test)"));
  // For browser patch 140 the index offers 100, 139 and 141 of build 8078. 141 is above the
  // browser's patch, so 139 is the one to fetch. The entries for 155 and for patch 100 point at
  // none.zip, which is not served, so choosing either of them cannot end in an installed driver.
  mirror.serve("/cft/index.json", testing::cft_index({{"155.0.7000.10", mirror.url("/cft/none.zip")},
                                                      {"156.0.8078.100", mirror.url("/cft/none.zip")},
                                                      {"156.0.8078.139", mirror.url("/cft/d-139.zip")},
                                                      {"156.0.8078.141", mirror.url("/cft/d-141.zip")}}));
  // One layout and its expected outcome. A null on_path or in_cache means that place holds no
  // driver.
  const struct Row {
    const char* name;
    const char* on_path;   // the version line of a chromedriver on PATH, or none
    const char* in_cache;  // a cached version, or none
    const char* index;     // the index path, or none (nobody listens)
    ResolvedDriver::From from;
    const char* driver_says;  // in the chosen driver's --version
    // Counts fetches below /cft/d- only, so reading the index does not add to it.
    std::size_t archive_requests;
    // Null means that notices are not checked for the row, not that none may come.
    const char* notice;
    // What the cached version folder holds (damaged by hand, or by a disk).
    enum class Cached { whole, no_program, not_executable } cached = Cached::whole;
  } rows[] = {
      {"a fitting driver on PATH is used", "ChromeDriver 156.0.8078.120 (x)", "156.0.8078.139", "/cft/index.json",
       ResolvedDriver::From::path, "156.0.8078.120", 0, nullptr},
      {"a stale one on PATH is passed over for the cache", "ChromeDriver 114.0.5735.90 (x)", "156.0.8078.139",
       nullptr, ResolvedDriver::From::cache, "156.0.8078.139", 0, "Passing over"},
      {"the cache is used with the index down", nullptr, "156.0.8078.2", nullptr, ResolvedDriver::From::cache,
       "156.0.8078.2", 0, nullptr},
      {"a cached driver of another build does not fit", nullptr, "155.0.7000.10", "/cft/index.json",
       ResolvedDriver::From::download, "156.0.8078.139", 1, nullptr},
      {"the highest patch not above the browser's is fetched", "ChromeDriver 114.0.5735.90 (x)", nullptr,
       "/cft/index.json", ResolvedDriver::From::download, "156.0.8078.139", 1, "Passing over"},
      {"a cached version folder without its driver is replaced by a fetch", nullptr, "156.0.8078.139",
       "/cft/index.json", ResolvedDriver::From::download, "156.0.8078.139", 1, "Replacing", Row::Cached::no_program},
      {"a cached driver that is not executable is replaced by a fetch", nullptr, "156.0.8078.139", "/cft/index.json",
       ResolvedDriver::From::download, "156.0.8078.139", 1, "Replacing", Row::Cached::not_executable},
  };
  // Rows share the mirror, but each gets its own PATH folder and cache, so a driver downloaded in
  // one row cannot satisfy the next from the cache.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t("korvane-dm-row");
    const fs::path bin = t.path() / "bin";
    testing::write_version_script(bin / "chromium", browser_line);
    if (row.on_path) testing::write_version_script(bin / "chromedriver", row.on_path);
    const fs::path cache = t.path() / "cache";
    if (row.in_cache) {
      fs::create_directories(cache / "chromedriver" / row.in_cache);
      testing::write_version_script(cache / "chromedriver" / row.in_cache / "chromedriver",
                                    std::string("ChromeDriver ") + row.in_cache + " (cached)");
      // A manager refuses to run a driver from a cache that others may write to. Setting 0700 on
      // each level makes the rows independent of the umask of whoever runs the test.
      for (const auto& d : {cache, cache / "chromedriver", cache / "chromedriver" / row.in_cache})
        fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
      const fs::path program = cache / "chromedriver" / row.in_cache / "chromedriver";
      // The rename leaves a version folder that exists and is not empty but lacks the program, so
      // a lookup that tested only for the folder would wrongly take it as a hit.
      if (row.cached == Row::Cached::no_program) fs::rename(program, program.parent_path() / "LICENSE.chromedriver");
      // Mode 0600: the script's text is still right and only the execute bits are missing.
      if (row.cached == Row::Cached::not_executable)
        fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    }
    // Read before resolve(), so that downloads of earlier rows drop out of the comparison further
    // down.
    const std::size_t before = mirror.requests("/cft/d-");
    DriverRequest r;
    r.kind = DriverKind::chromedriver;
    // Browser and driver are both looked up in this one folder, which is why the browser found
    // must be bin/chromium.
    r.search_path = bin.string();
    // Nothing answers on this port, so a row without an index passes only if it is settled from
    // PATH or the cache.
    r.index_url = row.index ? mirror.url(row.index) : "http://127.0.0.1:9/index.json";
    Notices notices;
    const auto got = manager(cache, &notices).resolve(r);
    EXPECT_EQ(got.from, row.from);
    EXPECT_EQ(got.browser, bin / "chromium");
    EXPECT_EQ(got.browser_version.text(), "156.0.8078.140");
    // Running the driver shows which file was really chosen. In the first row PATH holds patch 120
    // and the cache 139, and only the printed version 120 proves that PATH won.
    EXPECT_NE(run_version(got.driver).find(row.driver_says), std::string::npos) << got.driver;
    EXPECT_EQ(mirror.requests("/cft/d-") - before, row.archive_requests);
    if (row.notice) {
      EXPECT_TRUE(notices.any(row.notice));
    }
    if (row.from == ResolvedDriver::From::download) {
      // Installed whole, user-only, and found again without the network.
      EXPECT_EQ(got.driver, cache / "chromedriver" / "156.0.8078.139" / "chromedriver");
      struct stat st {};
      ASSERT_EQ(::stat(got.driver.parent_path().c_str(), &st), 0);
      // The mask drops the file type bits that st_mode also carries; with them the comparison with
      // 0700 could not hold.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      // With the index out of reach, the new manager in the next line can only succeed through the
      // folder that was just installed.
      r.index_url = "http://127.0.0.1:9/index.json";
      EXPECT_EQ(manager(cache).resolve(r).from, ResolvedDriver::From::cache);
      // Once resolve() has returned, no entry beside the version folder may still have .incoming
      // in its name. That also covers the rows where a damaged folder was replaced.
      for (const auto& e : fs::directory_iterator(cache / "chromedriver"))
        EXPECT_EQ(e.path().filename().string().find(".incoming"), std::string::npos) << e.path();
    }
  }
}

// A driver from the cache that would not start: removed when it does not
// run at all (so the next start fetches it again), kept when it does (the
// failure was something else), and never touched outside the cache.
TEST(DriverManager, ACachedDriverThatDoesNotRunIsRemovedAndOneThatRunsIsKept) {
  // The same script that exits with 3 appears with three origins: it is removed when it came from
  // the cache or a download and kept when it came from PATH.
  const struct Row {
    const char* name;
    const char* program;  // the cached file's text
    // Put into the ResolvedDriver by hand, since no resolve() runs here. In the PATH row the file
    // still lies inside the cache folder, so the origin alone is what keeps it.
    ResolvedDriver::From from;
    bool removed;
  } rows[] = {
      {"garbage bytes", "\x7f\x45\x4c\x46\x02garbage", ResolvedDriver::From::cache, true},
      {"a program that prints no version", "#!/bin/sh\nexit 3\n", ResolvedDriver::From::cache, true},
      {"a fetched one that prints no version", "#!/bin/sh\nexit 3\n", ResolvedDriver::From::download, true},
      {"a driver that runs", "#!/bin/sh\necho 'ChromeDriver 156.0.8078.139 (x)'\n", ResolvedDriver::From::cache,
       false},
      {"a driver found on PATH", "#!/bin/sh\nexit 3\n", ResolvedDriver::From::path, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t("korvane-dm-broken");
    const fs::path cache = t.path() / "cache";
    // The layout resolve() installs to: cache root, driver kind, version, program.
    const fs::path program = cache / "chromedriver" / "156.0.8078.139" / "chromedriver";
    testing::write_program(program, row.program);
    ResolvedDriver got;
    got.driver = program;
    got.from = row.from;
    Notices notices;
    // The return value says whether the driver was removed, so the caller can tell a broken driver
    // from one that failed for another reason.
    EXPECT_EQ(manager(cache, &notices).discard_if_broken(got), row.removed);
    // The whole version folder has to go, not just the program in it.
    EXPECT_EQ(fs::exists(program.parent_path()), !row.removed);
    // The notice must come exactly when something is removed: a kept driver causes no such line.
    EXPECT_EQ(notices.any("does not run"), row.removed);
    for (const auto& e : fs::directory_iterator(cache / "chromedriver"))
      EXPECT_EQ(e.path().filename().string().find(".incoming"), std::string::npos) << e.path();
  }
  // A driver outside the manager's cache is never removed.
  TempDir t("korvane-dm-elsewhere");
  // The path has the same kind, version and program levels as a cached driver and the origin below
  // says cache, but the manager's root is the sibling folder "cache". So the location is checked
  // as well as the origin.
  const fs::path elsewhere = t.path() / "chromedriver" / "156.0.8078.139" / "chromedriver";
  testing::write_program(elsewhere, "#!/bin/sh\nexit 3\n");
  ResolvedDriver got;
  got.driver = elsewhere;
  got.from = ResolvedDriver::From::cache;
  EXPECT_FALSE(manager(t.path() / "cache").discard_if_broken(got));
  EXPECT_TRUE(fs::exists(elsewhere));
}

// A cache root named by the setting that already exists may be shared (a
// temporary folder, /opt): its mode is left as it was, where it used to be
// replaced by 0700 (as root, for anyone's folder), and no driver is run
// from a root that others may write to.
TEST(DriverManager, AnExistingSharedCacheRootKeepsItsModeAndRunsNoDriver) {
  Mirror mirror;
  TempDir work("korvane-dm-shared");
  mirror.serve("/cft/d.zip", zip_of_driver(work.path(), "d", "chromedriver-linux64/chromedriver",
                                           "ChromeDriver 156.0.8078.139 (test)"));
  mirror.serve("/cft/index.json", testing::cft_index({{"156.0.8078.139", mirror.url("/cft/d.zip")}}));
  testing::write_version_script(work.path() / "bin" / "chromium", "Chromium 156.0.8078.140 built on a test");
  const fs::path shared = work.path() / "shared";
  fs::create_directories(shared);
  // Mode 1777, as on a usual /tmp. It is set explicitly because create_directories() applies the
  // umask, which would normally take the write bits for others away.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  DriverRequest r;
  r.kind = DriverKind::chromedriver;
  r.search_path = (work.path() / "bin").string();
  r.index_url = mirror.url("/cft/index.json");
  // The refusal has to come as DriverNotFoundException. By then the chromedriver folder below the
  // root has been made, which the last check of this test relies on.
  try {
    (void)manager(shared).resolve(r);
    ADD_FAILURE() << "a driver was run from a folder others may write to";
  } catch (const DriverNotFoundException& e) {
    // The message has to name the folder itself, so the user knows which one to change.
    EXPECT_NE(std::string(e.what()).find(shared.string() + " is not the user's own, or others may write to it"),
              std::string::npos)
        << e.what();
  }
  // The comparison includes the sticky bit, so a bit added or dropped by the manager would show as
  // well as a full replacement.
  EXPECT_EQ(fs::status(shared).permissions(), fs::perms::all | fs::perms::sticky_bit);
  // The folders the manager makes below it are still the user's alone.
  EXPECT_EQ(fs::status(shared / "chromedriver").permissions(), fs::perms::owner_all);
}

// What stops a start, and what its one message says.
TEST(DriverManager, FailuresSayWhatWasLookedForAndWhichSettingsHelp) {
  Mirror mirror;
  // The only entry is of another build, so no row can succeed by accident, and a row that leaves
  // index_url alone still has an index that can be read.
  mirror.serve("/cft/index.json", testing::cft_index({{"150.0.1.1", mirror.url("/cft/x.zip")}}));
  TempDir t("korvane-dm-fail");
  const fs::path bin = t.path() / "bin";
  testing::write_version_script(bin / "chromium", "Chromium 156.0.8078.140");
  testing::write_program(t.path() / "not-executable", "x");
  // Mode 0400 has no execute bit for anyone, so the file cannot be run even when the tests run as
  // root.
  fs::permissions(t.path() / "not-executable", fs::perms::owner_read, fs::perm_options::replace);
  const struct Row {
    const char* name;
    // Applied last, on top of a request that is otherwise complete, so what it sets is the row's
    // only difference.
    std::function<void(DriverRequest&)> set;
    // Each piece has to occur somewhere in the message; their order is not checked.
    std::vector<std::string> said;
  } rows[] = {
      {"an explicit driver that cannot run",
       [&](DriverRequest& r) { r.driver = t.path() / "not-executable"; },
       {"KORVANE_CHROMEDRIVER names", "not an executable file"}},
      {"an explicit browser that cannot run",
       [&](DriverRequest& r) { r.browser = t.path() / "missing"; },
       {"KORVANE_CHROME_BINARY names", "not an executable file"}},
      {"the index lacks the build",
       [&](DriverRequest& r) { r.index_url = mirror.url("/cft/index.json"); },
       {"chromedriver for Chrome 156.0.8078.140", "lists no chromedriver 156.0.8078.x", "KORVANE_CHROMEDRIVER",
        "KORVANE_CHROMEDRIVER_INDEX_URL"}},
      {"the index is down",
       [&](DriverRequest& r) { r.index_url = "http://127.0.0.1:9/index.json"; },
       {"fetching it from http://127.0.0.1:9/index.json failed", "KORVANE_CHROMEDRIVER_INDEX_URL"}},
      {"the index is not JSON",
       [&](DriverRequest& r) {
         mirror.serve("/cft/bad.json", "<html>");
         r.index_url = mirror.url("/cft/bad.json");
       },
       {"is not a driver index"}},
      {"plain http to another host",
       [&](DriverRequest& r) {
         // The index itself comes over plain http from loopback and is accepted; the refusal
         // concerns the archive address inside it. Names under .invalid never resolve, so even an
         // attempted fetch would reach nobody.
         mirror.serve("/cft/far.json", testing::cft_index({{"156.0.8078.140", "http://example.invalid/d.zip"}}));
         r.index_url = mirror.url("/cft/far.json");
       },
       {"refused to fetch http://example.invalid/d.zip over plain http"}},
      {"no browser",
       [&](DriverRequest& r) { r.search_path = (t.path() / "empty").string(); },
       {"no Chrome was found", "KORVANE_CHROME_BINARY", "KORVANE_CHROMEDRIVER"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DriverRequest r = browser::driver_request(DriverKind::chromedriver, bin.string());
    r.index_url = mirror.url("/cft/index.json");
    row.set(r);
    try {
      // The rows can share one cache folder because none of them is meant to install anything.
      manager(t.path() / "cache").resolve(r);
      ADD_FAILURE() << "resolved";
    } catch (const DriverNotFoundException& e) {
      for (const auto& s : row.said) EXPECT_NE(std::string(e.what()).find(s), std::string::npos) << e.what();
      // The message has to stay on a single line, whatever the cause it reports.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

// Edge: LATEST_RELEASE_<major>_LINUX (UTF-16 with a mark, as the host
// writes it), then <version>/edgedriver_linux64.zip. Firefox: the release
// the table names, as .tar.gz, with a checksum published beside it.
TEST(DriverManager, EdgeAndFirefoxFromArchivesLaidOutLikeTheVendors) {
  Mirror mirror;
  TempDir t("korvane-dm-vendors");
  const fs::path bin = t.path() / "bin";
  testing::write_version_script(bin / "microsoft-edge", "Microsoft Edge 120.0.2210.91 unknown");
  testing::write_version_script(bin / "firefox", "Mozilla Firefox 128.5.0esr");
  // The text is little-endian UTF-16: the mark, then each ASCII character followed by a zero byte.
  // The line end is encoded too and has to be trimmed before the version can become part of the
  // archive's path.
  std::string utf16 = "\xff\xfe";
  // The braces build a string of exactly two characters. Appending the literal "\0" instead would
  // add nothing, since a C string ends at its first zero.
  for (const char c : std::string("120.0.2210.91\r\n")) utf16 += std::string{c, '\0'};
  mirror.serve("/edge/LATEST_RELEASE_120_LINUX", utf16);
  testing::write_version_script(t.path() / "msedgedriver", "Microsoft Edge WebDriver 120.0.2210.91 (abc)");
  // Here the driver lies at the top of the archive, while the Chrome archives keep it in a folder;
  // the notes folder beside it must not get in the way.
  testing::make_archive(t.path() / "edge.zip",
                        Json::array({{{"name", "msedgedriver"}, {"source", (t.path() / "msedgedriver").string()},
                                      {"mode", 0755}},
                                     {{"name", "Driver_Notes/"}, {"type", "dir"}},
                                     {{"name", "Driver_Notes/credits.html"}, {"data", "notes"}}}));
  mirror.serve("/edge/120.0.2210.91/edgedriver_linux64.zip", testing::read_file(t.path() / "edge.zip"));

  testing::write_version_script(t.path() / "geckodriver", "geckodriver 0.36.0 (abc 2025-01-01)");
  testing::make_archive(t.path() / "gecko.tar.gz", Json::array({{{"name", "geckodriver"},
                                                                  {"source", (t.path() / "geckodriver").string()},
                                                                  {"mode", 0755}}}));
  // Firefox 128 leads to geckodriver 0.36.0, and that version appears twice in the path, in the
  // folder and in the file name, each time after a "v".
  const std::string gecko = "/gecko/v0.36.0/geckodriver-v0.36.0-linux64.tar.gz";
  mirror.serve(gecko, testing::read_file(t.path() / "gecko.tar.gz"));
  // The form sha256sum prints: digest, two spaces, file name. The mismatch case further down
  // serves a bare digest, so both forms have to be understood.
  mirror.serve(gecko + ".sha256", sha256_file(t.path() / "gecko.tar.gz") + "  geckodriver-v0.36.0-linux64.tar.gz\n");

  const fs::path cache = t.path() / "cache";
  DriverRequest edge = browser::driver_request(DriverKind::msedgedriver, bin.string());
  edge.index_url = mirror.url("/edge");
  const auto e = manager(cache).resolve(edge);
  EXPECT_EQ(e.from, ResolvedDriver::From::download);
  EXPECT_EQ(e.driver, cache / "msedgedriver" / "120.0.2210.91" / "msedgedriver");
  EXPECT_NE(run_version(e.driver).find("Edge WebDriver 120.0.2210.91"), std::string::npos);

  DriverRequest fx = browser::driver_request(DriverKind::geckodriver, bin.string());
  // Given with a trailing slash, while the Edge address has none, so both spellings of a base
  // address have to lead to the right paths.
  fx.index_url = mirror.url("/gecko/");
  const auto f = manager(cache).resolve(fx);
  EXPECT_EQ(f.from, ResolvedDriver::From::download);
  EXPECT_EQ(f.driver, cache / "geckodriver" / "0.36.0" / "geckodriver");
  EXPECT_NE(run_version(f.driver).find("geckodriver 0.36.0"), std::string::npos);

  // A checksum that does not match refuses the archive; nothing is installed.
  fs::remove_all(cache / "geckodriver");
  // 64 times 'a' has the length and alphabet of a real digest, so the refusal must come from
  // comparing and not from parsing. The cached driver was removed just before; otherwise resolve()
  // would return it and not look at the checksum.
  mirror.serve(gecko + ".sha256", std::string(64, 'a') + "\n");
  try {
    manager(cache).resolve(fx);
    ADD_FAILURE() << "resolved";
  } catch (const DriverNotFoundException& x) {
    EXPECT_NE(std::string(x.what()).find("does not match the SHA-256"), std::string::npos) << x.what();
  }
  // The refused version may not leave its folder behind, or a later start might take it for an
  // installed driver.
  EXPECT_FALSE(fs::exists(cache / "geckodriver" / "0.36.0"));
}

// Geckodriver does not share its version numbers with Firefox, so fitting means that the Firefox
// major lies in the driver's range. 0.36.0 takes 128 but not 115, which the older 0.35.0 still
// takes; 0.33.0 takes 102 but not 121. So there is a limit at both ends.
TEST(DriverManager, GeckodriverFitsByTheTable) {
  const struct {
    const char* driver;
    int firefox;
    bool fits;
  } rows[] = {{"0.36.0", 128, true}, {"0.36.0", 115, false}, {"0.35.0", 115, true}, {"0.33.0", 121, false},
              {"0.33.0", 102, true}, {"0.9.0", 128, false},   {"0.37.1", 140, true}};
  for (const auto& r : rows) {
    // The table gives only the major, so ".0" is added to make a dotted version: 128 becomes
    // 128.0.
    EXPECT_EQ(driver_fits(DriverKind::geckodriver, Version::find_in(r.driver),
                          Version::find_in(std::to_string(r.firefox) + ".0")),
              r.fits)
        << r.driver << " / " << r.firefox;
  }
}

TEST(DriverManager, OnlyLoopbackOrAConfiguredHttpAddressMayBePlain) {
  const std::string https_index = "https://index.example/i.json";
  const struct {
    const char* url;
    // A configured http address lets its own host be fetched from plainly, whatever the port: port
    // 8000 in the setting still admits mirror.example without a port. A configured https address
    // gives no such permission, not even for its own host.
    std::string configured;
    // The file address is refused although the configured address is plain http: the permission
    // covers http to that host and no other scheme.
    bool allowed;
  } rows[] = {
      {"https://example.org/d.zip", https_index, true},
      {"http://127.0.0.1:8080/d.zip", https_index, true},
      {"http://localhost/d.zip", https_index, true},
      {"http://[::1]:81/d.zip", https_index, true},
      {"http://index.example/d.zip", https_index, false},
      {"http://127.0.0.1.evil.example/d.zip", https_index, false},
      {"http://mirror.example/d.zip", "http://mirror.example:8000/i.json", true},
      {"http://elsewhere.example/d.zip", "http://mirror.example/i.json", false},
      {"file:///tmp/d.zip", "http://mirror.example/i.json", false},
  };
  for (const auto& r : rows) EXPECT_EQ(url_allowed(r.url, r.configured), r.allowed) << r.url << " from " << r.configured;
}

// Eight starts at once on an empty cache: one download, every start gets it.
TEST(DriverManager, ConcurrentStartsFetchOnce) {
  Mirror mirror;
  TempDir t("korvane-dm-conc");
  const fs::path bin = t.path() / "bin";
  testing::write_version_script(bin / "chromium", "Chromium 156.0.8078.140");
  // The half second of delay keeps the first download under way while the other threads arrive, so
  // they meet an unfinished install and not a ready one.
  mirror.serve("/cft/d.zip", zip_of_driver(t.path(), "d", "chromedriver-linux64/chromedriver",
                                           "ChromeDriver 156.0.8078.140"), 0.5);
  mirror.serve("/cft/index.json", testing::cft_index({{"156.0.8078.140", mirror.url("/cft/d.zip")}}));
  DriverRequest r = browser::driver_request(DriverKind::chromedriver, bin.string());
  r.index_url = mirror.url("/cft/index.json");
  std::vector<std::thread> threads;
  // One slot for each thread. The vector is not resized while they run and each thread writes only
  // its own element, so no lock is needed.
  std::vector<fs::path> got(8);
  std::atomic<int> failures{0};
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is taken by
    // reference and lives until after the join.
    threads.emplace_back([&, i] {
      try {
        // Each thread has its own manager, so the single download cannot depend on a lock held
        // inside one manager object.
        got[i] = manager(t.path() / "cache").resolve(r).driver;
      } catch (const std::exception&) {
        // An exception that left the thread function would end the whole test program, so it is
        // counted here and checked after the join.
        ++failures;
      }
    });
  }
  // The results may be read, and the folder removed, only after all threads have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mirror.requests("/cft/d.zip"), 1u);
  for (const auto& g : got) EXPECT_EQ(g, t.path() / "cache" / "chromedriver" / "156.0.8078.140" / "chromedriver");
}

// The progress lines of a download, with the clock in the test's hands.
TEST(DownloadProgress, AtMostOneLinePerPeriodWithBytesTotalAndRate) {
  using Clock = DownloadProgress::Clock;
  // Also handed to DownloadProgress as the start of the download, so the offsets in the table are
  // seconds since that start.
  const Clock::time_point t0{};
  const auto at = [&](double seconds) {
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  // The rate is the average since the start, not since the last line: 12,500,000 bytes after 12.5
  // s give 1.0 MB/s, although the last 11,500,000 of them came in 7.5 s. Units go by thousands,
  // and below 1000 bytes no decimal is shown: 999 bytes in 22.5 s give 44 B/s.
  const struct Update {
    double at;
    std::uint64_t received;
    // Empty when no length is known: the line then says "so far" and leaves out the percentage.
    std::optional<std::uint64_t> total;
    const char* line;  // nullptr: no line
  } updates[] = {
      {0.5, 100'000, 25'000'000, nullptr},  // a download shorter than a period shows nothing
      {4.9, 900'000, 25'000'000, nullptr},
      {5.0, 1'000'000, 25'000'000, "⏳ chromedriver 1.2.3: 1.0 MB of 25.0 MB (4 %), 200.0 KB/s"},
      {9.9, 1'900'000, 25'000'000, nullptr},  // the next line waits a whole period
      {12.5, 12'500'000, 25'000'000, "⏳ chromedriver 1.2.3: 12.5 MB of 25.0 MB (50 %), 1.0 MB/s"},
      {17.5, 17'500'000, std::nullopt, "⏳ chromedriver 1.2.3: 17.5 MB so far, 1.0 MB/s"},
      {22.5, 999, 0, "⏳ chromedriver 1.2.3: 999 B so far, 44 B/s"},  // an announced length of 0 says nothing
  };
  std::vector<std::string> lines;
  DownloadProgress progress("chromedriver 1.2.3", std::chrono::seconds(5),
                            [&](const std::string& l) { lines.push_back(l); }, t0);
  for (const auto& u : updates) {
    SCOPED_TRACE(u.at);
    const std::size_t before = lines.size();
    progress.update(u.received, u.total, at(u.at));
    if (u.line) {
      // An ASSERT, because the next check calls back(), which is undefined on an empty vector.
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), u.line);
    } else {
      // back() is evaluated only when this check fails, and then at least one line exists.
      EXPECT_EQ(lines.size(), before) << lines.back();
    }
  }
}

// The mirror on a slow link: the download says how far it has come, at
// most once a period (a second here); at full speed it says nothing.
TEST(DriverManager, ASlowDownloadSaysHowFarItHasCome) {
  Mirror mirror;
  TempDir t("korvane-dm-progress");
  const fs::path bin = t.path() / "bin";
  testing::write_version_script(bin / "chromium", "Chromium 156.0.8078.140");
  // Bytes that do not compress, so the archive is as large as they are.
  std::string noise(600'000, '\0');
  // The fixed seed gives the same bytes, and so the same archive content, on each run.
  std::mt19937 random(7);
  for (auto& c : noise) c = static_cast<char>(random());
  // The stream is a temporary, so the file is closed at the end of this statement and complete
  // when the archive is made from it.
  std::ofstream(t.path() / "noise", std::ios::binary) << noise;
  testing::write_version_script(t.path() / "driver", "ChromeDriver 156.0.8078.140");
  testing::make_archive(t.path() / "d.zip",
                        Json::array({{{"name", "chromedriver-linux64/chromedriver"},
                                      {"source", (t.path() / "driver").string()},
                                      {"mode", 0755}},
                                     {{"name", "chromedriver-linux64/noise"}, {"source", (t.path() / "noise").string()}}}));
  const std::string archive = testing::read_file(t.path() / "d.zip");
  // Captures the received amount, the total and the percentage. About 600,000 bytes stay below a
  // megabyte, so both amounts are expected in KB.
  const std::regex line(R"(⏳ chromedriver 156\.0\.8078\.140: (\d+\.\d) KB of (\d+\.\d) KB \((\d+) %\), \d+\.\d KB/s)");
  // 600,000 bytes at 200,000 a second take about three seconds; the second pass, with rate 0, is
  // not slowed down.
  for (const std::size_t rate : {std::size_t{200'000}, std::size_t{0}}) {
    SCOPED_TRACE(rate ? "200 KB/s" : "at once");
    const std::string path = "/cft/d-" + std::to_string(rate) + ".zip";
    mirror.serve(path, archive, 0, rate);
    mirror.serve("/cft/index.json", testing::cft_index({{"156.0.8078.140", mirror.url(path)}}));
    DriverRequest r = browser::driver_request(DriverKind::chromedriver, bin.string());
    r.index_url = mirror.url("/cft/index.json");
    Notices notices;
    const auto start = std::chrono::steady_clock::now();
    // Each rate has its own cache. With a shared one the second pass would find the first pass's
    // driver and be silent for the wrong reason.
    const auto got = manager(t.path() / ("cache-" + std::to_string(rate)), &notices, std::chrono::seconds(1)).resolve(r);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got.from, ResolvedDriver::From::download);
    std::vector<double> so_far;
    for (const auto& l : notices.lines) {
      // Other notices may arrive as well; only those that begin with the progress mark are
      // examined.
      if (l.rfind("⏳", 0) != 0) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, line)) << l;
      // The line rounds the total to a tenth of a KB, hence the tolerance of 0.1.
      EXPECT_NEAR(std::stod(m[2]), static_cast<double>(archive.size()) / 1000, 0.1) << l;
      so_far.push_back(std::stod(m[1]));
    }
    if (rate == 0) {
      EXPECT_TRUE(so_far.empty());
      continue;
    }
    // About three seconds: a line after each whole second, never more often.
    EXPECT_GE(so_far.size(), 2u) << seconds;
    // The time is measured around the whole resolve(), so with a period of one second it bounds
    // the lines: 3.2 s allow three of them, but not four.
    EXPECT_LE(static_cast<double>(so_far.size()), seconds) << seconds;
    EXPECT_TRUE(std::is_sorted(so_far.begin(), so_far.end()));
  }
}

// Archives refused as a whole, and one that is taken. Nothing lands outside
// the target folder.
TEST(UnpackArchive, RefusalTable) {
  TempDir t("korvane-unpack");
  const struct Row {
    const char* name;
    // The name also gives the target folder (dots.zip unpacks into dots.zip.out), so it must
    // differ from row to row.
    const char* file;
    Json entries;
    const char* said;  // null: unpacks
  } rows[] = {
      {"a .. step", "dots.zip", Json::array({{{"name", "../evil"}, {"data", "x"}}}), "steps out with '..'"},
      {"a .. step inside", "dots.tar.gz", Json::array({{{"name", "a/../../evil"}, {"data", "x"}}}),
       "steps out with '..'"},
      {"an absolute name", "abs.tar.gz", Json::array({{{"name", "/tmp/korvane-evil"}, {"data", "x"}}}),
       "absolute name"},
      {"a link pointing out", "link.tar.gz",
       Json::array({{{"name", "d"}, {"type", "symlink"}, {"target", "../../.."}}}), "link pointing outside"},
      {"a link to an absolute place", "alink.zip",
       Json::array({{{"name", "d"}, {"type", "symlink"}, {"target", "/etc/passwd"}}}), "link pointing outside"},
      {"a hard link", "hard.tar.gz",
       Json::array({{{"name", "a"}, {"data", "x"}}, {{"name", "b"}, {"type", "hardlink"}, {"target", "a"}}}),
       "hard link"},
      {"a fifo", "fifo.tar.gz", Json::array({{{"name", "p"}, {"type", "fifo"}}}), "neither a file nor a folder"},
      {"too big", "big.zip", Json::array({{{"name", "big"}, {"data", std::string(5000, 'z')}}}),
       "unpacks to more than 4096 bytes"},
      {"a good one", "good.tar.gz",
       Json::array({{{"name", "pkg/"}, {"type", "dir"}},
                    {{"name", "pkg/tool"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}},
                    {{"name", "pkg/latest"}, {"type", "symlink"}, {"target", "tool"}}}),
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path archive = t.path() / row.file;
    testing::make_archive(archive, row.entries);
    // The target lies directly below the test's folder, so both "../evil" and "a/../../evil" would
    // land at t/evil, which is looked for after the loop.
    const fs::path target = t.path() / (std::string(row.file) + ".out");
    fs::create_directories(target);
    try {
      // The first limit is the number of unpacked bytes: the 5000 characters in big.zip go over
      // 4096.
      unpack_archive(archive, target, UnpackLimits{4096, 100});
      // Reached only when unpacking succeeded, which is right for the row without an expected
      // message.
      EXPECT_EQ(row.said, nullptr) << "unpacked";
    } catch (const ArchiveError& e) {
      // Checked first because find() on a null pointer is undefined; the good row gets here only
      // if it was refused.
      ASSERT_NE(row.said, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(row.said), std::string::npos) << e.what();
    }
  }
  EXPECT_FALSE(fs::exists(t.path() / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/korvane-evil"));
  const fs::path good = t.path() / "good.tar.gz.out" / "pkg";
  // The entry was packed as 0755 but has to land as 0700: the owner keeps the execute bit, while
  // group and others lose everything.
  EXPECT_EQ(fs::status(good / "tool").permissions() & fs::perms::all, fs::perms::owner_all);
  // A link is kept as a link when its target stays inside the folder, and the relative target is
  // stored unchanged.
  EXPECT_EQ(fs::read_symlink(good / "latest"), "tool");

  // Not an archive at all.
  testing::write_program(t.path() / "plain.zip", "just text, no archive\n");
  fs::create_directories(t.path() / "plain.out");
  // A file in no archive format has to give the same exception type as a refused entry, so a
  // caller can catch one type for both.
  EXPECT_THROW(unpack_archive(t.path() / "plain.zip", t.path() / "plain.out"), ArchiveError);
}

}  // namespace
}  // namespace korvane::webdriver
