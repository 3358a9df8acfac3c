#include "browser/code_steps.hpp"

#include "browser/locator.hpp"
#include "browser/screenshots.hpp"
#include "browser/step_report.hpp"
#include "common/clock.hpp"
#include "common/python_json.hpp"

namespace korvane::browser::code_steps {
namespace {

using Part = StepReport::Part;

void answer_alert(const StepContext& ctx, const StepId& step_id, bool accept) {
  // Every other action reads the page title first. With a dialog open that
  // read fails and the driver dismisses the dialog, so an alert step could
  // never answer the dialog it exists for: here the title is read once the
  // dialog has been answered (or has not come).
  StepReport report(ctx, step_id, std::nullopt);
  std::exception_ptr failure;
  try {
    const auto alert = wait_for_alert(*ctx.driver, 10);
    const std::string alert_text = alert.text();
    if (accept) {
      alert.accept();
      report.message = "Alert accepted: " + alert_text;
    } else {
      alert.dismiss();
      report.message = "Alert dismissed: " + alert_text;
    }
  } catch (const std::exception& e) {
    failure = std::current_exception();
    report.status = "ERROR";
    report.message = std::string("Alert not found: ") + e.what();
  }
  // The title read fails too when answering the dialog opened another one;
  // the step is still reported, and a failure of the answer itself stays
  // the one that leaves the step.
  try {
    report.page_name = ctx.page_title();
  } catch (const std::exception& e) {
    if (!failure) {
      failure = std::current_exception();
      report.status = "ERROR";
      report.message = std::string("Alert not found: ") + e.what();
    }
  }
  report.screenshot = take_screenshot_driver(ctx);
  // Alert screenshots are never uploaded, whatever the execution type.
  report.reference = report.screenshot;
  report.epilogue({Part::Detail}, {Part::Detail});
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void javascript(const StepContext& ctx, const StepId& step_id, const StepTexts& texts,
                const std::optional<std::string>& script) {
  StepReport report(ctx, step_id);
  const StepReport::Target target{"1", report.step_id_text()};
  ctx.logger->info("Adım " + report.step_id_text() + " (" + texts.step_name +
                   "): JavaScript çalıştırılıyor: " + text_or_none(script));
  try {
    report.check_page();
    if (!script) throw std::invalid_argument("no script to run (None)");
    clock::pause(10);
    const auto result = ctx.driver->execute_script(*script);
    clock::pause(10);
    const std::string message = "JavaScript başarıyla çalıştırıldı (" + texts.step_name +
                                "). Sonuç: " + python_json::str(result.json()) + "\n" + texts.success_message;
    report.screenshot = take_screenshot_driver(ctx);
    report.resolve_reference(target);
    report.message = message;
    ctx.logger->info(message);
  } catch (const std::exception& e) {
    report.status = "ERROR";
    report.message = "JavaScript çalıştırılırken hata oluştu (" + texts.step_name + "). " + texts.error_message +
                     "\nDetay: " + e.what();
    report.screenshot = take_screenshot_driver(ctx);
    report.reference.reset();
    if (report.screenshot) {
      try {
        report.resolve_reference(target);
      } catch (const std::exception& upload_err) {
        ctx.logger->error(std::string("JS hata SS yüklenemedi: ") + upload_err.what());
      }
    }
    ctx.logger->error(report.message, {.exc_info = true});
  }
  report.epilogue({Part::Detail, Part::Status}, {Part::Detail});
  report.raise_if_page_unreadable();
}

void run_code(const StepContext& ctx, const StepId& step_id, CodeKind kind, const std::string& action_name,
              const std::string& success_message, const std::string& error_message,
              const std::optional<std::string>& text, const CodeRunner& runner) {
  StepReport report(ctx, step_id);
  std::exception_ptr failure;
  try {
    report.check_page();
    CodeState state{report.start, report.status, report.message, std::nullopt, std::nullopt, report.page_name,
                    action_name};
    if (text && !text->empty()) {
      runner(*text, state);
    } else {
      ctx.logger->info("Executing command: " + action_name);
      runner(action_name, state);
    }
    report.screenshot = take_screenshot_driver(ctx);
    // Both kinds say "Commands", and name the action rather than the code.
    report.message = "Commands başarıyla çalıştırıldı: " + action_name + "\n" + success_message;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    report.fail("ERROR", "Commands çalıştırılırken hata oluştu: " + action_name + " -> " + e.what() + "\n" +
                             error_message);
    report.screenshot = take_screenshot_driver(ctx);
  }
  if (!report.reports_to_cdn()) report.reference = report.screenshot;
  if (kind == CodeKind::Python) {
    report.epilogue({Part::Upload, Part::Status, Part::Detail}, {Part::Detail});
  } else {
    report.epilogue({Part::Upload, Part::Detail}, {Part::Detail});
  }
  if (failure) std::rethrow_exception(failure);
}

void accept_alert(const StepContext& ctx, const StepId& step_id) { answer_alert(ctx, step_id, true); }
void dismiss_alert(const StepContext& ctx, const StepId& step_id) { answer_alert(ctx, step_id, false); }

}  // namespace korvane::browser::code_steps
