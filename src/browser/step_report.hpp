#pragma once
// The step outcome report: the one epilogue every reporting step action ends
// with. It owns the start time, the status, the message, the screenshot and
// its reference (CDN address or local path), and sends the status message and
// the step-level detail record in the order the action's variant asks for.
// Step families never write their own epilogue.

#include "browser/step_context.hpp"
#include "browser/step_services.hpp"

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace korvane::browser {

class StepReport {
 public:
  enum class Part { Upload, Status, Detail };

  /// Upload identifiers of a screenshot.
  struct Target {
    std::string company;
    std::string project;
  };

  /// Starts the report: start time, status "SUCCESS", empty message and
  /// screenshot, page name from the current title. A title that cannot be
  /// read (the session is gone: the browser was closed under the run; a
  /// dialog is open) leaves the page name empty, and check_page() then
  /// throws its error inside the step, so the step reports it as its own
  /// failure before it raises.
  StepReport(const StepContext& ctx, StepId step_id);
  /// Starts without reading the title (the page-open report names the page
  /// only once it has loaded).
  StepReport(const StepContext& ctx, StepId step_id, std::nullopt_t no_title);
  /// Starts as the first form does, but the title goes out with the step's
  /// next call to the page (its value as read just before that call), for
  /// steps whose next call is their own find. page_name() gives it.
  struct TitleWithNextCall {};
  StepReport(const StepContext& ctx, StepId step_id, TitleWithNextCall);

  /// Throws what reading the title threw, if anything: the first thing a
  /// step does inside its error handling.
  void check_page() const;
  /// After the step's report: raises that error again, also from the steps
  /// that otherwise report a failure without raising, since nothing can run
  /// on such a session.
  void raise_if_page_unreadable() const;

  const StepContext& ctx() const { return ctx_; }
  const StepId& step_id() const { return step_id_; }
  /// The step id as it appears in texts ("None" for null).
  std::string step_id_text() const;
  bool reports_to_cdn() const { return ctx_.reports_to_cdn(); }

  double start = 0;  // epoch seconds
  std::string status = "SUCCESS";
  std::string message;
  std::optional<std::string> screenshot;  // local file path
  std::optional<std::string> reference;   // CDN address or local path
  std::optional<std::string> page_name;
  /// The page name once a title read with the next call is in.
  const std::optional<std::string>& settled_page_name();

  /// Sets the reference from the screenshot: its CDN address when the run
  /// reports to the CDN, the local path otherwise. Upload failures throw.
  void resolve_reference(const Target& target);
  /// The same on a step that already failed: an upload failure there must not
  /// hide why the step failed, so it is logged and the reference stays empty.
  void resolve_reference_after_failure(const Target& target);
  /// Success message: "{text}\n{successMessage}", logged at info.
  void succeed(const std::string& text, const std::string& success_message);
  /// Failure status and message, logged at error (with the current trace
  /// when `with_trace`).
  void fail(std::string failure_status, std::string failure_message, bool with_trace = false);

  /// The epilogue: `with_cdn` when the run's execution type reports to the
  /// CDN, `otherwise` else. An Upload part uploads the screenshot to `target`.
  /// The first failing part ends the epilogue and its error leaves here.
  void epilogue(std::initializer_list<Part> with_cdn, std::initializer_list<Part> otherwise,
                const Target& target = {"1", "10"});

 private:
  void run_part(Part part, const Target& target);

  const StepContext& ctx_;
  StepId step_id_;
  std::function<std::string()> pending_title_;
  std::exception_ptr title_failure_;
};

}  // namespace korvane::browser
