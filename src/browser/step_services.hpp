#pragma once
// The outside services a step outcome report talks to: the CDN uploader, the
// broker sender and the backend's step-level log records. One instance is
// shared by every step runtime of the process (they hold no changing state).

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace korvane::browser {

struct StepContext;

/// A step id exactly as the step received it: a text of digits from
/// generated scripts, the number 0 for the page-open report.
using StepId = nlohmann::ordered_json;

class StepServices {
 public:
  virtual ~StepServices() = default;
  /// Uploads an existing screenshot under /{company}/{project}; returns the
  /// CDN address (may be empty). Throws on every failure.
  virtual std::string upload_screenshot(const std::string& company, const std::string& project,
                                        const std::string& path) = 0;
  /// Publishes one step status message; never throws.
  virtual void send_status_message(const StepId& step_id, const std::string& status,
                                   const std::optional<std::string>& sspath, const std::string& username) = 0;
  /// Builds and posts the step-level log record; `seconds` is the step's start
  /// time (epoch seconds). Throws when the record cannot be built or the post fails.
  virtual void post_detail(const StepContext& ctx, const std::string& log, const StepId& step_id,
                           const std::optional<std::string>& sspath, const std::string& status, double seconds,
                           const std::optional<std::string>& page_name) = 0;
};

/// The process's services on the reporting layer (created on first use).
std::shared_ptr<StepServices> default_step_services();

}  // namespace korvane::browser
