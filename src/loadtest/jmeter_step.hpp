#pragma once
// The JMeter step: downloads a test plan, runs JMeter without its user
// interface in a fresh run directory, judges the run by JMeter's exit code
// and closes with a link to the HTML report. A failing load test never
// raises; only the closing (detail record, status message) can.
//
// Settings, read from the environment at every call:
//   JMETER_HOME             the installation; the program is JMETER_HOME/bin/jmeter
//   JMETER_REPORTS_DIR      every run gets its own directory under it
//   JMETER_REPORT_BASE_URL  where the report host publishes that directory

#include "reporting/logger_adapter.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::loadtest {

inline constexpr const char* kDefaultJmeterHome = "/opt/jmeter";
inline constexpr const char* kDefaultReportsDir = "/opt/velmora/jmeter_reports";
inline constexpr const char* kPageName = "JMeter Test";

/// The report base URL when JMETER_REPORT_BASE_URL is not set: https, the
/// deployment's report host, "/jmeter_reports".
std::string default_report_base_url();

/// The plan's file name: the address's last path component, cut at the
/// first "?", when it ends in ".jmx" and neither it nor its percent-decoded
/// form is ".", ".." or holds a separator or NUL; "testplan_<short id>.jmx"
/// otherwise.
std::string plan_file_name(std::string_view jmx_url, const std::string& short_id);

/// What the closing reports.
struct JmeterOutcome {
  double start = 0;  // epoch seconds when the step began
  std::string status;
  std::string log;                         // "--- JMeter Rapor Dosyaları ---\n" and the summary
  std::optional<std::string> report_url;  // the status message's location; none when no report
};

/// Posts the detail record, then publishes the status message; its errors
/// leave the step.
using Closing = std::function<void(const JmeterOutcome&)>;

struct JmeterStep {
  nlohmann::ordered_json stepId;  // as the script passed it
  std::string step_name;
  std::string jmx_url;
  std::string successMessage;
  std::string errorMessage;
};

/// Runs the step on the calling thread (blocked while JMeter runs).
void run_jmeter_test(const reporting::ContextualLoggerAdapter& logger, const JmeterStep& step, const Closing& close);

}  // namespace korvane::loadtest
