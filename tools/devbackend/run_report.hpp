#pragma once
// The run report: one HTML page (plain HTML and CSS) of everything the agent
// reported, built from the run-level and step-level log records as they
// arrived. Runs come most recent first; each shows its attempts and, per
// attempt, its steps with their screenshots inline.

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::devbackend {

/// One log record as the backend accepted it, with the time it arrived.
struct ReceivedRecord {
  nlohmann::ordered_json body;
  std::chrono::system_clock::time_point received;
};

struct RunReportInput {
  std::vector<ReceivedRecord> runs;   // bodies of "/api/test-logs/save"
  std::vector<ReceivedRecord> steps;  // bodies of "/api/test-logs/detail/save"
  /// The request messages pushed to the agent: they name the test case that
  /// each step id belongs to.
  std::vector<nlohmann::ordered_json> requests;
  /// The address under which a step's "screenShotPath" can be shown, or
  /// nothing when this backend does not hold that picture (the upload failed,
  /// or the path names a file it cannot see).
  std::function<std::optional<std::string>(const std::string& screenshot_path)> image_address;
};

/// The whole page. Every text from the records is escaped.
std::string render_run_report(const RunReportInput& input);

}  // namespace korvane::devbackend
