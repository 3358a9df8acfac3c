/*
 * Passes a step report's three outside calls on to the reporting layer: screenshots to the CDN
 * uploader, status messages to the broker sender, and detail records to the step-level log call.
 * One object owns the sender and the uploader, and callers reach it through
 * default_step_services(). Nothing is caught here, so an upload or post that throws does so in the
 * caller.
 */
#include "browser/step_services.hpp"

#include "browser/step_context.hpp"
#include "reporting/rabbitmq_sender.hpp"
#include "reporting/step_log_context.hpp"
#include "reporting/cdn_service.hpp"


namespace korvane::browser {
namespace {

// The class-level sender and uploader of the step runtime: created once, used
// by every run at the same time (neither holds changing state).
class ReportingServices : public StepServices {
 public:
  std::string upload_screenshot(const std::string& company, const std::string& project,
                                const std::string& path) override {
    return uploader_.upload_screenshot(company, project, path);
  }

  void send_status_message(const StepId& step_id, const std::string& status, const std::optional<std::string>& sspath,
                           const std::string& username) override {
    sender_.send_message_to_rabbitmq(step_id, status, sspath, username);
  }

  void post_detail(const StepContext& ctx, const std::string& log, const StepId& step_id,
                   const std::optional<std::string>& sspath, const std::string& status, double seconds,
                   const std::optional<std::string>& page_name) override {
    using Json = nlohmann::ordered_json;
    // A missing screenshot or page name goes out as JSON null, which keeps it distinct from an
    // empty string.
    reporting::createAndSendTestLogDetail(ctx.log_context(), log, step_id, sspath ? Json(*sspath) : Json(nullptr),
                                          status, seconds, page_name ? Json(*page_name) : Json(nullptr),
                                          ctx.suiteRuntimeId);
  }

 private:
  reporting::RabbitMQSender sender_;
  reporting::CdnService uploader_;
};

}  // namespace

std::shared_ptr<StepServices> default_step_services() {
  // Initialisation of a local static is thread-safe: simultaneous first calls wait for one
  // construction.
  static const std::shared_ptr<StepServices> services = std::make_shared<ReportingServices>();
  return services;
}

}  // namespace korvane::browser
