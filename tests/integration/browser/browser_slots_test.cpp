// Browser slots in backend mode: twenty single test-case jobs through the job
// queue's twenty workers with KORVANE_BROWSER_SLOTS=2. Sessions are counted
// at the driver: a chromedriver stand-in first on PATH starts the real one
// with a log file of its own, and the logs say when each session began
// (InitSession) and ended (Quit answered, or the last line).

#include "browser/browser_slots.hpp"
#include "common/env.hpp"
#include "devbackend/dev_backend.hpp"
#include "execution/job_queue.hpp"
#include "execution/job_controller.hpp"
#include "execution/run_orchestration.hpp"
#include "integration/e2e/requests.hpp"
#include "model/reader.hpp"
#include "python/interpreter.hpp"
#include "python/runtime_module.hpp"
#include "support/chromium_support.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using namespace korvane;

namespace {

struct Session {
  double start = 0;
  double end = 0;
};

// Every session in the driver logs of `dir`.
std::vector<Session> sessions_in(const fs::path& dir) {
  static const std::regex line(R"(^\[(\d+\.\d+)\]\[\w+\]: \[([0-9a-f]+)\] (COMMAND|RESPONSE) (\w+))");
  std::vector<Session> out;
  for (const auto& file : fs::directory_iterator(dir)) {
    if (file.path().extension() != ".log") continue;
    std::map<std::string, Session> by_id;
    std::set<std::string> quit;
    double last = 0;
    std::ifstream in(file.path());
    for (std::string text; std::getline(in, text);) {
      std::smatch m;
      if (!std::regex_search(text, m, line)) continue;
      const double t = std::stod(m[1]);
      last = std::max(last, t);
      const std::string id = m[2];
      if (m[3] == "COMMAND" && m[4] == "InitSession" && !by_id.count(id)) by_id[id] = {t, 0};
      if (m[3] == "RESPONSE" && m[4] == "Quit" && by_id.count(id)) {
        by_id[id].end = t;
        quit.insert(id);
      }
    }
    for (auto& [id, s] : by_id) {
      if (!quit.count(id)) s.end = last;  // never quit: open until the driver's last word
      out.push_back(s);
    }
  }
  return out;
}

// The largest number of sessions open at one moment.
std::size_t most_at_once(const std::vector<Session>& sessions) {
  std::vector<std::pair<double, int>> edges;
  for (const auto& s : sessions) {
    edges.emplace_back(s.start, +1);
    edges.emplace_back(s.end, -1);
  }
  std::sort(edges.begin(), edges.end());  // at the same instant an end counts first
  int open = 0;
  int most = 0;
  for (const auto& [t, d] : edges) most = std::max(most, open += d);
  return static_cast<std::size_t>(most);
}

TEST(BrowserSlotsAtTheDriver, TwoSlotsTwentyJobsAllFinishNeverMoreThanTwoSessionsOpen) {
  const fs::path work = fs::temp_directory_path() / ("korvane-slots-" + std::to_string(::getpid()));
  const fs::path bin = work / "bin";
  const fs::path logs = work / "driver-logs";
  fs::create_directories(bin);
  fs::create_directories(logs);
  const fs::path real_driver = korvane::testing::find_chromedriver();
  ASSERT_FALSE(real_driver.empty()) << "chromedriver is not installed";
  {
    std::ofstream script(bin / "chromedriver");
    script << "#!/bin/sh\nexec '" << real_driver.string() << "' --log-path='" << logs.string()
           << "'/driver-$$.log \"$@\"\n";
  }
  fs::permissions(bin / "chromedriver", fs::perms::owner_all, fs::perm_options::add);
  env::set("PATH", bin.string() + ":" + env::get_or("PATH", ""));

  devbackend::Options options;
  options.pages_dir = korvane::testing::source_dir() / "examples" / "demo" / "pages";
  devbackend::DevBackend backend(options);
  backend.start();
  env::set("KORVANE_AGENT_MODE", "false");
  env::set("API_BASE_URL", backend.http_base_url());
  env::set("CDN_BASE_URL", backend.cdn_base_url());
  // Publications fail fast against a closed port; the broker is not under test here.
  env::set("RABBITMQ_HOST", "127.0.0.1");
  env::set("RABBITMQ_PORT", std::to_string(korvane::testing::closed_port()));
  env::set("RABBITMQ_USERNAME", "slots");
  env::set("RABBITMQ_PASSWORD", "slots");
  fs::current_path(work);  // screenshots land here
  python::start();
  {
    // As the agent does at start-up: the runtime module's first import must
    // not happen on two workers at once.
    pybind11::gil_scoped_acquire gil;
    python::import_runtime_module();
  }
  ASSERT_EQ(browser::BrowserSlots::local().capacity(), 2u);

  const std::string page = backend.http_base_url() + "/pages/signup.html";
  constexpr int kJobs = 20;
  constexpr int kSteps = 2;
  constexpr std::int64_t kFirstCase = 300;
  execution::JobQueue queue(execution::JobQueue::kWorkers, execution::JobQueue::kCapacity);
  execution::TestExecutionController controller(queue, execution::shared_test_writer_service());
  for (int i = 0; i < kJobs; ++i) {
    auto test_case = model::read_test_case(e2e::typing_case(kFirstCase + i, page, kSteps));
    ASSERT_FALSE(execution::TestExecutionController::is_rejected(controller.test_execute(test_case, "slots-user")));
  }

  // Done when every job has left the queue and its workers.
  const auto finished = [&] {
    const auto table = queue.get_job_statuses();
    if (table.size() != static_cast<std::size_t>(kJobs)) return false;
    for (const auto& [id, record] : table.items())
      if (record["status"] == "queued" || record["status"] == "running") return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  while (!finished() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(finished());
  const auto jobs = queue.get_job_statuses();
  for (const auto& [id, record] : jobs.items()) EXPECT_EQ(record["status"], "success") << id;

  // Every step of every case passed.
  std::map<std::int64_t, std::set<std::int64_t>> passed;  // case -> steps with SUCCESS
  for (const auto& d : backend.test_log_details()) {
    const auto& sid = d["testStepId"];
    const std::int64_t step = sid.is_number() ? sid.get<std::int64_t>() : std::stoll(sid.get<std::string>());
    if (d.value("status", std::string()) == "SUCCESS") passed[step / 100].insert(step);
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(passed[kFirstCase + i].size(), static_cast<std::size_t>(kSteps)) << i;

  const auto sessions = sessions_in(logs);
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(most_at_once(sessions), 2u);  // the limit holds, and both slots were used
  EXPECT_EQ(browser::BrowserSlots::local().in_use(), 0u);

  backend.stop();
  std::error_code ec;
  fs::current_path(fs::temp_directory_path(), ec);
  fs::remove_all(work, ec);
}

// The setting's parsing and its default: a table of values.
TEST(BrowserSlotsSetting, WholeNumbersFromOneToSixtyFourElseTheCoreBasedDefault) {
  struct Case {
    std::optional<std::string> text;
    unsigned cores;
    std::size_t slots;
    bool complaint;
  };
  const std::vector<Case> cases{
      {std::nullopt, 8, 8, false}, {std::nullopt, 1, 2, false}, {std::nullopt, 0, 2, false},
      {"", 4, 4, false},           {"3", 8, 3, false},          {"64", 2, 64, false},
      {"0", 4, 4, true},           {"65", 4, 4, true},          {"-1", 4, 4, true},
      {"2.5", 4, 4, true},         {" 2", 4, 4, true},          {"many", 6, 6, true},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(browser::browser_slots_setting(c.text, c.cores, &problem), c.slots) << c.text.value_or("(unset)");
    EXPECT_EQ(!problem.empty(), c.complaint) << c.text.value_or("(unset)");
  }
}

}  // namespace
