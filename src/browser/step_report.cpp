#include "browser/step_report.hpp"

#include <chrono>

#include "webdriver/web_driver.hpp"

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
  try {
    page_name = ctx_.page_title();
  } catch (const std::exception&) {
    // Thrown from the step's own error handling instead, so that a closed
    // browser still leaves the step's failure record.
    title_failure_ = std::current_exception();
  }
}

StepReport::StepReport(const StepContext& ctx, StepId step_id, TitleWithNextCall)
    : StepReport(ctx, std::move(step_id), std::nullopt) {
  try {
    pending_title_ = ctx_.driver->title_with_next_call();
  } catch (const std::exception&) {
    title_failure_ = std::current_exception();  // as in the first form
  }
}

const std::optional<std::string>& StepReport::settled_page_name() {
  if (pending_title_) {
    auto read = std::move(pending_title_);
    pending_title_ = nullptr;
    try {
      page_name = read();
    } catch (const std::exception&) {
      // The session went during the step: its record goes without the
      // page's name rather than not at all.
      page_name.reset();
    }
  }
  return page_name;
}

void StepReport::check_page() const {
  if (title_failure_) std::rethrow_exception(title_failure_);
}

void StepReport::raise_if_page_unreadable() const { check_page(); }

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
      // No screenshot could be taken (the session is gone): the record goes
      // without one instead of the upload's "file not found" taking its place.
      if (!screenshot) {
        reference.reset();
        break;
      }
      reference = ctx_.services->upload_screenshot(target.company, target.project, *screenshot);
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
