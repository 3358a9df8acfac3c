#include "browser/dropdown.hpp"

#include "browser/locator.hpp"
#include "browser/screenshots.hpp"
#include "browser/step_report.hpp"
#include "common/clock.hpp"
#include "common/python_json.hpp"
#include "webdriver/by.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/select.hpp"
#include "webdriver/wait.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <typeinfo>

namespace korvane::browser::dropdown {
namespace {

using Part = StepReport::Part;
namespace wd = webdriver;

const char* const kResultsList =
    "//span[contains(@class,'select2-results')]/ul[contains(@class,'select2-results__options')]"
    "/li[contains(@class, 'select2-results__option')";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The locator pair as the messages show it: Python's repr of the tuple.
std::string locator_pair(const Locator& where) {
  const auto item = [](const std::optional<std::string>& v) { return v ? python_json::repr_str(*v) : "None"; };
  return "(" + item(where.by) + ", " + item(where.value) + ")";
}

// The failures the step expects and reports as "FAILED": the element, the
// trigger or the option was not found, not clickable in time, or another
// element took the click; and the step's own runtime and value errors.
// Every other driver error and every other failure is unexpected.
bool expected_failure(const std::exception& e) {
  if (dynamic_cast<const wd::NoSuchElementException*>(&e) || dynamic_cast<const wd::TimeoutException*>(&e) ||
      dynamic_cast<const wd::ElementClickInterceptedException*>(&e))
    return true;
  return typeid(e) == typeid(std::runtime_error) || typeid(e) == typeid(std::invalid_argument);
}

// A failure that must be reported as unexpected whatever its type (a failed
// upload of the success screenshot).
class Unexpected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Waits up to `timeout` seconds for the element at `xpath` to be clickable.
wd::WebElement clickable(const StepContext& ctx, const std::string& xpath, double timeout) {
  return scaled_wait(*ctx.driver, timeout).until(wd::ec::element_to_be_clickable(wd::By::xpath(xpath)));
}

// Waits up to 7 seconds for the option at `xpath`; nothing when it does not come.
std::optional<wd::WebElement> try_option(const StepContext& ctx, const std::string& xpath, const std::string& text,
                                         const std::string& waiting, const std::string& found_by) {
  ctx.logger->info("Seçenek bekleniyor (" + waiting + "): " + xpath);
  try {
    auto option = clickable(ctx, xpath, 7);
    ctx.logger->info("Seçenek '" + text + "' " + found_by + " ile bulundu ve tıklanabilir.");
    return option;
  } catch (const wd::TimeoutException&) {
    return std::nullopt;
  }
}

// Finds the option of the open list in three tries: exact text, contained
// text, then the widget's search box (lists that load their options on demand).
wd::WebElement find_option(const StepContext& ctx, const std::string& text) {
  auto& log = *ctx.logger;
  const std::string exact = option_exact_xpath(text);
  if (auto option = try_option(ctx, exact, text, "Tam Eşleşme", "tam eşleşme")) return *option;
  log.warning("'" + text + "' tam eşleşme ile bulunamadı, 'contains' ile deneniyor...");
  if (auto option = try_option(ctx, option_contains_xpath(text), text, "Contains", "contains")) return *option;
  log.warning("Seçenek bulunamadı, Select2 arama kutusu deneniyor...");
  try {
    auto box = scaled_wait(*ctx.driver, 3).until(wd::ec::visibility_of_element_located(wd::By::xpath(search_box_xpath())));
    box.clear();
    box.send_keys(text);
    log.info("Arama kutusuna '" + text + "' yazıldı.");
    clock::pause(1);
    auto option = clickable(ctx, exact, 5);
    log.info("Seçenek '" + text + "' arama sonrası bulundu ve tıklanabilir.");
    return option;
  } catch (const wd::TimeoutException&) {
    log.error("Select2 arama kutusu bulunamadı veya arama sonrası seçenek bulunamadı.");
    throw wd::TimeoutException("'" + text + "' seçeneği Select2'de arama sonrası bulunamadı/tıklanamadı.");
  }
}

}  // namespace

std::string trigger_xpath() {
  return "following-sibling::span[contains(@class, 'select2-container')]/span[contains(@class, 'selection')]";
}
std::string option_exact_xpath(const std::string& text) {
  return std::string(kResultsList) + " and normalize-space(.)=" + wd::xpath_literal(text, '"') + "]";
}
std::string option_contains_xpath(const std::string& text) {
  return std::string(kResultsList) + "][contains(., " + wd::xpath_literal(text, '"') + ")]";
}
std::string search_box_xpath() {
  return "//span[@class='select2-search select2-search--dropdown']/input[@class='select2-search__field']";
}

void select_option_by_text(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts,
                           const std::optional<std::string>& text) {
  StepReport report(ctx, step_id, StepReport::TitleWithNextCall{});
  auto& log = *ctx.logger;
  const StepReport::Target target{"1", report.step_id_text()};
  const std::string shown = text_or_none(text);
  const std::string element_locator = locator_pair(where);
  log.info("Adım " + report.step_id_text() + " (" + texts.step_name + "): '" + shown +
           "' seçeneği seçiliyor (Locator: " + element_locator + ")");
  // Both kinds report their screenshot the same way.
  const auto resolve = [&] {
    if (report.reports_to_cdn() && report.screenshot) {
      report.reference = ctx.services->upload_screenshot(target.company, target.project, *report.screenshot);
    } else {
      report.reference = report.screenshot;
    }
  };
  try {
    report.check_page();
    // Without a text there is nothing to look for; searching for "None" would only cost the waits.
    if (!text) throw std::invalid_argument("no option text given (None)");
    bool standard = false;
    std::optional<wd::WebElement> trigger;
    try {
      const auto element = wait_for_element(ctx, where.by, where.value, where.action_params, 5);
      const std::string tag = lower(element.tag_name());
      const std::string cls = element.attribute("class").value_or("");
      if (tag == "select" && cls.find("select2-hidden-accessible") != std::string::npos) {
        try {
          trigger = element.find_element(wd::By::xpath(trigger_xpath()));
          log.info("Select2 trigger elementi gizli select üzerinden bulundu.");
        } catch (const wd::NoSuchElementException&) {
          log.warning("Gizli select'in yanında Select2 trigger span'ı bulunamadı. Doğrudan locator'a tıklamayı deneyecek.");
          trigger = element;
        }
      } else if (tag == "span" && cls.find("select2-selection") != std::string::npos) {
        trigger = element;
        log.info("Select2 trigger elementi doğrudan locator ile bulundu.");
      } else if (tag == "select") {
        log.info("Standart <select> elementi algılandı.");
        wd::Select(element).select_by_visible_text(*text);
        report.message = "'" + *text + "' seçeneği standart dropdown'dan başarıyla seçildi.\n" + texts.success_message;
        report.screenshot = take_screenshot(ctx, element);
        standard = true;
      } else {
        log.warning("Gelen element ne gizli select ne de Select2 span'ı. Trigger olarak kullanmayı deniyor.");
        trigger = element;
      }
      if (!standard) {
        log.info("Select2 dropdown açılıyor...");
        auto opener = element_clickable(ctx, *trigger, 5);
        try {
          opener.click();
        } catch (const wd::ElementNotInteractableException&) {
          // The trigger span is an inline box around the block that is the
          // widget's face; engines that take an inline's first line box as
          // its click point (WebKit) find no point on it. The face itself
          // is what a user clicks.
          auto faces = opener.find_elements(wd::By::xpath("./span[contains(@class, 'select2-selection')]"));
          if (faces.empty()) throw;
          faces.front().click();
        }
        clock::pause(0.5);
      }
    } catch (const wd::WebDriverException& e) {
      const bool not_there = dynamic_cast<const wd::NoSuchElementException*>(&e) ||
                             dynamic_cast<const wd::TimeoutException*>(&e) ||
                             dynamic_cast<const wd::StaleElementReferenceException*>(&e);
      if (!not_there) throw;
      throw std::runtime_error("Select2 dropdown açma elementi bulunamadı veya tıklanamadı (" + element_locator +
                               "): " + e.what());
    }
    if (!standard) {
      find_option(ctx, *text).click();
      report.message = "'" + *text + "' seçeneği Select2 dropdown'dan başarıyla seçildi.\n" + texts.success_message;
      // The list has closed by now, so the page shows the chosen value.
      report.screenshot = take_screenshot_driver(ctx);
    }
    log.info(report.message);
    try {
      resolve();
    } catch (const std::exception& e) {
      throw Unexpected(e.what());
    }
  } catch (const std::exception& e) {
    report.reference.reset();
    const bool failed = !dynamic_cast<const Unexpected*>(&e) && expected_failure(e);
    if (failed) {
      report.fail("FAILED", "'" + shown + "' seçeneği seçilemedi (" + texts.step_name + "). " + texts.error_message +
                                "\nDetay: " + e.what());
    } else {
      report.fail("ERROR",
                  "'" + shown + "' seçeneği seçilirken beklenmedik hata (" + texts.step_name + "). " +
                      texts.error_message + "\nDetay: " + e.what(),
                  true);
    }
    try {
      report.screenshot = take_screenshot_driver(ctx);
      resolve();
    } catch (const std::exception& ss_error) {
      report.reference.reset();
      log.error(std::string(failed ? "Select FAILED SS hatası: " : "Select ERROR SS hatası: ") + ss_error.what());
    }
  }
  log.info("Adım " + report.step_id_text() + " (" + texts.step_name + "): Seçim işlemi '" + report.status +
           "' durumuyla tamamlandı.");
  report.epilogue({Part::Detail, Part::Status}, {Part::Detail, Part::Status});
  report.raise_if_page_unreadable();
}

}  // namespace korvane::browser::dropdown
