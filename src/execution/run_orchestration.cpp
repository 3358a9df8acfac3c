/*
 * Turns test cases into generated scripts and runs them against a browser, with retries. Suites
 * and single cases are both made into JSON script entries and passed to run_tests(), which owns
 * the attempt loop: it sets up the deadline and the browser, then calls run_test_case() for the
 * script itself. A failed script comes back as an exception, and that is what makes the loop try
 * again. Run preferences are read leniently, with a default in place of an unusable value. A
 * single case dropped before it started takes a separate path that posts a FAILED record without
 * running anything.
 */
#include "execution/run_orchestration.hpp"

#include "ai/gemini_service.hpp"
#include "execution/attempt_deadline.hpp"
#include "browser/korvane_helper.hpp"
#include "browser/selenium_helper.hpp"
#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "common/env.hpp"
#include "python/interpreter.hpp"
#include "python/runtime_module.hpp"
#include "platform/memory.hpp"
#include "reporting/logger_adapter.hpp"
#include "reporting/backend_logs.hpp"
#include "reporting/testsuite_logger.hpp"
#include "scriptgen/script_writer.hpp"
#include "webdriver/web_driver.hpp"

#include <cctype>
#include <charconv>
#include <algorithm>
#include <limits>
#include <cmath>
#include <stdexcept>

namespace korvane::execution {
namespace {

Json user_json(const std::optional<std::string>& username) { return username ? Json(*username) : Json(nullptr); }

// Newlines go between lines only: the last line gets none, and an empty list gives an empty
// string.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters for non-ASCII bytes: where char is signed they are negative,
  // and std::tolower is undefined for negative values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

/// Python's str() of a JSON value, for the run-level record's suite run id.
std::string python_str(const Json& value) {
  // A string is returned bare, as str() gives it; repr() would put quotes around it.
  if (value.is_string()) return value.get<std::string>();
  return python_json::repr(value);
}

scriptgen::TestWriterHelper make_generator() {
  return scriptgen::TestWriterHelper(
      [](std::int64_t project_id, const std::string& key) { return reporting::get_param_by_project_id_and_key(project_id, key); });
}

reporting::ContextualLoggerAdapter testsuite_adapter(Json context) {
  return reporting::ContextualLoggerAdapter(reporting::configure_testsuite_logger(), std::move(context));
}

}  // namespace

// Accepts the count as a boolean, a number or text, and gives 0 for whatever it cannot read. For
// example true gives 1, 2.9 gives 2, " +3 " gives 3, and "3x" or "2.5" as text gives 0. Negative
// values pass through here; attempts() deals with them.
std::int64_t RunPreferences::retry_count(const Json& preferences) {
  if (!preferences.is_object() || !preferences.contains("retry_count")) return 0;
  const Json& v = preferences["retry_count"];
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Tested before is_number_integer(), which is true for unsigned values as well; there a value
  // above the int64 maximum would turn negative instead of saturating.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax) ? kMax : v.get<std::int64_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return 0;
    // Converting a double outside the range is undefined; saturate instead.
    if (d >= 9.2233720368547758e18) return kMax;
    // Both bounds are 2^63 in size. The int64 maximum has no exact double, so the upper test
    // starts at the first double that no longer fits.
    if (d <= -9.2233720368547758e18) return kMin;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return 0;
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    s = s.substr(b, e - b + 1);
    // std::from_chars takes a minus sign but no plus, so the plus is removed first. A lone "+"
    // becomes empty text and ends up as 0.
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // On overflow from_chars still moves ptr past all the digits, so ptr at the end means the
    // whole text was a number, only too large. "99999999999999999999" saturates to the maximum,
    // while the same digits followed by a letter give 0.
    if (ec == std::errc::result_out_of_range && ptr == s.data() + s.size()) return s[0] == '-' ? kMin : kMax;
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
    return n;
  }
  return 0;
}

// The first run plus its retries: 0 gives 1 attempt, 2 gives 3, and -5 gives 1. Clamping comes
// before the addition, so a count saturated to the int64 maximum cannot overflow.
std::int64_t RunPreferences::attempts(std::int64_t retry_count) {
  // A negative count would leave an entry without any attempt; it runs once instead.
  return std::clamp<std::int64_t>(retry_count, 0, kMaxRetryCount) + 1;
}

// Only a JSON true or the text "true", in any letter case, turns this on. Text is not trimmed, and
// a number such as 1 counts as false.
bool RunPreferences::continue_on_failure(const Json& preferences) {
  if (!preferences.is_object() || !preferences.contains("continue_on_failure")) return false;
  const Json& v = preferences["continue_on_failure"];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return lower(v.get<std::string>()) == "true";
  return false;
}

std::string RunPreferences::platform(const Json& preferences) {
  // Single test cases carry no preferences: a backend-mode agent sends them
  // to the hub with KORVANE_DEFAULT_PLATFORM=remote.
  std::string p = env::get_or("KORVANE_DEFAULT_PLATFORM", "Chrome");
  // A platform that is not a string is ignored, which leaves the environment's default in place.
  if (preferences.is_object() && preferences.contains("platform") && preferences["platform"].is_string()) {
    p = preferences["platform"].get<std::string>();
  }
  p = lower(std::move(p));
  // With the lowering above, "CHROME" and "chrome" both become "Chrome". An empty name stays
  // empty, and the check keeps p[0] from being written in that case.
  if (!p.empty()) p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  return p;
}

// run_tests() and run_test_case() look values up by these key names, and the single-test job
// erases "case" by name before its result is stored, so a renamed key has to change there too.
Json make_script_entry(const std::vector<std::string>& lines, Json platform, Json schedulerId, Json projectId,
                       Json suiteRuntimeId, Json username) {
  Json entry = Json::object();
  entry["case"] = join_lines(lines);
  entry["platform"] = std::move(platform);
  entry["schedulerId"] = std::move(schedulerId);
  entry["projectId"] = std::move(projectId);
  entry["suiteRuntimeId"] = std::move(suiteRuntimeId);
  entry["username"] = std::move(username);
  return entry;
}

// Returns null when the service cannot be used, after logging why. Callers pass the null on and
// the run goes ahead, so a missing AI service does not stop scripts that do without it.
std::shared_ptr<ai::GeminiService> TestWriterService::make_gemini_service(
    const reporting::ContextualLoggerAdapter& logger) {
  try {
    auto service = std::make_shared<ai::GeminiService>();
    if (!service->check_status()) {
      logger.warning("Gemini Servisi başlatılamadı. AI adımları çalışmayacak.");
      return nullptr;
    }
    return service;
  } catch (const std::exception& e) {
    logger.exception(std::string("KRİTİK HATA: Gemini Servisi başlatılırken: ") + e.what() + ".");
    return nullptr;
  }
}

void TestWriterService::write_test(std::int64_t schedulerId, std::int64_t projectId,
                                   std::vector<model::TestSuiteDTO> testSuiteList, const Json& pipelinePreferences,
                                   const std::optional<std::string>& username, const std::string& execution_type) {
  const auto logger = testsuite_adapter(Json{{"username", user_json(username)}});
  auto gemini = make_gemini_service(logger);
  const auto generator = make_generator();

  for (auto& suite : testSuiteList) {
    // One id for each suite, shared by all its entries and by all their attempts, so the records
    // of one suite run can be grouped.
    const std::string suite_runtime_id = uuid::uuid4();
    logger.info("Generated suiteRuntimeId: " + suite_runtime_id);
    const Json platform = suite.browser ? Json(*suite.browser) : Json(nullptr);
    Json entries = Json::array();
    // With several cases each gets its own script, so a case whose generation fails is logged and
    // left out while the others still run. A suite with one case, or none, is generated as a
    // single script.
    if (suite.caseList.size() > 1) {
      for (auto& test_case : suite.caseList) {
        try {
          auto lines = generator.generate_selenium_script_testcase(schedulerId, suite, test_case, suite_runtime_id);
          entries.push_back(make_script_entry(lines, platform, schedulerId, projectId, suite_runtime_id, user_json(username)));
        } catch (const std::exception& e) {
          logger.exception(std::string("Test case script oluşturulurken hata: ") + e.what());
        }
      }
    } else {
      try {
        auto lines = generator.generate_selenium_script(schedulerId, suite, suite_runtime_id);
        entries.push_back(make_script_entry(lines, platform, schedulerId, projectId, suite_runtime_id, user_json(username)));
      } catch (const std::exception& e) {
        logger.exception(std::string("Tek test case script oluşturulurken hata: ") + e.what());
        continue;
      }
    }
    // Empty when generation failed for every case; the suite is then skipped and the loop goes on
    // with the next.
    if (!entries.empty()) {
      run_tests(entries, gemini, pipelinePreferences, username, std::nullopt, suite.id, execution_type);
    }
  }
}

// Returns the script entries, not a verdict. Any std::exception from generation or the run is
// logged here and not passed on, so the job queue records "success" even when the test itself
// failed. The entry is added before the run starts and is therefore returned in that case too.
Json TestWriterService::test_write_test(model::TestCaseDTO testCaseDTO, const std::optional<std::string>& username) {
  Json entries = Json::array();
  try {
    const auto logger = testsuite_adapter(Json{{"username", user_json(username)}, {"testCaseId", testCaseDTO.id}});
    const std::string run_id = uuid::uuid4();
    logger.info("Tekil test senaryosu çalıştırması başlatılıyor: ID=" + std::to_string(testCaseDTO.id) +
                ", RunID=" + run_id);
    auto gemini = make_gemini_service(logger);
    try {
      const auto generator = make_generator();
      auto lines = generator.test_generate_selenium_script(testCaseDTO);
      entries.push_back(make_script_entry(lines, testCaseDTO.platform, 0, testCaseDTO.projectId, run_id,
                                          user_json(username)));
      // Empty preferences mean a retry count of 0, so one attempt, on the platform that the
      // environment names.
      run_tests(entries, gemini, Json::object(), username, testCaseDTO.id, std::nullopt, kTestCaseExecutionRequest);
    } catch (const std::exception& e) {
      logger.exception("Tekil test senaryosu (" + std::to_string(testCaseDTO.id) + ") işlenirken hata: " + e.what());
    }
  } catch (const std::exception& e) {
    // Setting up the run's logger failed: nothing of this run can be reported
    // through it, but the job must still end normally.
    logging::get_logger("execution.test_writer_service")
        .error("Tekil test senaryosu (" + std::to_string(testCaseDTO.id) + ") işlenirken hata: " + e.what(),
               logging::current_exception_text());
  }
  return entries;
}

// Tells the backend about a case that never started. The result feeds the `report` argument of the
// next dropped job: false means the backend did not answer, and later jobs are then only logged.
bool TestWriterService::report_dropped_test_case(const model::TestCaseDTO& testCaseDTO,
                                                 const std::optional<std::string>& username, bool report,
                                                 const std::optional<std::string>& base_url) const {
  const auto logger = testsuite_adapter(Json{{"username", user_json(username)}, {"testCaseId", testCaseDTO.id}});
  const std::string id = std::to_string(testCaseDTO.id);
  logger.warning("Tekil test senaryosu (" + id + ") kuyrukta bekliyordu ve ajan kapanırken bırakıldı: çalıştırılmadı");
  if (!report) {
    logger.warning("Tekil test senaryosu (" + id + ") için FAILED kaydı gönderilmedi: backend önceki kayda cevap vermedi");
    return false;
  }
  // Short limits, because these reports are sent one after another while the process is shutting
  // down.
  http::Options limits;
  // Scaled with a floor: at scale 0 a plain scaled 0 meant no limit at all.
  limits.connect_timeout = clock::scaled_limit(2.0, 0.5);
  limits.total_timeout = clock::scaled_limit(5.0, 1.0);
  const reporting::TestLogService service(base_url, limits);
  // The job never started, so it has no run id yet; new ids are made for the record.
  const std::string run_id = uuid::uuid4();
  model::TestLog record;
  record.status = "FAILED";
  record.runtimeId = uuid::uuid4();
  record.testSchedulerId = 0;
  record.projectId = testCaseDTO.projectId;
  record.suiteRuntimeId = run_id;
  if (service.map_and_post_test_log(record)) return true;
  logger.error("Log API çağrısı başarısız oldu, response None döndü!");
  return false;
}

// Runs the entries in order, each until it passes or its attempts are used up. A failed test does
// not surface as an exception: the outcome is in the log and in the records sent by
// run_test_case().
void TestWriterService::run_tests(const Json& test_script_list, const std::shared_ptr<ai::GeminiService>& geminiService,
                                  const Json& pipelinePreferences, const std::optional<std::string>& username,
                                  std::optional<std::int64_t> testCaseId, std::optional<std::int64_t> testsuiteId,
                                  const std::string& execution_type) {
  // A run allocates and frees a few megabytes on its worker's thread; handed
  // back when it ends, an agent that runs for days keeps a flat footprint.
  struct ReleaseAtEnd {
    // release_at_end is the first local of run_tests(), so it is destroyed last, after the logger
    // and the objects of the attempts have been freed. It also covers the early return.
    ~ReleaseAtEnd() { platform::release_free_memory(); }
  } release_at_end;
  // Held by shared_ptr because the deadline, whose watcher thread logs through it, and each
  // attempt's SeleniumHelper keep it as well.
  auto logger = std::make_shared<reporting::ContextualLoggerAdapter>(testsuite_adapter(
      Json{{"username", user_json(username)},
           {"testCaseId", testCaseId ? Json(*testCaseId) : Json(nullptr)},
           {"testSuiteId", testsuiteId ? Json(*testsuiteId) : Json(nullptr)}}));

  const std::int64_t retry_count = RunPreferences::retry_count(pipelinePreferences);
  const bool continue_on_failure = RunPreferences::continue_on_failure(pipelinePreferences);
  logger->info("Test run configured with: retry_count=" + std::to_string(retry_count) +
               ", continue_on_failure=" + (continue_on_failure ? "True" : "False"));
  const std::int64_t attempts = RunPreferences::attempts(retry_count);
  if (retry_count > RunPreferences::kMaxRetryCount) {
    logger->warning("retry_count " + std::to_string(retry_count) + " is more than " +
                    std::to_string(RunPreferences::kMaxRetryCount) + "; making " +
                    std::to_string(RunPreferences::kMaxRetryCount) + " retries at most");
  }

  for (const auto& entry : test_script_list) {
    bool passed = false;
    for (std::int64_t attempt = 1; attempt <= attempts && !passed; ++attempt) {
      const std::string n = std::to_string(attempt);
      // Made anew for each attempt and before the browser, so starting the browser counts against
      // the limit. It lives to the end of the loop body, so the pause before a retry and the
      // browser's clean-up fall under it as well. Without a configured limit it stays empty.
      std::optional<AttemptDeadline> deadline;
      if (const auto limit = AttemptDeadline::configured_limit()) deadline.emplace(*limit, logger, "Attempt #" + n);
      browser::KorvaneHelper korvane_helper;
      if (deadline) korvane_helper.set_deadline(deadline->deadline());
      if (attempt == 1) {
        const Json id = entry.contains("suiteRuntimeId") ? entry["suiteRuntimeId"] : Json(nullptr);
        logger->info("--- Starting Test Case (Attempt #1) for suiteRuntimeId: " + python_str(id) + " ---");
      } else {
        logger->warning("--- RETRYING Test Case (Attempt #" + n + ") ---");
      }
      try {
        korvane_helper.prepare_web_driver(RunPreferences::platform(pipelinePreferences), "remote");
        auto driver = korvane_helper.driver();
        // Thrown inside the try block, so a browser that did not start counts as a failed attempt
        // and is retried like any other.
        if (!driver) throw std::runtime_error("WebDriver could not be initialized for this attempt.");
        // The session exists only from here on. If the deadline passed while the browser was
        // starting, watch_driver() ends the session at once.
        if (deadline) deadline->watch_driver(driver);
        const Json& entry_user = entry.contains("username") ? entry["username"] : Json(nullptr);
        // The new uuid differs for each attempt, while suiteRuntimeId comes from the entry and
        // stays the same across its retries.
        auto helper = std::make_shared<browser::SeleniumHelper>(
            driver, logger, uuid::uuid4(),
            entry.contains("suiteRuntimeId") && entry["suiteRuntimeId"].is_string()
                ? entry["suiteRuntimeId"].get<std::string>()
                : std::string(),
            geminiService, entry_user.is_string() ? entry_user.get<std::string>() : std::string(), execution_type);
        run_test_case(helper, entry, *logger);
        // Reached only when run_test_case() returned normally; a failed script throws and skips
        // this line, which keeps the attempt loop going.
        passed = true;
        logger->info("--- Test Case SUCCEEDED on attempt #" + n + " ---");
      } catch (const std::exception& e) {
        logger->exception("--- Test Case FAILED on attempt #" + n + ". Error: " + e.what() + " ---");
        // No pause after the last attempt, since nothing follows it.
        if (attempt < attempts) {
          logger->info("Waiting for a moment before retrying...");
          clock::pause(2);
        }
      }
      // This test has to come before the plain agent-mode one, which would keep a browser whose
      // session is already ended for the next run. Outside agent mode an expired attempt falls
      // through to the ordinary quit.
      if (deadline && deadline->expired() && korvane_helper.is_agent_mode()) {
        // Its session was ended at the deadline; the next run opens a fresh browser.
        browser::KorvaneHelper::reset_shared_driver();
        logger->info("Agent mode: Driver of the stopped attempt dropped; the next test execution starts a new one.");
      } else if (korvane_helper.is_agent_mode()) {
        logger->info("Agent mode: Driver kept alive for next test execution.");
      } else if (auto driver = korvane_helper.owned_driver()) {
        // A failing quit is only logged. Leaving this function by exception would skip the
        // remaining entries, even after a test that passed.
        try {
          driver->quit();
        } catch (const std::exception& e) {
          logger->warning(std::string("Driver quit failed: ") + e.what());
        }
        logger->info("Driver for attempt #" + n + " has been quit.");
      } else {
        logger->warning("Driver was None for attempt #" + n + ", nothing to quit.");
      }
    }
    // Stops the remaining entries of this call only: write_test() calls once for each suite, so
    // later suites still run. With continue_on_failure the next entry is tried instead.
    if (!passed && !continue_on_failure) {
      logger->critical("All " + std::to_string(attempts) +
                       " attempts for the test case have failed. Stopping execution of the suite.");
      return;
    }
  }
}

// Runs one script and sends one record for it, COMPLETED or FAILED. A failure is thrown on to
// run_tests() after its record has been sent.
void TestWriterService::run_test_case(const std::shared_ptr<browser::SeleniumHelper>& seleniumHelper,
                                      const Json& test_case, const reporting::ContextualLoggerAdapter& logger) {
  const bool has_id = test_case.contains("suiteRuntimeId");
  const Json id = has_id ? test_case["suiteRuntimeId"] : Json(nullptr);
  logger.info("Running test case with suiteRuntimeId: " + python_str(id));
  // A missing or empty id is logged as an error but does not stop the run; the script is still
  // executed.
  if (!has_id) {
    logger.error("HATA: test_case içinde 'suiteRuntimeId' bulunamadı!");
  } else if (id.is_null() || (id.is_string() && id.get<std::string>().empty())) {
    logger.error("HATA: suiteRuntimeId boş veya None!");
  }

  python::ScriptNamespace names;
  names.selenium_helper = seleniumHelper;
  // An id that is not a string is left out of the script's names, so the default of
  // ScriptNamespace stays.
  if (id.is_string()) names.suite_runtime_id = id.get<std::string>();
  if (test_case.contains("username") && test_case["username"].is_string()) {
    names.username = test_case["username"].get<std::string>();
  }
  const std::string script = test_case.value("case", std::string());
  logger.info("TestCase Detail: " + script);

  const Json scheduler_id = test_case.contains("schedulerId") ? test_case["schedulerId"] : Json(nullptr);
  const Json project_id = test_case.contains("projectId") ? test_case["projectId"] : Json(nullptr);
  // Two texts for the same id: id_text goes into the record, with "None" for a missing id, while
  // id_log is used only in the log lines and says "MISSING" there.
  const std::string id_text = has_id ? python_str(id) : "None";
  const std::string id_log = has_id ? python_str(id) : "MISSING";

  auto result = python::run_step_script(script, names);
  if (result.ok && clock::cancelled()) {
    // Stopped at its deadline: whatever the script did last, the attempt failed.
    result.ok = false;
    result.message = "the attempt's deadline has passed (KORVANE_ATTEMPT_TIMEOUT)";
    result.trace = result.message;
  }
  if (!result.ok) {
    // The result is turned into an exception and caught on the spot, so that one is in flight
    // while it is logged; the bare `throw` then hands the same object on to run_tests().
    try {
      // The error's own text, as the script's author would print it (its
      // class when the text says nothing: `raise SystemExit` used to leave
      // "Error:  ---"); its type and origin are in the trace.
      throw logging::TracedError(python::telling_error_text(result.message, result.error_type), result.trace);
    } catch (const logging::TracedError& error) {
      logger.exception(std::string("Exception during test case execution: ") + error.what());
      logger.error("Failed test case content: " + script);
      // Sent for each failed attempt, not once for each entry. A script that fails twice and
      // passes on its third attempt leaves two FAILED records and one COMPLETED, all with the same
      // suiteRuntimeId.
      seleniumHelper->createAndSendTestLog("FAILED", scheduler_id, project_id, id_text);
      logger.info("Calling createAndSendTestLog with suiteRuntimeId: " + id_log);
      throw;
    }
  }
  seleniumHelper->createAndSendTestLog("COMPLETED", scheduler_id, project_id, id_text);
  logger.info("Calling createAndSendTestLog with suiteRuntimeId: " + id_log);
}

std::vector<std::string> TestWriterService::get_python_script(std::int64_t schedulerId,
                                                              std::optional<std::int64_t> projectId,
                                                              std::vector<model::TestSuiteDTO> testSuiteList) {
  // The standalone script's first page is deployment configuration; without
  // it the script opens an empty page rather than some outside site.
  const std::string start_page = env::get_or("KORVANE_START_PAGE_URL", "about:blank");
  return scriptgen::get_python_script(schedulerId, projectId, testSuiteList, start_page);
}

}  // namespace korvane::execution
