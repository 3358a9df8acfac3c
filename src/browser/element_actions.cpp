/*
 * Carries out the actions a script performs on one page element and turns each outcome into a
 * report or a yes/no answer. The click, type and hover steps share one path: open a StepReport,
 * check the page, wait for the element, act, take a screenshot, then send the epilogue. Click and
 * type raise their failure again after reporting, while hover lets the script go on. The double
 * click, right click and check helpers create no report; they run through one template that logs
 * an exception and returns false.
 */
#include "browser/element_actions.hpp"

#include "browser/screenshots.hpp"
#include "browser/step_report.hpp"
#include "browser/value_store.hpp"
#include "common/clock.hpp"
#include "webdriver/actions.hpp"

#include <exception>
#include <stdexcept>

namespace korvane::browser::element_actions {
namespace {

using Part = StepReport::Part;

// How Python would name the type of a value shown in the debug line.
std::string type_name(const StepId& v) {
  if (v.is_string()) return "<class 'str'>";
  if (v.is_number_integer()) return "<class 'int'>";
  if (v.is_null()) return "<class 'NoneType'>";
  // Whatever is not a string, an integer or null ends up here, so a step id of 2.5 is shown as
  // float.
  return "<class 'float'>";
}
std::string type_name(const std::optional<std::string>& v) { return v ? "<class 'str'>" : "<class 'NoneType'>"; }

}  // namespace

void click(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts) {
  // The title, the find, the red border, what the click asks next (displayed,
  // enabled, where it lands) and the screenshot go to the page in one call on
  // the fast route; the click and the wait for the page in a second.
  StepReport report(ctx, step_id, StepReport::TitleWithNextCall{});
  // Holds the failure until the epilogue has run, so a failed step is reported before its
  // exception reaches the script.
  std::exception_ptr failure;
  try {
    report.check_page();
    // Stays false unless the find sets it; take_screenshot receives it to learn whether the
    // element already has its border.
    bool marked = false;
    const auto element = wait_for_element(ctx, where.by, where.value, where.action_params, 10,
                                          {webdriver::AfterFind::MarkRedToClick, {}}, &marked);
    // The screenshot before the click is the step's evidence (red border on the element).
    report.screenshot = take_screenshot(ctx, element, marked);
    // The wait for a clickable element has its own 10 seconds, on top of the 10 for finding it.
    // The click comes after the screenshot because it may change or leave the page, and the
    // element could then no longer be captured.
    element_clickable(ctx, element, 10).click();
    clock::pause(1);
    report.succeed(texts.step_name + " Başarılı bir şekilde tıklanmıştır.", texts.success_message);
  } catch (const std::exception&) {
    failure = std::current_exception();
    report.fail("ERROR", texts.step_name + " tıklanma sırasında hata meydana gelmektedir.\n" + texts.error_message);
    report.screenshot = take_screenshot_driver(ctx);
  }
  // With CDN reporting, the upload runs as an epilogue of its own, ahead of the debug line that
  // prints the reference. Otherwise the reference is simply the screenshot just taken, on success
  // and failure alike.
  if (report.reports_to_cdn()) {
    report.epilogue({Part::Upload}, {});
    ctx.logger->debug("DEBUG: stepId=" + report.step_id_text() + " (" + type_name(step_id) + "), status=" +
                      report.status + " (<class 'str'>), sspath=" + text_or_none(report.reference) + " (" +
                      type_name(report.reference) + ")");
  } else {
    report.reference = report.screenshot;
  }
  report.epilogue({Part::Status, Part::Detail}, {Part::Detail});
  if (failure) std::rethrow_exception(failure);
}

void type(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts,
          const std::optional<std::string>& text) {
  // The title, the find and the focus for the keys go to the page in one call on the fast route.
  StepReport report(ctx, step_id, StepReport::TitleWithNextCall{});
  ctx.logger->debug("DEBUG: gelen text içeriğin kontrolü (get_element_text sonrası -): " + text_or_none(text));
  // The value that is really typed. Plain text stays as given; "$user" is replaced by what the
  // store holds under "$user", with the dollar sign being part of the key. An absent text stays
  // absent and fails further down, whereas an empty one is typed as it is.
  std::optional<std::string> resolved = text;
  std::exception_ptr failure;
  try {
    report.check_page();
    if (!text || text->empty()) {
      ctx.logger->warning("text değeri tanımsız veya uygun bir key sağlanmadı.");
    } else if (text->front() == '$') {
      if (auto stored = ValueStore::instance().read(*text)) {
        resolved = *stored;
        ctx.logger->info("text shared_data'dan alındı: " + *text + " -> " + *stored);
      } else {
        // An unknown key does not fail the step: it logs a warning and goes on with an empty
        // string.
        ctx.logger->warning("shared_data'da " + *text + " için değer bulunamadı, text boş olarak kalıyor.");
        resolved = "";
      }
    }
    bool focused = false;
    // Without a text, a default AfterFind is passed, as there is nothing to focus the element for.
    const auto element =
        wait_for_element(ctx, where.by, where.value, where.action_params, 10,
                         resolved ? webdriver::AfterFind{webdriver::AfterFind::FocusForTyping, *resolved}
                                  : webdriver::AfterFind{},
                         &focused);
    // Thrown only after the find, so when the element is missing too, the find's error is the one
    // that leaves the step. Being inside the try, it is reported like other failures.
    if (!resolved) throw std::invalid_argument("no text to type (None)");
    element.send_keys(*resolved);
    clock::pause(1);
    report.screenshot = take_screenshot(ctx, element);
    report.resolve_reference({"1", "10"});
    ctx.logger->info("pageName = " + text_or_none(report.settled_page_name()));
    report.succeed(*resolved + " değeri başarılı bir şekilde girilmiştir.", texts.success_message);
  } catch (const std::exception&) {
    failure = std::current_exception();
    report.status = "ERROR";
    report.screenshot = take_screenshot_driver(ctx);
    report.resolve_reference_after_failure({"1", "10"});
    // Shows the resolved value rather than the script's text. If check_page() fails first, the
    // lookup has not happened yet and the message still shows the key, such as "$user".
    report.fail("ERROR", text_or_none(resolved) + " değerini girerken hata meydana gelmiştir.\n" + texts.error_message);
  }
  report.epilogue({Part::Status, Part::Detail}, {Part::Detail});
  if (failure) std::rethrow_exception(failure);
}

// Unlike click and type, a failed hover is reported but not raised again; only the last call, made
// after the epilogue, can still raise for the page itself.
void hover(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts) {
  StepReport report(ctx, step_id, StepReport::TitleWithNextCall{});
  const StepReport::Target target{"1", report.step_id_text()};
  ctx.logger->info("Adım " + report.step_id_text() + ": Element üzerine gelinıyor (hover): " + text_or_none(where.by) +
                   "='" + text_or_none(where.value) + "' (" + texts.step_name + ")");
  try {
    report.check_page();
    const auto element = wait_for_element(ctx, where.by, where.value, where.action_params, 10);
    webdriver::ActionChains(*ctx.driver).move_to_element(element).perform();
    // Taken after the pointer has moved, so that whatever the hover opens or restyles can be seen
    // in it.
    report.screenshot = take_screenshot(ctx, element);
    if (report.screenshot) {
      // A failed upload must not turn a successful hover into an error. The inner catch drops the
      // reference and logs, and the step still goes on to succeed().
      try {
        report.resolve_reference(target);
      } catch (const std::exception& upload_err) {
        report.reference.reset();
        ctx.logger->error(std::string("Hover sonrası SS yüklenemedi: ") + upload_err.what());
      }
    }
    report.succeed("'" + texts.step_name + "' elementi üzerine başarıyla gelindi.", texts.success_message);
  } catch (const std::exception& e) {
    report.fail("ERROR",
                "'" + texts.step_name + "' elementi üzerine gelinirken hata oluştu. " + texts.error_message +
                    "\nDetay: " + e.what(),
                true);
    // An exception escaping from this handler would skip the epilogue, so trouble with the error
    // screenshot is only logged and the failure recorded above stands.
    try {
      report.screenshot = take_screenshot_driver(ctx);
      if (report.screenshot) report.resolve_reference(target);
    } catch (const std::exception& ss_err) {
      report.reference.reset();
      ctx.logger->error(std::string("Hover hata SS alınırken/yüklenirken hata: ") + ss_err.what());
    }
  }
  report.epilogue({Part::Detail, Part::Status}, {Part::Detail, Part::Status});
  report.raise_if_page_unreadable();
}

namespace {

// Locates by the primary locator alone and leaves an element screenshot on
// disk (not reported); the utilities only answer whether they succeeded.
template <class Act>
bool utility(const StepContext& ctx, const std::optional<std::string>& by, const std::optional<std::string>& value,
             Act act, const std::string& error_line) {
  // Nothing derived from std::exception leaves this function: a find that times out, a screenshot
  // that throws and a failing act all end as one log line and false.
  try {
    const auto element = wait_for_element(ctx, by, value, {}, 10);
    // Taken before act runs, so the picture shows the element as it was before the gesture or
    // click.
    take_screenshot(ctx, element);
    act(element);
    return true;
  } catch (const std::exception& e) {
    ctx.logger->error(error_line + e.what());
    return false;
  }
}

}  // namespace

namespace {

// Double and right click differ only in the pointer gesture and its words.
bool pointer_utility(const StepContext& ctx, const std::optional<std::string>& by,
                     const std::optional<std::string>& value, const std::string& verb, const std::string& error_verb,
                     webdriver::ActionChains& (webdriver::ActionChains::*gesture)(const webdriver::WebElement&)) {
  const std::string where = text_or_none(by) + " = " + text_or_none(value);
  // The lambda captures by reference, which holds because utility() calls it before returning. The
  // gesture is a member function pointer that returns a chain, so perform() can be called directly
  // on its result; a new chain per call starts with no earlier gestures queued.
  return utility(
      ctx, by, value,
      [&](const webdriver::WebElement& element) {
        ctx.logger->info(verb + " element: " + where);
        webdriver::ActionChains chain(*ctx.driver);
        (chain.*gesture)(element).perform();
      },
      "Error on " + error_verb + " element: " + where + " ,  ");
}

}  // namespace

bool double_click(const StepContext& ctx, const std::optional<std::string>& by, const std::optional<std::string>& value) {
  return pointer_utility(ctx, by, value, "Double Clicking", "double click", &webdriver::ActionChains::double_click);
}

bool right_click(const StepContext& ctx, const std::optional<std::string>& by, const std::optional<std::string>& value) {
  return pointer_utility(ctx, by, value, "Right Clicking", "right click", &webdriver::ActionChains::context_click);
}

bool check(const StepContext& ctx, const std::optional<std::string>& by, const std::optional<std::string>& value) {
  return utility(
      ctx, by, value,
      [&](const webdriver::WebElement& element) {
        // A click toggles a checkbox, so clicking one that is already ticked would clear it. In
        // that case nothing is clicked, and the call still logs the line and returns true.
        if (!element.is_selected()) element.click();
        ctx.logger->info("Checked element: " + text_or_none(by) + "=" + text_or_none(value));
      },
      "Error checking element: " + text_or_none(by) + "=" + text_or_none(value) + ", ");
}

}  // namespace korvane::browser::element_actions
