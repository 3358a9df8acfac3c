// The agent binary on a machine whose chromedriver is out of reach (a PATH
// of everything in /usr/bin but it): with only the index setting pointing
// at a local mirror, the driver that fits the installed Chromium is fetched
// once into the cache, found there by the next agent without a request, and
// a stale driver first on PATH is passed over. The mirror is a second
// reference backend serving an index laid out like Chrome for Testing's and
// a zip built at test time from the installed chromedriver.

#include "integration/e2e/agent_session.hpp"
#include "integration/e2e/e2e_checks.hpp"
#include "integration/e2e/requests.hpp"
#include "platform/process.hpp"
#include "support/driver_mirror.hpp"
#include "webdriver/drivers/driver_manager.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

class DriverMirror {
 public:
  /// `archive_delay`: seconds before the archive's answer starts (a mirror
  /// that has stopped answering); `archive_seconds`: how long the archive's
  /// body takes to arrive (a slow link), 0 for at once.
  explicit DriverMirror(double archive_delay = 0, std::size_t archive_seconds = 0) : work_("korvane-mirror") {
    devbackend::Options o;
    backend_ = std::make_unique<devbackend::DevBackend>(o);
    backend_->start();
    const auto run = platform::run_captured({"/usr/bin/chromium", "--version"}, 30s);
    version_ = webdriver::Version::find_in(run.out).text();
    const fs::path zip = work_.path() / "chromedriver-linux64.zip";
    testing::make_archive(zip, nlohmann::json::array({{{"name", "chromedriver-linux64/chromedriver"},
                                                       {"source", fs::canonical(testing::find_chromedriver()).string()},
                                                       {"mode", 0755}},
                                                      {{"name", "chromedriver-linux64/LICENSE.chromedriver"},
                                                       {"data", "test build"}}}));
    devbackend::ServedFile archive;
    archive.body = testing::read_file(zip);
    archive.delay_seconds = archive_delay;
    if (archive_seconds) archive.bytes_per_second = archive.body.size() / archive_seconds;
    archive_path_ = "/cft/" + version_ + "/linux64/chromedriver-linux64.zip";
    backend_->serve_file(archive_path_, archive);
    devbackend::ServedFile index;
    index.body = testing::cft_index({{"114.0.5735.90", backend_->http_base_url() + "/cft/old.zip"},
                                     {version_, backend_->http_base_url() + archive_path_}});
    index.content_type = "application/json";
    backend_->serve_file("/cft/known-good-versions-with-downloads.json", index);
  }
  ~DriverMirror() { backend_->stop(); }

  std::string index_url() const { return backend_->http_base_url() + "/cft/known-good-versions-with-downloads.json"; }
  const std::string& version() const { return version_; }
  std::size_t archive_requests() const { return backend_->rest_requests(archive_path_).size() - probes(); }
  std::size_t all_requests() const { return backend_->rest_requests("/cft/").size(); }

 private:
  std::size_t probes() const { return backend_->rest_requests(archive_path_ + ".sha256").size(); }
  testing::TempDir work_;
  std::unique_ptr<devbackend::DevBackend> backend_;
  std::string version_;
  std::string archive_path_;
};

// A PATH without chromedriver, a cache shared by the agents of one test.
struct Machine {
  Machine() : dir("korvane-nodriver") {
    testing::link_usr_bin_without(dir.path() / "bin", {"chromedriver"});
    fs::create_directories(dir.path() / "cache");
  }
  std::map<std::string, std::string> env(const DriverMirror& mirror, const std::string& path_prefix = "") const {
    return {{"PATH", path_prefix + (dir.path() / "bin").string()},
            {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
            {"KORVANE_CHROMEDRIVER_INDEX_URL", mirror.index_url()}};
  }
  fs::path cached(const std::string& version) const {
    return dir.path() / "cache" / "korvane" / "drivers" / "chromedriver" / version / "chromedriver";
  }
  testing::TempDir dir;
};

Json one_case_suite(AgentSession& s, std::int64_t scheduler, std::int64_t id) {
  Json steps = Json::array({type_name_step(id * 10 + 1, 1), click_submit_step(id * 10 + 2, 2)});
  return suite_request(scheduler, Json::array({suite(id, Json::array({test_case(id * 10, "Sign up", s.page(), steps)}))}),
                       unique_user("driver-fetch"));
}

void run_suite(AgentSession& s, std::int64_t scheduler, std::int64_t id) {
  s.push(one_case_suite(s, scheduler, id));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(scheduler).size() >= 3; })) << s.output();
  s.settle();
  EXPECT_EQ(statuses(s.logs_of_scheduler(scheduler)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}))
      << s.output();
}

TEST(DriverFetch, AgentModeFetchesOnceThenRunsFromTheCacheAndPassesOverAStaleDriver) {
  DriverMirror mirror;
  Machine machine;
  {
    AgentSession s(false, machine.env(mirror));
    START_SESSION(s);
    run_suite(s, 3501, 351);
    EXPECT_EQ(mirror.archive_requests(), 1u) << s.output();
    EXPECT_NE(s.output().find("Fetching chromedriver " + mirror.version()), std::string::npos) << s.output();
    EXPECT_EQ(s.finish(), 0) << s.output();
  }
  const fs::path cached = machine.cached(mirror.version());
  ASSERT_TRUE(fs::exists(cached));
  for (const auto& d : {cached.parent_path(), cached.parent_path().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  // The next agent finds it in the cache: no request at all.
  const std::size_t before = mirror.all_requests();
  {
    AgentSession s(false, machine.env(mirror));
    START_SESSION(s);
    run_suite(s, 3502, 352);
    EXPECT_EQ(mirror.all_requests(), before) << s.output();
    EXPECT_EQ(s.finish(), 0) << s.output();
  }

  // A stale chromedriver first on PATH is never started for the session.
  const fs::path stale = machine.dir.path() / "stale";
  testing::write_program(stale / "chromedriver",
                         "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'ChromeDriver 114.0.5735.90 (old)'; exit 0; fi\n"
                         "touch '" + (stale / "was-started").string() + "'\nexit 1\n");
  {
    AgentSession s(false, machine.env(mirror, stale.string() + ":"));
    START_SESSION(s);
    run_suite(s, 3503, 353);
    EXPECT_NE(s.output().find("Passing over " + (stale / "chromedriver").string() + " (chromedriver 114.0.5735.90)"),
              std::string::npos)
        << s.output();
    EXPECT_FALSE(fs::exists(stale / "was-started"));
    EXPECT_EQ(mirror.all_requests(), before) << s.output();
    EXPECT_EQ(s.finish(), 0) << s.output();
  }
}

// A cached driver of the browser's own version that no longer runs (a
// damaged file) failed every session start until removed by hand; now it is
// removed and fetched again, and the suite runs.
TEST(DriverFetch, ADamagedCachedDriverIsFetchedAgainAndTheSuiteRuns) {
  DriverMirror mirror;
  Machine machine;
  const fs::path cached = machine.cached(mirror.version());
  testing::write_program(cached, std::string(4096, '\x5a'));
  for (fs::path d = cached.parent_path(); d != machine.dir.path(); d = d.parent_path())
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(cached, fs::perms::owner_all, fs::perm_options::replace);
  AgentSession s(false, machine.env(mirror));
  START_SESSION(s);
  run_suite(s, 3551, 355);
  EXPECT_NE(s.output().find(cached.string() + " does not run; it is removed from the cache and fetched again"),
            std::string::npos)
      << s.output();
  EXPECT_EQ(mirror.archive_requests(), 1u) << s.output();
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// A stop asked for while a single case waits on a driver download that does
// not come: after the single cases' grace the agent ends, the download
// given up instead of run to its limits, and no other is started.
TEST(DriverFetch, AStopDuringADownloadEndsAfterTheGraceAndStartsNoOther) {
  DriverMirror mirror(600);
  Machine machine;
  AgentSession s(false, machine.env(mirror), {}, {"--backend-mode"});
  START_SESSION(s);
  s.push(test_case_request(test_case(3572, "First", s.page(), Json::array({type_name_step(3571, 1)})),
                           unique_user("driver-fetch-stop")));
  ASSERT_TRUE(s.wait_for_output("Fetching chromedriver")) << s.output();
  s.process().signal(SIGTERM);
  EXPECT_EQ(s.wait_end(), 0) << s.output();
  EXPECT_EQ(mirror.archive_requests(), 1u) << s.output();
}

// A slow link: the download says how far it has come on the console, and
// the broker, which gets the run's records, gets none of it.
TEST(DriverFetch, ASlowDownloadShowsItsProgressOnTheConsoleOnly) {
  DriverMirror mirror(0, 8);
  Machine machine;
  AgentSession s(true, machine.env(mirror));
  START_SESSION(s);
  const std::string user = unique_user("driver-fetch-progress");
  s.push(suite_request(3581, Json::array({suite(358, Json::array({test_case(3580, "Sign up", s.page(),
                                                                            Json::array({type_name_step(3581, 1)}))}))}),
                       user));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(3581).size() >= 3; }, 120s)) << s.output();
  s.settle();
  EXPECT_EQ(statuses(s.logs_of_scheduler(3581)), (std::vector<std::string>{"RUNNING", "COMPLETED", "COMPLETED"}))
      << s.output();
  // Eight seconds at the default period of five: one line, maybe two.
  const std::size_t lines = s.count_in_output("⏳ chromedriver " + mirror.version() + ": ");
  EXPECT_GE(lines, 1u) << s.output();
  EXPECT_LE(lines, 2u) << s.output();
  EXPECT_NE(s.output().find(" MB (", s.output().find("⏳ chromedriver")), std::string::npos) << s.output();
  const auto records = broker_logs_of(user);
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) {
    const std::string message = r.value("message", std::string());
    EXPECT_EQ(message.find("⏳"), std::string::npos) << message;
    EXPECT_EQ(message.find("Fetching"), std::string::npos) << message;
  }
  EXPECT_EQ(s.finish(), 0) << s.output();
}

// Backend mode: a suite, then single test cases whose session starts come
// at once on an empty cache; the driver is fetched once.
TEST(DriverFetch, BackendModeFetchesOnceForConcurrentSessionStarts) {
  DriverMirror mirror;
  Machine machine;
  AgentSession s(false, machine.env(mirror), {}, {"--backend-mode"});
  START_SESSION(s);
  for (int n = 1; n <= 3; ++n) s.push(test_case_request(typing_case(3600 + n, s.page(), 2), unique_user("driver-fetch")));
  ASSERT_TRUE(s.wait_until([&] { return s.logs_of_scheduler(0).size() >= 3; })) << s.output();
  run_suite(s, 3601, 361);
  EXPECT_EQ(statuses(s.logs_of_scheduler(0)), (std::vector<std::string>{"COMPLETED", "COMPLETED", "COMPLETED"}))
      << s.output();
  EXPECT_EQ(mirror.archive_requests(), 1u) << s.output();
  EXPECT_EQ(s.count_in_output("Fetching chromedriver"), 1u) << s.output();
  EXPECT_TRUE(fs::exists(machine.cached(mirror.version())));
  EXPECT_EQ(s.finish(), 0) << s.output();
}

}  // namespace
}  // namespace korvane::e2e
