#include "browser/step_report.hpp"

#include <chrono>

#include "webdriver/session.hpp"

namespace korvane::browser {
namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

StepReport::StepReport(const StepContext& ctx, StepId step_id, std::nullopt_t)
    : start(now_seconds()), ctx_(ctx), step_id_(std::move(step_id)) {}

StepReport::StepReport(const StepContext& ctx, StepId step_id) : StepReport(ctx, std::move(step_id), std::nullopt) {
  page_name = ctx_.page_title();
}

StepReport::StepReport(const StepContext& ctx, StepId step_id, TitleWithNextCall)
    : StepReport(ctx, std::move(step_id), std::nullopt) {
  pending_title_ = ctx_.driver->title_with_next_call();
}

const std::optional<std::string>& StepReport::settled_page_name() {
  if (pending_title_) {
    auto read = std::move(pending_title_);
    pending_title_ = nullptr;
    page_name = read();
  }
  return page_name;
}

std::string StepReport::step_id_text() const {
  if (step_id_.is_string()) return step_id_.get<std::string>();
  if (step_id_.is_null()) return "None";
  return step_id_.dump();
}

void StepReport::resolve_reference(const Target& target) {
  if (reports_to_cdn()) {
    reference = ctx_.services->upload_screenshot(target.company, target.project, screenshot.value_or(""));
  } else {
    reference = screenshot;
  }
}

void StepReport::resolve_reference_after_failure(const Target& target) {
  try {
    resolve_reference(target);
  } catch (const std::exception& e) {
    reference.reset();
    ctx_.logger->error(std::string("Screenshot upload failed: ") + e.what());
  }
}

void StepReport::succeed(const std::string& text, const std::string& success_message) {
  message = text + "\n" + success_message;
  ctx_.logger->info(message);
}

void StepReport::fail(std::string failure_status, std::string failure_message, bool with_trace) {
  status = std::move(failure_status);
  message = std::move(failure_message);
  ctx_.logger->error(message, {.exc_info = with_trace});
}

void StepReport::run_part(Part part, const Target& target) {
  switch (part) {
    case Part::Upload:
      reference = ctx_.services->upload_screenshot(target.company, target.project, screenshot.value_or(""));
      break;
    case Part::Status:
      ctx_.services->send_status_message(step_id_, status, reference, ctx_.username);
      break;
    case Part::Detail:
      ctx_.services->post_detail(ctx_, message, step_id_, reference, status, start, settled_page_name());
      break;
  }
}

void StepReport::epilogue(std::initializer_list<Part> with_cdn, std::initializer_list<Part> otherwise,
                          const Target& target) {
  for (Part p : reports_to_cdn() ? with_cdn : otherwise) run_part(p, target);
}

}  // namespace korvane::browser
