#include "execution/job_controller.hpp"
#include "execution/suite_execution_service.hpp"

#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace korvane::execution;
namespace logging = korvane::logging;

namespace {

// Records what reaches the orchestration instead of running anything.
class RecordingWriter : public TestWriterService {
 public:
  struct Call {
    std::int64_t scheduler, project;
    std::vector<korvane::model::TestSuiteDTO> suites;
    Json preferences;
    std::optional<std::string> username;
    std::string execution_type;
  };
  std::vector<Call> calls;

  void write_test(std::int64_t schedulerId, std::int64_t projectId, std::vector<korvane::model::TestSuiteDTO> suites,
                  const Json& prefs, const std::optional<std::string>& username, const std::string& type) override {
    calls.push_back({schedulerId, projectId, std::move(suites), prefs, username, type});
  }
  // A single case's script entry: the generated script and what describes it.
  Json test_write_test(korvane::model::TestCaseDTO, const std::optional<std::string>&) override {
    return Json::array({Json{{"case", std::string(100'000, '#')}, {"platform", "WEB"}, {"suiteRuntimeId", "r-1"}}});
  }
  // Dropped cases: (id, whether the backend was to be tried); case 2's report does not arrive.
  mutable std::vector<std::pair<std::int64_t, bool>> dropped;
  bool report_dropped_test_case(const korvane::model::TestCaseDTO& test_case, const std::optional<std::string>&,
                                bool report, const std::optional<std::string>&) const override {
    dropped.emplace_back(test_case.id, report);
    return test_case.id != 2;
  }
};

Json suite(std::int64_t id) {
  return Json{{"id", id},           {"testSuiteName", "S" + std::to_string(id)}, {"testSuiteDescription", ""},
              {"platform", "WEB"},  {"browser", "Chrome"}, {"active", true},                      {"caseList", Json::array()},
              {"testSuiteParameters", Json::array()}};
}

struct ServiceFixture : ::testing::Test {
  std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>();
  TestExecutionService service{writer};
  std::shared_ptr<logging::MemoryHandler> lines = std::make_shared<logging::MemoryHandler>();
  void SetUp() override {
    auto& l = logging::get_logger("execution.test_execution_service");
    l.set_handlers({lines});
    l.set_level(logging::Level::DEBUG);
    l.set_propagate(false);
  }
  bool logged(const std::string& needle) const {
    for (const auto& r : lines->records()) {
      if (r.message.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace

TEST_F(ServiceFixture, EmptyListAbortsWithoutRunning) {
  service.execute_tests(1, 2, Json::array(), nullptr, "u");
  EXPECT_TRUE(logged("Received empty test_suites_data. Aborting."));
  EXPECT_TRUE(writer->calls.empty());
}

TEST_F(ServiceFixture, TwoSuitesInOrderWithPreferencesAndDefaultType) {
  service.execute_tests(7, 8, Json::array({suite(10), suite(11)}), R"({"retry_count": 1})", "ayşe");
  ASSERT_EQ(writer->calls.size(), 1u);
  const auto& call = writer->calls[0];
  EXPECT_EQ(call.suites.size(), 2u);
  EXPECT_EQ(call.suites[1].id, 11);
  EXPECT_EQ(call.preferences, (Json{{"retry_count", 1}}));
  EXPECT_EQ(call.execution_type, "test_execution_request");
  EXPECT_EQ(call.username, "ayşe");
  EXPECT_TRUE(logged("Successfully parsed 2 TestSuiteDTO objects."));
  EXPECT_TRUE(logged("Pipeline preferences parsed successfully: {'retry_count': 1}"));
}

// Whatever makes the preferences text unreadable (a syntax error, a number
// no double holds, nesting that would exhaust a stack when printed or
// copied), the suite runs with the default preferences.
TEST_F(ServiceFixture, UnreadablePreferencesRunWithEmptyOnesAndTypeIsPassedOn) {
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  for (const std::string& text : {std::string("{"), std::string(R"({"retry_count": 1e999})"), deep,
                                 R"({"retry_count": 1, "x": )" + deep + "}"}) {
    SCOPED_TRACE(text.substr(0, 40));
    lines = std::make_shared<logging::MemoryHandler>();
    logging::get_logger("execution.test_execution_service").set_handlers({lines});
    writer->calls.clear();
    service.execute_tests(1, 2, Json::array({suite(1)}), text, std::nullopt, "test_case_execution_request");
    EXPECT_TRUE(logged("Could not parse pipeline_preferences_json string."));
    EXPECT_FALSE(logged("An error occurred in execute_tests"));
    ASSERT_EQ(writer->calls.size(), 1u);
    EXPECT_EQ(writer->calls[0].preferences, Json::object());
    EXPECT_EQ(writer->calls[0].execution_type, "test_case_execution_request");
  }
}

TEST_F(ServiceFixture, PreferencesThatAreNotTextStopTheRun) {
  service.execute_tests(1, 2, Json::array({suite(1)}), Json{{"retry_count", 1}}, "u");
  EXPECT_TRUE(logged("An error occurred in execute_tests: "));
  EXPECT_TRUE(writer->calls.empty());
}

TEST_F(ServiceFixture, InvalidSuiteRunsNothingAndNamesTheField) {
  Json bad = suite(2);
  bad.erase("testSuiteName");
  service.execute_tests(1, 2, Json::array({suite(1), bad}), nullptr, "u");
  EXPECT_TRUE(writer->calls.empty());
  EXPECT_TRUE(logged("1.testSuiteName: missing"));
}

TEST(Controller, FullQueueIsRefusedWithQueueIsFull) {
  JobQueue queue(1, 1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto writer = std::make_shared<RecordingWriter>();
  TestExecutionController controller(queue, writer);

  // Occupy the one worker, then the one queue slot.
  ASSERT_TRUE(queue.submit(Job{"busy", "single_test", [opened] {
                                 opened.wait();
                                 return Json();
                               }}));
  for (int i = 0; i < 500 && queue.queue_status()["active_workers"] != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto accepted = controller.execute_tests(1, 2, Json::array(), nullptr, "u");
  ASSERT_TRUE(accepted.success);
  EXPECT_EQ(accepted.code, 200);
  EXPECT_EQ((*accepted.data)["status"], "queued");
  EXPECT_EQ((*accepted.data)["job_id"].get<std::string>().size(), 36u);
  EXPECT_EQ((*accepted.data)["queue_status"]["queued_jobs"], 1);
  EXPECT_FALSE(TestExecutionController::is_rejected(accepted));

  auto refused = controller.execute_tests(1, 2, Json::array(), nullptr, "u");
  EXPECT_TRUE(TestExecutionController::is_rejected(refused));
  EXPECT_EQ(*refused.data, (Json{{"status", "rejected"}, {"reason", "Queue is full"}}));
  gate.set_value();
  EXPECT_EQ(controller.get_job_status("nope").data->value("status", ""), "not_found");
}

// The job table lives as long as the agent: a finished single case keeps
// what it answered, but not its generated script, which is what grows.
TEST(Controller, AFinishedSingleCaseKeepsItsResultWithoutTheScript) {
  JobQueue queue(1, 1);
  TestExecutionController controller(queue, std::make_shared<RecordingWriter>());
  const auto accepted = controller.test_execute(korvane::model::TestCaseDTO{}, "u");
  ASSERT_TRUE(accepted.success);
  const std::string id = (*accepted.data)["job_id"];
  Json status = Json::object();
  for (int i = 0; i < 3000 && status.value("status", "") != "success"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = queue.get_job_status(id);
  }
  EXPECT_EQ(status, (Json{{"status", "success"},
                          {"result", Json::array({Json{{"platform", "WEB"}, {"suiteRuntimeId", "r-1"}}})}}));
}

// Single cases already answered "COMPLETED" but still waiting when the agent
// stops are each reported; once the backend fails to take one, the rest are
// only logged rather than each waiting for it in turn.
TEST(Controller, SingleCasesStillQueuedAtExitAreReportedInOrderUntilTheBackendFails) {
  JobQueue queue(0, 5);  // no worker: everything waits
  auto writer = std::make_shared<RecordingWriter>();
  TestExecutionController controller(queue, writer);
  for (const std::int64_t id : {1, 2}) {
    korvane::model::TestCaseDTO test_case;
    test_case.id = id;
    ASSERT_FALSE(TestExecutionController::is_rejected(controller.test_execute(test_case, "u")));
  }
  ASSERT_FALSE(TestExecutionController::is_rejected(controller.execute_tests(1, 2, Json::array(), nullptr, "u")));
  korvane::model::TestCaseDTO last;
  last.id = 3;
  ASSERT_FALSE(TestExecutionController::is_rejected(controller.test_execute(last, "u")));

  EXPECT_TRUE(queue.shutdown(std::chrono::milliseconds(0)));
  EXPECT_EQ(writer->dropped, (std::vector<std::pair<std::int64_t, bool>>{{1, true}, {2, true}, {3, false}}));
}

// What a dropped case sends: a FAILED run record as its run would have, at
// most once and within a few seconds, or nothing when told not to try.
TEST(Controller, ADroppedSingleCaseIsSentAsAFailedRunRecord) {
  korvane::devbackend::DevBackend backend;
  backend.start();
  korvane::model::TestCaseDTO test_case;
  test_case.id = 7;
  test_case.projectId = 10;
  TestWriterService writer;
  EXPECT_TRUE(writer.report_dropped_test_case(test_case, "u", true, backend.http_base_url()));
  const auto logs = backend.test_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]["status"], "FAILED");
  EXPECT_EQ(logs[0]["projectId"], 10);
  EXPECT_EQ(logs[0]["testSchedulerId"], 0);
  EXPECT_EQ(logs[0]["suiteRuntimeId"].get<std::string>().size(), 36u);

  EXPECT_FALSE(writer.report_dropped_test_case(test_case, "u", false, backend.http_base_url()));
  EXPECT_EQ(backend.test_logs().size(), 1u) << "told not to try";
  const std::string gone = backend.http_base_url();
  backend.stop();
  EXPECT_FALSE(writer.report_dropped_test_case(test_case, "u", true, gone));
}
