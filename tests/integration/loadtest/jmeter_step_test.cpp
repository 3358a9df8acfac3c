// The JMeter step through the step script interface, against the stand-in
// jmeter program placed as bin/jmeter in a temporary JMETER_HOME. Plans come
// from the reference backend, detail records land there, status messages on
// the fixture broker.

#include "integration/browser/browser_env.hpp"
#include "integration/e2e/requests.hpp"

#include "common/clock.hpp"
#include "execution/run_orchestration.hpp"
#include "loadtest/jmeter_step.hpp"
#include "model/reader.hpp"
#include "python/runtime_module.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace korvane;
using namespace korvane::browser;
using namespace korvane::browser::testing;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Serves both as the user handed to the step and as the name of the queue that status messages are
// drained from.
const char* kUser = "loadtest-user";
// The .invalid domain never resolves, so the tests can only compare the link as text and never
// open it.
const char* kReportBase = "https://reports.test.invalid/jmeter_reports";

// Computed anew on each call, yet the same for the life of the process, since only the process id
// varies. Home and reports both lie below it, so one removal clears everything.
fs::path scratch() { return fs::temp_directory_path() / ("korvane-jmeter-" + std::to_string(::getpid())); }
fs::path jmeter_home() { return scratch() / "home"; }
fs::path reports_dir() { return scratch() / "reports"; }

/// JMETER_HOME with the stand-in as bin/jmeter, an empty reports directory,
/// and this process as the reaper of whatever a killed run leaves behind
/// (PID 1 here reaps nothing).
class JmeterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Must come before the directories are created: it drops leftovers, and create_symlink would
    // throw if an old link were still there.
    fs::remove_all(scratch());
    fs::create_directories(jmeter_home() / "bin");
    fs::create_directories(reports_dir());
    fs::create_symlink(fs::path(env::get_or("KORVANE_SOURCE_DIR", ".")) / "tests/fixtures/jmeter/jmeter",
                       jmeter_home() / "bin/jmeter");
    env::set("JMETER_HOME", jmeter_home().string());
    env::set("JMETER_REPORTS_DIR", reports_dir().string());
    env::set("JMETER_REPORT_BASE_URL", kReportBase);
  }
  void TearDown() override { fs::remove_all(scratch()); }
};

// The name goes in without any encoding, so a caller can pass "..%2Fescape.jmx" and have exactly
// those characters in the address.
std::string plan_url(const std::string& name) { return backend().http_base_url() + "/jmeter/plans/" + name; }

void serve_plan(const std::string& name, const std::string& comments = "") {
  devbackend::JmeterPlanShape shape;
  shape.port = backend().port();
  shape.comments = comments;
  backend().jmeter_plans().add(name, devbackend::jmeter_plan(shape));
}

/// Names of the files under `dir`, relative, sorted ("a", "html_report/index.html").
std::set<std::string> files_under(const fs::path& dir) {
  std::set<std::string> out;
  // The recursive iterator throws on a missing directory, so absence is turned into an empty set
  // first. A caller that must tell missing from empty has to check existence itself.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

/// The run directories of one step id.
std::vector<fs::path> run_dirs(const std::string& step_id) {
  // The underscore after the id matters: without it, id "160" would also match a directory
  // starting with "step_1601_".
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(reports_dir()))
    if (e.path().filename().string().starts_with("step_" + step_id + "_")) out.push_back(e.path());
  return out;
}

/// Process ids whose process group is `group` and that have not ended (zombies count as ended).
std::vector<pid_t> live_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only all-digit entries of /proc are processes; others, such as "self" or "meminfo", are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // getline, not a stream-buffer iterator: a process that ends between the
    // open and the read makes the read fail, which only the stream absorbs.
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The program name stands in parentheses and may itself hold spaces or a ")", so fields are
    // counted from the last one. From "12 (a) b) S 1 12" the text after close + 2 is "S 1 12":
    // state S, parent 1, group 12.
    const auto close = stat.rfind(')');
    // Also the way out for a process that has vanished: the line is then empty and holds no
    // parenthesis.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}


// Runs the step inside this process and collects its three outputs: log lines, detail records on
// the backend and messages on the broker. Backend and broker outlive a single test, so SetUp marks
// or clears them and the accessors return only what came afterwards.
class JmeterStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = capture_testsuite_log();
    // Messages left by an earlier test would otherwise be counted as this one's.
    korvane::testing::delete_queue(korvane::testing::rabbitmq_test_port(), kUser);
    details_before_ = backend().test_log_details().size();
  }
  void TearDown() override {
    clock::set_sleep_scale(0.05);
    // A test that returns early from a failed assertion may leave the variable pointing at a
    // directory without a program; the next test must not inherit that.
    env::set("JMETER_HOME", jmeter_home().string());
    // Faults stay set on the shared backend until cleared here, so a delayed address would also
    // slow later tests.
    backend().clear_faults();
  }

  /// Runs one generated-style step line; the script goes on to a second line.
  python::ScriptResult run_line(const std::string& line,
                                const std::string& execution_type = "test_case_execution_request") {
    // A new helper for each call, but the same recording services_, so calls add up over several
    // runs in one test until services_->clear().
    auto h = std::make_shared<SeleniumHelper>(nullptr, nullptr, "run-key", "suite-run", nullptr, kUser,
                                              execution_type, services_);
    // An exception leaving the step would end the script before its second line and show as ok ==
    // false with a trace. An ok result therefore means the step returned normally, not that the
    // load test succeeded.
    return python::run_step_script(line + "\nafter_step = True\n", {h, "suite-run", kUser});
  }
  // Arguments are pasted into Python string literals without escaping, so they must not contain
  // quotes, backslashes or line breaks.
  std::string step_line(const std::string& step_id, const std::string& url) {
    return "seleniumHelper.run_jmeter_test(stepId=\"" + step_id + "\", step_name=\"Yük testi\", jmx_url=\"" + url +
           "\", successMessage=\"oldu\", errorMessage=\"olmadı\")";
  }
  std::vector<Json> details() {
    // Skips the records that existed when SetUp ran: with 5 before and 7 now, the last 2 are
    // returned.
    auto all = backend().test_log_details();
    return {all.begin() + static_cast<std::ptrdiff_t>(details_before_), all.end()};
  }
  std::vector<Json> status_messages() {
    std::vector<Json> out;
    // Draining consumes the messages, so a second call in the same test returns only newer ones.
    // Callers keep the result in a variable.
    for (const auto& body : korvane::testing::drain_queue(korvane::testing::rabbitmq_test_port(), kUser))
      out.push_back(Json::parse(body));
    return out;
  }
  bool logged(const std::string& needle) { return has_line(log_->lines(), needle); }

  std::shared_ptr<RecordingServices> services_ = std::make_shared<RecordingServices>();
  std::shared_ptr<logging::MemoryHandler> log_;
  // Number of backend records at SetUp, used as the start index of details().
  std::size_t details_before_ = 0;
};

// Captured lines begin with the level name, so expectations state level and text together.
const std::string kDone = "INFO JMeter testi başarıyla tamamlandı.";
// The detail log of a run that ended before any report was looked for, as with an ERROR or TIMEOUT
// status.
const std::string kNoInfo = "--- JMeter Rapor Dosyaları ---\n<h3>JMeter Raporlama Bilgisi Bulunamadı</h3>";

// The name stands as the address writes it; only the decision to use it
// looks at the decoded form.
TEST(JmeterPlanName, IsTheAddressesLastComponentWhenSafe) {
  // Each pair is an address and the file name expected for run id "ab12"; a refused name becomes
  // "testplan_ab12.jmx". In "load.jmx?v=2&next=/x.jmx" the query has to go before the last slash
  // is searched, or the result would be "x.jmx". "..%2Fescape.jmx" is refused because it decodes
  // to a name with a slash in it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h/plans/load.jmx", "load.jmx"},
      {"http://h/plans/My%20Plan.jmx", "My%20Plan.jmx"},
      {"http://h/plans/load.jmx?v=2&next=/x.jmx", "load.jmx"},
      {"http://h/plans/load.jmx#top", "testplan_ab12.jmx"},  // only "?" cuts
      {"http://h/plans/a.jmx#b.jmx", "a.jmx#b.jmx"},
      {"http://h/plans/.jmx", ".jmx"},
      {"http://h/plans/", "testplan_ab12.jmx"},
      {"http://h/plans/plan.xml", "testplan_ab12.jmx"},
      {"http://h/..%2Fescape.jmx", "testplan_ab12.jmx"},
      {"http://h/..%5Cescape.jmx", "testplan_ab12.jmx"},
      {"http://h/a%00.jmx", "testplan_ab12.jmx"},
      {"http://h/a\\b.jmx", "testplan_ab12.jmx"},
      {"http://h/100%.jmx", "100%.jmx"},  // not percent-encoding: used as written
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(loadtest::plan_file_name(url, "ab12"), name) << url;
}

TEST_F(JmeterStepTest, EachBehaviourEndsInItsStatusSummaryLocationAndFiles) {
  serve_plan("ok.jmx");
  serve_plan("noreport.jmx", "noreport");
  serve_plan("fail.jmx", "fail");
  serve_plan("load.jmx");
  serve_plan("plan.xml");
  serve_plan("..%2Fescape.jmx");

  // What the record says about the report, kept apart from the status: "no report" is a SUCCESS
  // whose index.html is Missing. None stands for runs that did not get as far as looking for one.
  enum class Report { Linked, Missing, None };
  struct Case {
    std::string label;
    std::string url;
    std::string status;
    Report report;
    std::string message;             // start of the logged outcome message
    std::vector<std::string> files;  // in the run directory; "<id>" is the short run id
    // When set, JMETER_HOME points at a directory that does not exist, so the plan is still
    // downloaded but no program can be started.
    bool no_home = false;
  };
  // Result files are named after the plan's stem plus the short run id. A fallback plan name
  // already contains that id, so it appears twice: for id "ab12cd34", testplan_ab12cd34.jmx gives
  // testplan_ab12cd34_ab12cd34.jtl.
  const std::vector<Case> cases = {
      {"report", plan_url("ok.jmx"), "SUCCESS", Report::Linked, kDone,
       {"html_report/index.html", "ok.jmx", "ok_<id>.jtl"}},
      {"no report", plan_url("noreport.jmx"), "SUCCESS", Report::Missing, kDone,
       {"noreport.jmx", "noreport_<id>.jtl"}},
      {"exit 1", plan_url("fail.jmx"), "FAILED", Report::Missing,
       "ERROR JMeter testi başarısız oldu (return code: 1). olmadı\nSTDERR: Error generating the report: Hata",
       {"fail.jmx", "fail_<id>.jtl"}},
      {"query cut off", plan_url("load.jmx") + "?v=2&x=y", "SUCCESS", Report::Linked, kDone,
       {"html_report/index.html", "load.jmx", "load_<id>.jtl"}},
      {"not a .jmx name", plan_url("plan.xml"), "SUCCESS", Report::Linked, kDone,
       {"html_report/index.html", "testplan_<id>.jmx", "testplan_<id>_<id>.jtl"}},
      {"hostile name", plan_url("..%2Fescape.jmx"), "SUCCESS", Report::Linked, kDone,
       {"html_report/index.html", "testplan_<id>.jmx", "testplan_<id>_<id>.jtl"}},
      {"missing program", plan_url("ok.jmx"), "ERROR", Report::None,
       "ERROR JMeter çalıştırılabilir dosyası bulunamadı: " + (scratch() / "nowhere/bin/jmeter").string() + ". olmadı",
       {"ok.jmx"}, true},
      {"404", plan_url("absent.jmx"), "ERROR", Report::None,
       "ERROR JMX dosyası indirilirken hata (" + plan_url("absent.jmx") + "): 404 Client Error", {}},
      {"empty address", "", "ERROR", Report::None,
       "ERROR JMeter testi yapılandırma hatası (Yük testi): JMX dosyası için URL sağlanmadı.. olmadı", {}},
      {"not http", "ftp://127.0.0.1/plan.jmx", "ERROR", Report::None,
       "ERROR JMeter testi yapılandırma hatası (Yük testi): ", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Called by hand so that each case starts with a new log capture, an empty queue and a new
    // record mark; without it the counts of exactly one below would fail from the second case on.
    SetUp();
    services_->clear();
    // The ten cases get ids 1601 to 1610. A separate id for each lets run_dirs() find exactly one
    // directory per case.
    const std::string id = std::to_string(1600 + ++n);
    env::set("JMETER_HOME", c.no_home ? (scratch() / "nowhere").string() : jmeter_home().string());
    // The hit counter runs on across cases, so only its growth during this case says anything.
    const int hits_before = backend().jmeter_plans().target_hits();

    const auto result = run_line(step_line(id, c.url));
    // Holds for the failing cases too: a failed or broken load test is reported through its status
    // and does not raise into the script.
    ASSERT_TRUE(result.ok) << result.trace;
    // The order is part of the check: the detail record is written before the status message goes
    // out.
    EXPECT_EQ(services_->calls(), (std::vector<std::string>{"detail " + c.status, "status " + c.status}));

    const auto dirs = run_dirs(id);
    // Even the cases with an empty or non-http address have a directory, so it is created before
    // the address is judged.
    ASSERT_EQ(dirs.size(), 1u);
    const std::string run_name = dirs[0].filename().string();
    // The last eight characters of the directory name are the short run id that also appears in
    // the file names.
    const std::string short_id = run_name.substr(run_name.size() - 8);
    EXPECT_TRUE(logged("INFO JMeter rapor dizini (sunucu): " + dirs[0].string()));
    std::set<std::string> expected;
    for (std::string f : c.files) {
      // Replaces every placeholder in the name; the loop ends because the short id does not itself
      // contain "<id>".
      for (auto at = f.find("<id>"); at != std::string::npos; at = f.find("<id>")) f.replace(at, 4, short_id);
      expected.insert(f);
    }
    // Compares whole sets, so an unexpected extra file fails the case just as a missing one does.
    EXPECT_EQ(files_under(dirs[0]), expected);

    const auto d = details();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["status"], c.status);
    EXPECT_EQ(d[0]["pageName"], "JMeter Test");
    EXPECT_TRUE(d[0]["screenShotPath"].is_null());
    const auto messages = status_messages();
    ASSERT_EQ(messages.size(), 1u);
    // The message carries the step id as a string, whereas the detail record's testStepId is a
    // number.
    EXPECT_EQ(messages[0]["stepId"], id);
    EXPECT_EQ(messages[0]["status"], c.status);

    const std::string report_url = std::string(kReportBase) + "/" + run_name + "/html_report/";
    const std::string log = d[0]["log"].get<std::string>();
    switch (c.report) {
      case Report::Linked:
        // The space after the address belongs to the expected text; the message's sspath holds the
        // same address without it.
        EXPECT_EQ(log, "--- JMeter Rapor Dosyaları ---\nJMeter Raporu Başarıyla OluşturulduHTML Rapor Linki: " +
                           report_url + " ");
        EXPECT_EQ(messages[0]["sspath"], report_url);
        EXPECT_TRUE(logged("INFO JMeter HTML Raporu Erişilebilir URL: " + report_url));
        EXPECT_GT(backend().jmeter_plans().target_hits(), hits_before) << "the plan's target was loaded";
        break;
      case Report::Missing:
        // The expected text stops at the slash after the run directory, since the plan's file name
        // that follows differs between cases.
        EXPECT_TRUE(log.starts_with("--- JMeter Rapor Dosyaları ---\n<h3>JMeter HTML Raporu Oluşturulamadı "
                                    "(index.html bulunamadı)</h3><p><b>JMX Dosyası:</b> " +
                                    dirs[0].string() + "/"))
            << log;
        EXPECT_TRUE(messages[0]["sspath"].is_null());
        EXPECT_TRUE(logged("WARNING JMeter HTML raporu (" + (dirs[0] / "html_report/index.html").string() +
                           ") bulunamadı."));
        break;
      case Report::None:
        EXPECT_EQ(log, kNoInfo);
        EXPECT_TRUE(messages[0]["sspath"].is_null());
        break;
    }
    EXPECT_TRUE(logged(c.message)) << c.message;
  }
  // Nothing was written beside the run directories.
  for (const auto& e : fs::directory_iterator(reports_dir()))
    EXPECT_TRUE(e.is_directory() && e.path().filename().string().starts_with("step_")) << e.path();
}

// A plan can run code on the tester's machine: one fetched over plain http
// from a host other than the backend's is named in a warning; the step
// still runs it.
TEST_F(JmeterStepTest, APlanOverPlainHttpFromAnotherHostIsNamedInAWarning) {
  serve_plan("ok.jmx");
  // Kept as an optional so that the end of the test can tell a variable that was unset from one
  // that had a value.
  const auto before = env::get("API_BASE_URL");
  const std::string warning =
      "WARNING JMX dosyası düz http ile backend dışındaki bir sunucudan indiriliyor: " + plan_url("ok.jmx");
  // The plan's address stays the same and only API_BASE_URL changes: first it names the plan's own
  // host, so no warning is due, then another host, so the warning must appear.
  for (const auto& [backend_url, warned] :
       {std::pair<std::string, bool>{backend().http_base_url(), false}, {"https://backend.example", true}}) {
    env::set("API_BASE_URL", backend_url);
    // Both rounds write to one capture, so only lines added from here on are examined; otherwise
    // lines of the first round could satisfy the second.
    const auto seen = log_->lines().size();
    EXPECT_TRUE(run_line(step_line("1690", plan_url("ok.jmx"))).ok);
    const auto lines = log_->lines();
    const std::vector<std::string> run(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
    EXPECT_EQ(has_line(run, warning), warned) << backend_url;
    EXPECT_TRUE(has_line(run, kDone)) << backend_url;
  }
  if (before) {
    env::set("API_BASE_URL", *before);
  } else {
    env::unset("API_BASE_URL");
  }
}

TEST_F(JmeterStepTest, FailureMessageShowsFiveHundredCharactersOfValidErrorOutput) {
  serve_plan("fail.jmx", "fail");
  ASSERT_TRUE(run_line(step_line("1620", plan_url("fail.jmx"))).ok);
  std::string message;
  for (const auto& line : log_->lines())
    if (line.starts_with("ERROR JMeter testi başarısız oldu")) message = line;
  const std::string prefix = "ERROR JMeter testi başarısız oldu (return code: 1). olmadı\nSTDERR: ";
  ASSERT_TRUE(message.starts_with(prefix)) << message;
  ASSERT_TRUE(message.ends_with("..."));
  // Cuts off the known prefix and the three dots at the end, leaving just the quoted error output.
  const std::string shown = message.substr(prefix.size(), message.size() - prefix.size() - 3);
  // The stand-in's output starts with an invalid byte after the colon; it is
  // dropped, and the cut counts characters, not bytes.
  std::size_t count = 0;
  // Counts the bytes that start a UTF-8 character by leaving out continuation bytes, which have
  // the form 10xxxxxx. "ğ" is C4 9F: C4 counts, 9F does not, so it adds one.
  for (unsigned char ch : shown) count += (ch & 0xC0) != 0x80;
  EXPECT_EQ(count, 500u);
  EXPECT_TRUE(shown.starts_with("Error generating the report: Hata ayrıntısı ğüşiöç")) << shown.substr(0, 80);
  EXPECT_TRUE(logged("WARNING JMeter STDERR:\nError generating the report: Hata"));
}

TEST_F(JmeterStepTest, RunPastItsLimitIsStoppedWithEverythingItStarted) {
  serve_plan("hang.jmx", "hang");
  env::set("KORVANE_JMETER_TIMEOUT", "6");  // below the run limit's floor: 6 s as set
  // A destructor does the reset because a failed ASSERT returns from the middle of the test, and
  // the short limit would then apply to later tests.
  struct Restore {
    ~Restore() { env::unset("KORVANE_JMETER_TIMEOUT"); }
  } restore;
  const auto result = run_line(step_line("1630", plan_url("hang.jmx")), "test_execution_request");
  ASSERT_TRUE(result.ok) << result.trace;
  EXPECT_TRUE(logged("ERROR JMeter testi zaman aşımına uğradı (Yük testi). olmadı"));
  const auto d = details();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["status"], "TIMEOUT");
  EXPECT_EQ(d[0]["log"], kNoInfo);
  const auto messages = status_messages();
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0]["status"], "TIMEOUT");
  EXPECT_TRUE(messages[0]["sspath"].is_null());

  const auto dirs = run_dirs("1630");
  ASSERT_EQ(dirs.size(), 1u);
  std::ifstream pids(dirs[0] / "standin.pids");
  // The first id is used below as a process group id as well, which relies on the run being the
  // leader of its own group.
  pid_t jmeter = 0, child = 0;
  ASSERT_TRUE(pids >> jmeter >> child) << "the stand-in noted its processes";
  // SIGKILL is delivered at once, but the grandchild's end is seen by us only
  // through /proc; give it a moment.
  for (int i = 0; i < 100 && !live_members(jmeter).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above gives up after 100 waits of 20 ms, about 2 seconds, so the group is looked at
  // once more here for the verdict.
  EXPECT_TRUE(live_members(jmeter).empty()) << "a process of the run survived";
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists, so
  // a failing call shows that the process was also waited for.
  EXPECT_NE(::kill(jmeter, 0), 0) << "JMeter itself was reaped";
  ::waitpid(child, nullptr, WNOHANG);  // an orphan of the run, handed to us as subreaper
  EXPECT_NE(::kill(child, 0), 0);
}

// A pipe holds far less than these amounts. If either stream were left unread until the program
// ended, the program would block on writing and the run could not finish with SUCCESS.
TEST_F(JmeterStepTest, MegabytesOnBothStreamsAreReadWhileItRunsAndLoggedWhole) {
  serve_plan("flood.jmx", "flood");
  ASSERT_TRUE(run_line(step_line("1635", plan_url("flood.jmx"))).ok);
  ASSERT_EQ(details().size(), 1u);
  EXPECT_EQ(details()[0]["status"], "SUCCESS");
  std::size_t out = 0, err = 0;
  for (const auto& line : log_->lines()) {
    // The whole output is a single captured entry, line breaks included, so its size measures
    // everything that was logged. Without such an entry the size stays 0 and the check fails.
    if (line.starts_with("INFO JMeter STDOUT:\n")) out = line.size();
    if (line.starts_with("WARNING JMeter STDERR:\n")) err = line.size();
  }
  // 3u << 20 is 3,145,728 bytes, that is 3 MiB for each stream.
  EXPECT_GT(out, 3u << 20);
  EXPECT_GT(err, 3u << 20);
}

TEST_F(JmeterStepTest, RunDirectoryThatCannotBeCreatedIsAnUnexpectedError) {
  // A regular file stands where the reports directory should be, so creating a directory below it
  // fails whatever rights the user has.
  const fs::path blocker = scratch() / "not-a-directory";
  std::ofstream(blocker) << "x";
  env::set("JMETER_REPORTS_DIR", blocker.string());
  const auto result = run_line(step_line("1645", plan_url("ok.jmx")));
  // Put back before the first ASSERT, which could return early; TearDown does not restore this
  // variable.
  env::set("JMETER_REPORTS_DIR", reports_dir().string());
  ASSERT_TRUE(result.ok) << result.trace;
  EXPECT_TRUE(logged("ERROR JMeter rapor dizini (" + blocker.string() + "/step_1645_"));
  EXPECT_TRUE(logged("ERROR JMeter testi sırasında beklenmedik hata (Yük testi). olmadı\nDetay: "));
  // The directory comes first: when it cannot be made, the download is not even begun.
  EXPECT_FALSE(logged("JMX dosyası indiriliyor"));
  ASSERT_EQ(details().size(), 1u);
  EXPECT_EQ(details()[0]["status"], "ERROR");
  EXPECT_EQ(details()[0]["log"], kNoInfo);
}

TEST_F(JmeterStepTest, StalledDownloadFailsAtItsLimit) {
  serve_plan("slow.jmx");
  // The download limit's floor: 5 s at the tests' scale (3 s before the floor).
  backend().set_fault("/jmeter/plans/slow.jmx", devbackend::Fault{.delay_seconds = 7});
  ASSERT_TRUE(run_line(step_line("1640", plan_url("slow.jmx"))).ok);
  EXPECT_TRUE(logged("ERROR JMX dosyası indirilirken hata (" + plan_url("slow.jmx") + "): "));
  ASSERT_EQ(details().size(), 1u);
  // Running into the download limit counts as ERROR; TIMEOUT is the status of a load run that
  // exceeds its own limit.
  EXPECT_EQ(details()[0]["status"], "ERROR");
}

TEST_F(JmeterStepTest, StepIdThatWouldLeaveTheReportsDirectoryIsRefused) {
  const auto result = run_line(step_line("../../x", plan_url("ok.jmx")));
  EXPECT_TRUE(logged("ERROR JMeter testi yapılandırma hatası (Yük testi): "));
  EXPECT_FALSE(logged("JMeter rapor dizini (sunucu)"));
  EXPECT_TRUE(files_under(scratch() / "x").empty());
  // files_under() also returns an empty set for an existing empty directory, so existence is
  // checked separately.
  EXPECT_EQ(fs::exists(scratch() / "x"), false);
  // Such an id is no whole number either, so the detail record cannot be
  // built: that error of the closing reaches the script.
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(details().empty());
}

TEST_F(JmeterStepTest, ExtraArgumentsOfAScriptLineAreAcceptedAndIgnored) {
  // The fixed parameters are passed by position here, followed by two more positional values and
  // an unknown keyword. The empty address makes the step end in ERROR without starting a load run,
  // which is enough to show that the call was accepted.
  const auto result = run_line(
      "seleniumHelper.run_jmeter_test(\"1650\", \"Yük testi\", \"\", \"oldu\", \"olmadı\", [], None, extra=1)");
  ASSERT_TRUE(result.ok) << result.trace;
  ASSERT_EQ(details().size(), 1u);
  EXPECT_EQ(details()[0]["status"], "ERROR");
}

TEST_F(JmeterStepTest, SuiteWithAJmeterStepRunsEndToEnd) {
  serve_plan("suite.jmx");
  const std::string url = plan_url("suite.jmx");
  using namespace korvane::e2e;
  // Id 1660 ties the parts together: the binding names it for the "plan" value, and the detail
  // record, run directory and status message are all looked up by it.
  const Json step_json = korvane::e2e::step(1660, 1, action(16600, "jmeter", "Yük testi"), {{"plan", url}});
  const Json suite_json = suite(
      160, Json::array({test_case(161, "Load", page("steps.html"), Json::array({step_json}))}),
      Json::array({binding(1, 160, 161, 1660, "plan", url)}));
  auto dto = model::read_record<model::TestSuiteDTO>(suite_json);

  execution::TestWriterService service;
  // 1601 is the scheduler id by which the run's own log entries are picked out below.
  service.write_test(1601, 42, {dto}, Json::object(), kUser);
  KorvaneHelper::reset_shared_driver();

  const auto d = details();
  ASSERT_EQ(d.size(), 2u) << "the page open and the load test";
  // Records come in the order of execution, so the page open is d[0] and the JMeter step d[1].
  EXPECT_EQ(d[1]["testStepId"], 1660);
  EXPECT_EQ(d[1]["status"], "SUCCESS");
  EXPECT_EQ(d[1]["pageName"], "JMeter Test");
  const auto dirs = run_dirs("1660");
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(d[1]["log"], "--- JMeter Rapor Dosyaları ---\nJMeter Raporu Başarıyla OluşturulduHTML Rapor Linki: " +
                             std::string(kReportBase) + "/" + dirs[0].filename().string() + "/html_report/ ");
  // test_logs() is not cut down to this test as details() is, so entries are matched by scheduler
  // id.
  bool completed = false;
  for (const auto& r : backend().test_logs())
    if (r["testSchedulerId"] == 1601 && r["status"] == "COMPLETED") completed = true;
  EXPECT_TRUE(completed);
  const auto messages = status_messages();
  ASSERT_FALSE(messages.empty());
  // Opening the page may have sent messages too; only the last one is required to belong to the
  // JMeter step.
  EXPECT_EQ(messages.back()["stepId"], "1660");
  EXPECT_EQ(messages.back()["status"], "SUCCESS");
}

}  // namespace

// GoogleTest takes ownership of both environments, sets them up in the order they are added and
// tears them down in reverse, so the browser environment is ready before the JMeter one and
// outlasts it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new BrowserEnvironment());
  ::testing::AddGlobalTestEnvironment(new JmeterEnvironment());
  return RUN_ALL_TESTS();
}
