// The REST test-log client against the reference backend (in-process, port 0).

#include "common/logging.hpp"
#include "common/python_json.hpp"
#include "devbackend/dev_backend.hpp"
#include "model/reader.hpp"
#include "reporting/step_log_context.hpp"
#include "reporting/backend_logs.hpp"

#include <gtest/gtest.h>

#include "backend_suite.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>

namespace korvane::reporting {
namespace {

using devbackend::DevBackend;
using devbackend::Fault;

using test::lines_of;

// With a start position of 0, rfind can match only at the very beginning and does not search the
// rest of the text.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class RestTest : public test::BackendSuiteTest {
 protected:
  RestTest() : BackendSuiteTest("testsuite") {}

  // The base class goes first because the service needs the backend's address. Calling SetUp
  // again, as the fault test does, also replaces the service.
  void SetUp() override {
    BackendSuiteTest::SetUp();
    service_ = std::make_unique<TestLogService>(backend_->http_base_url());
  }

  std::vector<std::string> log_lines() const { return memory_->lines(); }

  static model::TestLog test_log() {
    model::TestLog r;
    r.status = "RUNNING";
    r.runtimeId = "run-1";
    r.testSchedulerId = 7;
    r.projectId = 10;
    r.suiteRuntimeId = "suite-ş";
    return r;
  }
  // The id, screenshot path and page name are left unset and must appear as nulls in their places
  // in the body.
  static model::TestLogDetail detail() {
    model::TestLogDetail r;
    r.status = "SUCCESS";
    r.log = "Tıklandı";
    r.testStepId = 42;
    r.runTimeId = "run-1";
    r.seconds = 1.5;
    r.suiteRuntimeId = "suite-1";
    return r;
  }
  static model::ProjectGlobalParamDTO param() {
    model::ProjectGlobalParamDTO r;
    r.projectId = 10;
    r.key = "$token";
    r.value = "değer";
    return r;
  }

  // Owned by the fixture. The step-log context borrows it as a plain pointer, so a context must
  // not be used after the fixture or a repeated SetUp has released it.
  std::unique_ptr<TestLogService> service_;
};


TEST_F(RestTest, BodiesAreTheWireFormsInFieldOrderWithNullsAndEscapes) {
  ::testing::internal::CaptureStdout();
  const auto log_reply = service_->map_and_post_test_log(test_log());
  const auto detail_reply = service_->map_and_post_test_log_detail(detail());
  const auto param_reply = service_->map_and_post_global_param(param());
  const auto out = lines_of(::testing::internal::GetCapturedStdout());

  const auto requests = backend_->rest_requests("/api/");
  ASSERT_GE(requests.size(), 3u);
  // Counted from the end, because the list may already hold requests from before this test; the
  // three calls above are the newest, in the order they were made.
  const auto& r1 = requests[requests.size() - 3];
  const auto& r2 = requests[requests.size() - 2];
  const auto& r3 = requests[requests.size() - 1];
  EXPECT_EQ(r1.method, "POST");
  EXPECT_EQ(r1.path, "/api/test-logs/save");
  EXPECT_EQ(r1.body,
            R"({"id": null, "status": "RUNNING", "runtimeId": "run-1", "testSchedulerId": 7, "projectId": 10, )"
            R"("suiteRuntimeId": "suite-\u015f"})");
  EXPECT_EQ(r1.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r2.method, "POST");
  EXPECT_EQ(r2.path, "/api/test-logs/detail/save");
  EXPECT_EQ(r2.body,
            R"({"id": null, "status": "SUCCESS", "screenShotPath": null, "log": "T\u0131kland\u0131", )"
            R"("testStepId": 42, "runTimeId": "run-1", "seconds": 1.5, "suiteRuntimeId": "suite-1", "pageName": null})");
  // The parameter is updated with PUT, while the two log records are created with POST.
  EXPECT_EQ(r3.method, "PUT");
  EXPECT_EQ(r3.path, "/api/project-global-params/update");
  EXPECT_EQ(r3.body, R"({"id": null, "projectId": 10, "key": "$token", "value": "de\u011fer"})");

  ASSERT_TRUE(log_reply && detail_reply && param_reply);
  EXPECT_EQ((*param_reply)["data"]["value"], "değer");

  const std::string base = backend_->http_base_url();
  // All five lines come from the detail call; the other two post without printing.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "🔍 Sending TestLogDetail to API: " + base + "/api/test-logs/detail/save");
  EXPECT_EQ(out[1],
            "📋 TestLogDetail data: {'id': None, 'status': 'SUCCESS', 'screenShotPath': None, 'log': 'Tıklandı', "
            "'testStepId': 42, 'runTimeId': 'run-1', 'seconds': 1.5, 'suiteRuntimeId': 'suite-1', 'pageName': None}");
  EXPECT_EQ(out[2], "📡 API Response Status: 200");
  EXPECT_TRUE(starts_with(out[3], "📡 API Response Text: {")) << out[3];
  EXPECT_TRUE(starts_with(out[4], "✅ TestLogDetail API Success: {'success': True")) << out[4];
  // Successful calls leave the logger untouched, so any line in the log points to a failure.
  EXPECT_TRUE(log_lines().empty());
}

// Selects which of the service's four calls a fault case makes.
enum class Op { log, detail, write_param, read_param };

// One fault applied to one call. The call must log exactly one line, beginning with expected_log.
struct FaultCase {
  const char* name;
  Op op;
  Fault fault;
  std::string expected_log;  // "LEVEL text-prefix"
  // One prefix for each printed line, in order. The number of lines must match too, so an empty
  // list means that the call prints nothing.
  std::vector<std::string> expected_stdout_prefixes;
};

TEST_F(RestTest, EveryEndpointAbsorbsServerErrorsBadBodiesAndDroppedConnections) {
  const Fault e500{.status = 500};
  const Fault empty{.empty_body = true};
  const Fault html{.non_json_body = true};
  const Fault drop{.drop_connection = true};
  // Copying or printing a value recurses once per level: 100,000 levels would
  // exhaust any thread's stack, so such answers are refused as unreadable.
  const Fault deep{.body = R"({"success": true, "data": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}"};
  // Well-formed JSON whose number does not fit a double, so the answer is refused like broken
  // text.
  const Fault huge{.body = R"({"success": true, "data": 1e999})"};
  const std::string detail_url = backend_->http_base_url() + "/api/test-logs/detail/save";
  // The two log calls tell an empty body (a warning) from an undecodable one (an error quoting the
  // start of the text). The two parameter calls report both under the same prefix they use for
  // server errors and dropped connections.
  const std::vector<FaultCase> cases = {
      {"log 500", Op::log, e500, "ERROR API Error: 500 Server Error for url: ", {}},
      {"log empty", Op::log, empty, "WARNING API returned empty response", {}},
      {"log html", Op::log, html, "ERROR JSON Decode Error - Response text: '<html>", {}},
      {"log dropped", Op::log, drop, "ERROR API Error: ", {}},
      {"log deep", Op::log, deep, "ERROR JSON Decode Error - Response text: '{\"success\": true, \"data\": [[[", {}},
      {"log huge number", Op::log, huge, "ERROR JSON Decode Error - Response text: '{\"success\": true", {}},
      {"detail 500", Op::detail, e500, "ERROR API Error: 500 Server Error for url: " + detail_url + ", Payload: {'id': None",
       {"🔍 Sending", "📋 TestLogDetail data: ", "📡 API Response Status: 500", "📡 API Response Text: {",
        "❌ TestLogDetail API Error: 500 Server Error"}},
      {"detail empty", Op::detail, empty, "WARNING API returned empty response for test log detail",
       {"🔍 Sending", "📋", "📡 API Response Status: 200", "📡 API Response Text: "}},
      {"detail html", Op::detail, html, "ERROR JSON Decode Error - Response text: '<html>",
       {"🔍 Sending", "📋", "📡 API Response Status: 200", "📡 API Response Text: <html>"}},
      {"detail dropped", Op::detail, drop, "ERROR API Error: ", {"🔍 Sending", "📋", "❌ TestLogDetail API Error: "}},
      {"detail deep", Op::detail, deep, "ERROR JSON Decode Error - Response text: '{",
       {"🔍 Sending", "📋", "📡 API Response Status: 200", "📡 API Response Text: {"}},
      {"param write 500", Op::write_param, e500, "ERROR API Error: 500 Server Error", {}},
      {"param write empty", Op::write_param, empty, "ERROR API Error: ", {}},
      {"param write html", Op::write_param, html, "ERROR API Error: ", {}},
      {"param write dropped", Op::write_param, drop, "ERROR API Error: ", {}},
      {"param write deep", Op::write_param, deep, "ERROR API Error: [json.exception.parse_error.101] parse error: the text nests deeper than 1000 levels", {}},
      {"param read 500", Op::read_param, e500, "ERROR Request error occurred: 500 Server Error", {}},
      {"param read empty", Op::read_param, empty, "ERROR Request error occurred: ", {}},
      {"param read html", Op::read_param, html, "ERROR Request error occurred: ", {}},
      {"param read dropped", Op::read_param, drop, "ERROR Request error occurred: ", {}},
      {"param read deep", Op::read_param, deep, "ERROR Request error occurred: [json.exception.parse_error.101]", {}},
      {"param read huge number", Op::read_param, huge, "ERROR Request error occurred: [json.exception.parse_error", {}},
  };
  backend_->set_global_param("10", "k", "v");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case with an empty captured log; otherwise the check for exactly one line would
    // fail from the second case on.
    SetUp();
    // Set after SetUp and before the call, on a path prefix that covers the endpoint used by the
    // case.
    backend_->set_fault(c.op == Op::read_param ? "/api/project-global-params/project/" : "/api/", c.fault);
    ::testing::internal::CaptureStdout();
    // Starts out empty, and all four calls return an optional, so a fault must show up as a
    // missing value and not as an exception.
    std::optional<Json> result;
    switch (c.op) {
      case Op::log: result = service_->map_and_post_test_log(test_log()); break;
      case Op::detail: result = service_->map_and_post_test_log_detail(detail()); break;
      case Op::write_param: result = service_->map_and_post_global_param(param()); break;
      case Op::read_param: result = service_->get_param_by_project_id_and_key(10, "k"); break;
    }
    const auto out = lines_of(::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(result.has_value());
    const auto logged = log_lines();
    // Asserted, not merely expected, because the next line reads the first element. The same goes
    // for the size check before the loop over the printed lines.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(starts_with(logged[0], c.expected_log)) << logged[0];
    ASSERT_EQ(out.size(), c.expected_stdout_prefixes.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(starts_with(out[i], c.expected_stdout_prefixes[i])) << out[i];
    }
  }
}

// Three times are kept well apart: the client gives up after 0.3 seconds, the test allows 20, and
// the backend would answer after 30. Finishing below 20 therefore proves that the limit ended the
// call and not the late answer, even on a slow machine.
TEST_F(RestTest, SilentBackendCostsNoMoreThanTheTimeLimit) {
  backend_->set_fault("/api/", Fault{.delay_seconds = 30});
  http::Options quick;
  quick.connect_timeout = std::chrono::seconds(5);
  quick.total_timeout = std::chrono::milliseconds(300);
  // A service of its own, because the fixture's was built without these short limits.
  TestLogService service(backend_->http_base_url(), quick);
  // The steady clock is not affected when the system time is adjusted during the test.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(service.map_and_post_test_log(test_log()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(starts_with(log_lines()[0], "ERROR API Error: ")) << log_lines()[0];
}

TEST_F(RestTest, UnsetBaseUrlIsALoggedFailure) {
  // Building the service without an address succeeds; the problem shows only when a call is made,
  // as a logged line naming the variable and the path, with an empty result.
  TestLogService service(std::nullopt);
  EXPECT_FALSE(service.get_param_by_project_id_and_key(1, "k"));
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0], "ERROR Request error occurred: API_BASE_URL is not set; cannot reach "
                            "/api/project-global-params/project/1/key/k");
}

TEST_F(RestTest, GlobalParameterKeysWithReservedAndNonAsciiCharactersReadThatExactKey) {
  // Each key would change meaning if put into the path unescaped: a slash splits it, a question
  // mark starts the query, a hash starts the fragment, a lone percent sign looks like a broken
  // escape, and two dots can be resolved as the parent directory.
  const std::vector<std::string> keys = {"a/b", "x?y=1", "100%", "şifre", "a b#c", "..", "$user"};
  // Decoys under the shortened keys. If "x?y=1" went out unescaped, the backend would look up "x"
  // and return this value, so the test would fail with a telling text and not just with a missing
  // result.
  backend_->set_global_param("10", "a", "wrong: prefix of a/b");
  backend_->set_global_param("10", "x", "wrong: prefix of x?y");
  for (const auto& key : keys) backend_->set_global_param("10", key, "value of " + key);
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    const auto reply = service_->get_param_by_project_id_and_key(10, key);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["data"]["value"], "value of " + key);
  }
  // A key that was not stored gives an empty result, so the successful reads above are not a
  // default answer.
  EXPECT_FALSE(service_->get_param_by_project_id_and_key(10, "missing"));
  EXPECT_EQ(backend_->rest_requests().back().path, "/api/project-global-params/project/10/key/missing");
}

class StepLogTest : public RestTest {
 protected:
  // Builds a new context on every call. Its logger adapter carries the user name that the
  // run-level test later finds in the logged record.
  StepLogContext context() const {
    return StepLogContext{"run-key-1", "suite-run-1",
                          ContextualLoggerAdapter(logging::get_logger("testsuite"), Json{{"username", "alice"}}),
                          service_.get()};
  }
};

TEST_F(StepLogTest, RunLevelRecordCarriesTheRunKeyAndItsFailuresAreLoggedThenRaised) {
  const auto before = backend_->test_logs().size();
  // The scheduler id is passed as the text "5" and has to arrive as the number 5, as the record
  // below shows.
  createAndSendTestLog(context(), "RUNNING", "5", 10, "suite-run-1");
  auto logs = backend_->test_logs();
  ASSERT_EQ(logs.size(), before + 1);
  EXPECT_EQ(python_json::dumps(logs.back()),
            R"({"id": null, "status": "RUNNING", "runtimeId": "run-key-1", "testSchedulerId": 5, "projectId": 10, )"
            R"("suiteRuntimeId": "suite-run-1"})");
  EXPECT_TRUE(log_lines().empty());

  // An empty suite run id: logged, raised, nothing sent.
  EXPECT_THROW(createAndSendTestLog(context(), "RUNNING", 5, 10, ""), std::invalid_argument);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0], "ERROR Log gönderilemedi: runtimeId ve suiteRuntimeId zorunlu alanlar!");
  // A value the record rules reject.
  EXPECT_THROW(createAndSendTestLog(context(), "RUNNING", "five", 10, "s"), model::ValidationError);
  ASSERT_EQ(log_lines().size(), 2u);
  EXPECT_TRUE(starts_with(log_lines()[1], "ERROR Log gönderilemedi: ")) << log_lines()[1];
  // Still one more than at the start: neither of the rejected records reached the backend.
  EXPECT_EQ(backend_->test_logs().size(), before + 1);

  // A post that yields nothing is logged and the call returns.
  backend_->set_fault("/api/test-logs/save", Fault{.status = 500});
  EXPECT_NO_THROW(createAndSendTestLog(context(), "COMPLETED", 5, 10, "suite-run-1", Json{{"note", "x"}}));
  const auto lines = log_lines();
  // The two lines from the rejected records plus two from this call: the service logs the HTTP
  // error, then the caller logs that no response came back.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(starts_with(lines[2], "ERROR API Error: 500 Server Error")) << lines[2];
  EXPECT_EQ(lines[3], "ERROR Log API çağrısı başarısız oldu, response None döndü!");
  // The runtime logger carries the run context.
  EXPECT_EQ(memory_->records()[3].extra["username"], "alice");
}

TEST_F(StepLogTest, StepLevelRecordMeasuresTheDurationAndPrintsWhatItDoes) {
  ::testing::internal::CaptureStdout();
  // The start time lies 2.5 seconds in the past, so the measured duration is known from below
  // without the test having to wait. The step id is given as text and must be sent as the number
  // 42.
  createAndSendTestLogDetail(context(), "Tıklandı", "42", nullptr, "SUCCESS", epoch_seconds_now() - 2.5, "Giriş",
                             "suite-run-1");
  const auto out = lines_of(::testing::internal::GetCapturedStdout());
  const Json sent = backend_->test_log_details().back();
  EXPECT_EQ(sent["testStepId"], 42);
  EXPECT_EQ(sent["runTimeId"], "run-key-1");
  EXPECT_TRUE(sent["screenShotPath"].is_null());
  EXPECT_EQ(sent["pageName"], "Giriş");
  EXPECT_GE(sent["seconds"].get<double>(), 2.5);
  // A generous upper bound: it leaves room for a slow machine but catches a duration in the wrong
  // unit, since 2.5 seconds taken as milliseconds would be 2500.
  EXPECT_LT(sent["seconds"].get<double>(), 30.0);
  ASSERT_GE(out.size(), 2u);
  EXPECT_TRUE(starts_with(out.front(), "🔍 Creating TestLogDetail: stepId=42, status=SUCCESS, duration=2.5"))
      << out.front();
  EXPECT_TRUE(starts_with(out.back(), "✅ TestLogDetail sent successfully: {'success': True")) << out.back();

  // A post failure is absorbed: the step ends normally with None.
  backend_->set_fault("/api/test-logs/detail/save", Fault{.drop_connection = true});
  ::testing::internal::CaptureStdout();
  // The missing page name is passed as a null pointer, and the connection is dropped in the middle
  // of the call; neither may raise.
  EXPECT_NO_THROW(createAndSendTestLogDetail(context(), "x", 1, nullptr, "ERROR", epoch_seconds_now(), nullptr, "s"));
  const auto failed = lines_of(::testing::internal::GetCapturedStdout());
  // The closing line is printed after a failed post too; only the None in place of a reply tells
  // the two outcomes apart.
  EXPECT_EQ(failed.back(), "✅ TestLogDetail sent successfully: None");
}

TEST_F(StepLogTest, RejectedStepIdRaisesBeforeAnythingIsPrintedOrSent) {
  const auto before = backend_->test_log_details().size();
  ::testing::internal::CaptureStdout();
  // "4x" begins with a digit but is not a number as a whole, so accepting just the leading 4 would
  // fail here.
  EXPECT_THROW(createAndSendTestLogDetail(context(), "x", "4x", nullptr, "SUCCESS", epoch_seconds_now(), nullptr, "s"),
               model::ValidationError);
  // Also ends the capture. The empty output shows that the step id is checked before the first
  // progress line is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(backend_->test_log_details().size(), before);
}

}  // namespace
}  // namespace korvane::reporting
