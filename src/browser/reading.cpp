/*
 * Runs the steps that read, store and compare values from the page. The step functions do their
 * work inside a try block and turn an exception into a failed report first; whether it is raised
 * again is decided at the end, after the report's epilogue. Both assertion entry points share
 * run_assertion, which resolves `$` names, turns away missing values and leaves the comparison to
 * assertion_holds. get_element_text writes the value store before the backend, while
 * resolve_variable asks the backend first and falls back to the store.
 */
#include "browser/reading.hpp"

#include "browser/agent_mode.hpp"
#include "browser/locator.hpp"
#include "browser/screenshots.hpp"
#include "browser/step_report.hpp"
#include "browser/value_store.hpp"
#include "common/clock.hpp"
#include "common/python_json.hpp"
#include "model/reader.hpp"
#include "reporting/console.hpp"
#include "reporting/backend_logs.hpp"
#include "webdriver/by.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/wait.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <functional>

namespace korvane::browser::reading {
namespace {

using Part = StepReport::Part;
using python_json::str;

// Python's strip(): prices and labels carry no-break and thin spaces.
std::string strip(std::string_view s) { return std::string(python_json::py_strip(s)); }

// The lambda takes unsigned char because std::toupper is undefined for negative values, which the
// bytes of non-ASCII UTF-8 text would be as plain char.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The element's text, or its current "value" when it shows none (an input),
// or nothing at all.
std::string text_of(const webdriver::WebElement& element) {
  std::string text = element.text();
  if (!text.empty()) return text;
  // A string property is returned even when empty; a number becomes its JSON text, so 5 gives "5".
  // The attribute is the fallback for any other kind of property, and a missing attribute ends as
  // an empty text.
  const Json property = element.property("value");
  if (property.is_string()) return property.get<std::string>();
  if (property.is_number()) return property.dump();
  return element.attribute("value").value_or("");
}

std::optional<std::int64_t> whole_number(const std::string& text) {
  std::int64_t n = 0;
  const std::string t = strip(text);
  // std::from_chars does not accept a leading plus sign, so it is stepped over: " +42 " gives 42.
  const char* begin = t.data() + (!t.empty() && t.front() == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), n);
  // The whole stripped text has to be used up. "4.2" stops at the point and gives nothing, as do
  // an empty text and a number too large for 64 bits.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// Python's float(): numbers as they are, booleans as 1.0/0.0, texts parsed
// after stripping blanks; the error text is Python's own.
double to_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  // Null, arrays and objects end here. The exception type matters: run_assertion has a handler of
  // its own for std::invalid_argument, which reports values unfit for a numeric comparison.
  if (!v.is_string()) throw std::invalid_argument("float() argument must be a string or a real number");
  const std::string original = v.get<std::string>();
  const std::string t = strip(original);
  const char* begin = t.data() + (!t.empty() && t.front() == '+' ? 1 : 0);
  double d = 0;
  // Parsing stops at the first character that does not belong to the number, and the check below
  // demands the end of the text: "12.50" gives 12.5, while "12,50" and "12 TL" throw.
  const auto [end, ec] = std::from_chars(begin, t.data() + t.size(), d);
  // from_chars also takes "nan(...)", which Python does not.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || t.find('(') != std::string::npos)
    throw std::invalid_argument("could not convert string to float: " + python_json::repr_str(original));
  return d;
}

// Python's truth test for JSON values: null, false, 0, "" and empty arrays or objects are falsy.
// The text "0" is not, because a text counts by its length.
bool is_falsy(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// The value of the first entry with exactly this key (null when none).
Json param_value(const Json& params, const std::string& key) {
  if (!params.is_array()) return nullptr;
  for (const auto& entry : params) {
    if (!entry.is_object()) continue;
    const auto k = entry.find("key");
    if (k != entry.end() && k->is_string() && k->get<std::string>() == key) {
      // A matching entry without a "value" gives null and ends the search, so a later duplicate of
      // the key is not looked at.
      const auto v = entry.find("value");
      return v == entry.end() ? Json() : *v;
    }
  }
  return nullptr;
}

std::string step_label(const StepReport& report, const StepTexts& texts) {
  return "Adım " + report.step_id_text() + " (" + texts.step_name + ")";
}

// Everything an assertion does once its parameters are known; `params` is
// called inside the step's handler, so a failure there is reported like any
// other unexpected error.
void run_assertion(const StepContext& ctx, const StepId& step_id, const std::optional<std::string>& project_id,
                   const StepTexts& texts, const std::function<Json()>& params) {
  StepReport report(ctx, step_id);
  const std::string& name = texts.step_name;
  const std::string& error_message = texts.error_message;
  // Holds the exception until the epilogue has run; throwing from the handler directly would skip
  // it.
  std::exception_ptr failure;
  const auto report_error = [&](const std::string& message) { report.fail("ERROR", message); };
  try {
    report.check_page();
    const Json resolved_params = params();
    ctx.logger->info(step_label(report, texts) + ": Assertion işlemi başlıyor. Parametreler: " +
                     python_json::repr(resolved_params));
    // The type is taken as written, while the two operands below may be `$` names that still have
    // to be looked up.
    const Json type = param_value(resolved_params, "AssertionType");
    const Json actual = resolve_variable(ctx, project_id, param_value(resolved_params, "actual"));
    const Json expected = resolve_variable(ctx, project_id, param_value(resolved_params, "expected"));
    const std::string type_text = str(type);
    const std::string upper_type = upper(type_text);
    // These lists say which operand may be null for a type. IS_NOT_EMPTY is missing from the
    // second one, so a null `actual` is reported as a missing value there, whereas IS_EMPTY goes
    // on and holds for it.
    static const std::array<std::string, 4> kNoExpected = {"IS_EMPTY", "IS_NOT_EMPTY", "IS_NULL", "IS_NOT_NULL"};
    static const std::array<std::string, 3> kNoActual = {"IS_NULL", "IS_EMPTY", "IS_NOT_NULL"};
    const auto among = [&](const auto& list) { return std::find(list.begin(), list.end(), upper_type) != list.end(); };

    // The three parameter checks report an error without throwing, so `failure` stays empty and
    // the script continues. An `actual` of "$total" that is found nowhere arrives as null and ends
    // in the third check for a type such as EQUALS.
    if (is_falsy(type)) {
      report_error("Assertion Hatası (" + name + "): 'assertionType' parametresi listede bulunamadı veya değeri boş. " +
                   error_message);
    } else if (!among(kNoExpected) && expected.is_null()) {
      report_error("Assertion Hatası (" + name + "): '" + type_text +
                   "' tipi için 'expected' parametresi listede bulunamadı veya değeri None. " + error_message);
    } else if (!among(kNoActual) && actual.is_null()) {
      report_error("Assertion Hatası (" + name + "): '" + type_text +
                   "' tipi için karşılaştırılacak 'actual' değeri bulunamadı veya None. " + error_message);
    } else {
      // Built outside the inner try block so that its handlers can quote both values.
      const std::string actual_text = str(actual), expected_text = str(expected);
      try {
        ctx.logger->info("Assertion Tipi: " + type_text + ", Actual: '" + actual_text + "', Expected: '" +
                         expected_text + "'");
        // Three outcomes: no value for an unknown type, which is reported but not raised, true for
        // a success, and false for a failed comparison, which is both reported and raised.
        const std::optional<bool> holds = assertion_holds(upper_type, actual, expected);
        if (!holds) {
          report_error("Assertion Hatası (" + name + "): Desteklenmeyen assertionType: '" + type_text + "'. " +
                       error_message);
        } else if (*holds) {
          report.succeed("Assertion Başarılı (" + name + "): " + type_text + " koşulu sağlandı. (Actual: '" +
                             actual_text + "', Expected: '" + expected_text + "').",
                         texts.success_message);
        } else {
          const std::string message = "Assertion BAŞARISIZ (" + name + "): " + type_text +
                                      " koşulu sağlanamadı. Actual: '" + actual_text + "', Expected: '" +
                                      expected_text + "'.\n" + error_message;
          report_error(message);
          // AssertionFailure is a std::exception too, so it passes through the general handler
          // below and then the outer one. Both call report.fail, and the exception reaches the
          // caller after the epilogue.
          throw AssertionFailure(message);
        }
      } catch (const std::invalid_argument& ve) {
        // This handler has to stand before the one for std::exception, the base class, which would
        // otherwise take these errors as well. They come from to_float under GREATER_THAN and
        // LESS_THAN.
        report.fail("ERROR", "Assertion Hatası (" + name + "): Sayısal karşılaştırma için değerler ('" + actual_text +
                                 "', '" + expected_text + "') uygun değil. " + error_message + "\nDetay: " + ve.what());
        throw;
      } catch (const std::exception& comp_err) {
        report.fail("ERROR",
                    "Assertion karşılaştırması sırasında beklenmedik hata (" + name + "). " + error_message +
                        "\nDetay: " + comp_err.what(),
                    true);
        throw;
      }
    }
  } catch (const std::exception& outer_e) {
    // Keeps the exception with its own type, so a caller can still tell an AssertionFailure from
    // other errors once it is rethrown.
    failure = std::current_exception();
    report.fail("ERROR",
                "Assertion adımı (" + report.step_id_text() + ": " + name + ") işlenirken genel hata: " +
                    outer_e.what() + ". " + error_message,
                true);
  }
  report.epilogue({Part::Detail, Part::Status}, {Part::Detail, Part::Status});
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::optional<bool> assertion_holds(const std::string& upper_type, const Json& actual, const Json& expected) {
  // Comparing text forms makes the number 5 equal to the text "5", while the texts "5" and "5.0"
  // stay different.
  const std::string a = str(actual), e = str(expected);
  // Null has a text form as well, "None" in Python's terms. Without this guard a null `actual`
  // would count as containing "on".
  const bool both = !actual.is_null() && !expected.is_null();
  if (upper_type == "EQUALS") return a == e;
  if (upper_type == "NOT_EQUALS") return a != e;
  if (upper_type == "CONTAINS") return both && a.find(e) != std::string::npos;
  // The exact opposite of CONTAINS, so it holds when either value is null. run_assertion turns
  // null operands away before this point; the case matters for direct callers.
  if (upper_type == "NOT_CONTAINS") return !both || a.find(e) == std::string::npos;
  if (upper_type == "STARTS_WITH") return both && a.starts_with(e);
  if (upper_type == "ENDS_WITH") return both && a.ends_with(e);
  // Follows is_falsy rather than text length: the number 0 and false count as empty, the text "0"
  // does not.
  if (upper_type == "IS_EMPTY") return is_falsy(actual);
  if (upper_type == "IS_NOT_EMPTY") return !is_falsy(actual);
  // Compared as numbers: "10" is greater than "9" here, although it sorts before it as text. Equal
  // values satisfy neither this type nor LESS_THAN.
  if (upper_type == "GREATER_THAN") return to_float(actual) > to_float(expected);
  if (upper_type == "LESS_THAN") return to_float(actual) < to_float(expected);
  if (upper_type == "IS_NULL") return actual.is_null();
  if (upper_type == "IS_NOT_NULL") return !actual.is_null();
  return std::nullopt;
}

// Resolves one level: a looked-up value that itself starts with "$" is returned as it is. Lookup
// errors from the backend are logged and lead on to the value store instead of reaching the
// caller.
Json resolve_variable(const StepContext& ctx, const std::optional<std::string>& project_id, const Json& value) {
  if (!value.is_string() || !value.get<std::string>().starts_with("$")) return value;
  // The name keeps its "$", and both lookups use it that way, so a value has to be stored under
  // "$total" to be found as "$total".
  const std::string name = value.get<std::string>();
  auto& log = *ctx.logger;
  log.info("Değişken '" + name + "' çözümleniyor...");
  // Chooses the wording of the final warning and has no effect on the lookup itself.
  bool backend_failed = false;
  if (project_id) {
    try {
      const auto project = whole_number(*project_id);
      // Thrown inside the try block on purpose of control flow: the handler below logs a malformed
      // project id like a failed query, and the value store still gets its turn.
      if (!project) throw std::invalid_argument("projectId is not a whole number: " + python_json::repr_str(*project_id));
      const auto response = reporting::get_param_by_project_id_and_key(*project, name);
      // Points into `response`, so it must not be used outside this block. It stays null unless
      // "data" is an object that has a "value" entry.
      const Json* data = nullptr;
      if (response && response->is_object()) {
        const auto d = response->find("data");
        if (d != response->end() && d->is_object() && !d->empty() && d->contains("value")) data = &*d;
      }
      if (!data) {
        log.info("Değişken '" + name + "' veritabanında bulunamadı veya format hatalı, shared_data kontrol edilecek.");
      } else if (const Json& found = data->at("value"); !found.is_null()) {
        // The backend's value keeps its JSON type, so a number stays a number; the value store
        // below hands back text.
        log.info("Değişken '" + name + "' veritabanından bulundu: '" + str(found) + "'");
        return found;
      } else {
        log.info("Değişken '" + name + "' veritabanında bulundu ama değeri None, shared_data kontrol edilecek.");
      }
    } catch (const std::exception& e) {
      backend_failed = true;
      log.error("Veritabanından '" + name + "' sorgulanırken hata (shared_data denenecek): " + e.what());
    }
  }
  // Reached without a project id, after a backend error, and when the backend has no entry or a
  // null value for the name.
  if (const auto stored = ValueStore::instance().read(name)) {
    log.info("Değişken '" + name + "' shared_data'dan bulundu: '" + *stored + "'");
    return *stored;
  }
  log.warning(backend_failed ? "Değişken '" + name + "' shared_data'da bulunamadı (veritabanı hatası oluşmuştu)."
                             : "Değişken '" + name + "' veritabanında (veya değeri None idi) ve shared_data'da bulunamadı.");
  // Null is the signal for "not found". run_assertion then reports the operand as missing, unless
  // the assertion type allows a null there.
  return nullptr;
}

void assertion(const StepContext& ctx, const StepId& step_id, const std::optional<std::string>& project_id,
               const StepTexts& texts, const Json& resolved_params) {
  // A null list becomes an empty one, in which no type is found, so the step ends with the
  // missing-type report and does not throw.
  run_assertion(ctx, step_id, project_id, texts, [&] { return resolved_params.is_null() ? Json::array() : resolved_params; });
}

void assertion_on_element(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts,
                          const Json& expected) {
  // Single-case lines carry no project id, so `$` names come from the value store.
  run_assertion(ctx, step_id, std::nullopt, texts, [&] {
    // The lookup runs inside the callback so that a failure falls into run_assertion's outer
    // handler and is reported before it is raised.
    const auto element = wait_for_element(ctx, where.by, where.value, where.action_params, 10);
    const std::string actual = text_of(element);
    return Json::array({Json{{"key", "AssertionType"}, {"value", "EQUALS"}}, Json{{"key", "actual"}, {"value", actual}},
                        Json{{"key", "expected"}, {"value", expected}}});
  });
}

bool updateGlobalParamValue(const StepContext& ctx, const Json& project_id, const Json& key, const Json& value) {
  reporting::print_line(str(project_id) + " " + str(key) + " " + str(value));
  Json fields = Json::object();
  fields["id"] = nullptr;
  fields["projectId"] = project_id;
  fields["key"] = key;
  fields["value"] = value;
  // A project id that is no whole number fails here, with the record's own error.
  const auto record = model::read_record<model::ProjectGlobalParamDTO>(fields);
  // Printed from the converted record, not from the arguments, so the line shows the values that
  // are about to be sent.
  reporting::print_line("id=None projectId=" + std::to_string(record.projectId) +
                        " key=" + python_json::repr_str(record.key) + " value=" + python_json::repr_str(record.value));
  // Building the record stays outside this block: its validation error reaches the caller
  // unchanged, while an exception from the send is replaced by the fixed text below.
  try {
    // The send has logged why; a later read of the same name would get the
    // backend's old value, so this must not pass for a success.
    if (!reporting::map_and_post_global_param(record)) {
      ctx.logger->error("GlobalParam Update başarısız: backend değeri kaydetmedi");
      return false;
    }
    ctx.logger->info("GlobalParam Update başarılı");
    return true;
  } catch (const std::exception&) {
    ctx.logger->error("Global param update edilirken hata");
    throw std::runtime_error("Global param update edilirken hata");
  }
}

// The value goes from the element through the optional cut into the value store and then to the
// backend. An exception on the way becomes a failed report with a fresh screenshot and is not
// rethrown here.
void get_element_text(const StepContext& ctx, const StepId& step_id, const Locator& where, const std::string& key,
                      const std::optional<std::string>& project_id, const std::string& success_message,
                      const std::string& error_message, const std::optional<std::string>& text_to_remove) {
  StepReport report(ctx, step_id, StepReport::TitleWithNextCall{});
  const std::string id = report.step_id_text();
  const bool agent_mode = detect_agent_mode();
  auto& log = *ctx.logger;
  // Backend mode uploads whatever the execution type; agent mode keeps no reference.
  const auto resolve = [&] {
    // The optional guards the dereference below: without a screenshot there is nothing to upload,
    // and the reference stays as it was.
    if (!agent_mode && report.screenshot) {
      report.reference =
          ctx.services->upload_screenshot(text_or_none(project_id), id, *report.screenshot);
    }
  };
  log.info("Adım " + id + ": Elementten metin alınıyor (" + text_or_none(where.by) + "=" + text_or_none(where.value) +
           "), anahtar='" + key + "'. Çıkarılacak: '" + text_or_none(text_to_remove) + "'");
  // Declared outside the try block so that the handler can tell whether the element was found
  // before the error.
  std::optional<webdriver::WebElement> element;
  try {
    report.check_page();
    element = wait_for_element(ctx, where.by, where.value, where.action_params, 10);
    const std::string original = text_of(*element);
    std::string final_text = original;
    if (text_to_remove && !text_to_remove->empty()) {
      if (const auto at = original.find(*text_to_remove); at != std::string::npos) {
        log.info("Adım " + id + ": Orijinal metin: '" + original + "'. Alt metin çıkarılıyor: '" + *text_to_remove +
                 "'");
        // Cuts the first occurrence and then strips what is left: "120 TL" without "TL" becomes
        // "120 " and then "120", while "TL 5 TL" becomes "5 TL". When there is nothing to cut, the
        // text is stored unstripped.
        final_text = strip(std::string(original).erase(at, text_to_remove->size()));
        log.info("Adım " + id + ": Çıkarma sonrası metin: '" + final_text + "'");
      } else {
        log.warning("Adım " + id + ": Çıkarılacak metin '" + *text_to_remove + "' orijinal metinde ('" + original +
                    "') bulunamadı.");
      }
    }
    // Written before the backend call, so later steps can read the value from the store even when
    // that call fails or throws.
    ValueStore::instance().write(key, final_text);
    log.info("Adım " + id + ": '" + final_text + "' değeri shared_data'ya '" + key + "' ile eklendi.");
    // A missing project id is passed on as JSON null, not as an empty text.
    if (updateGlobalParamValue(ctx, project_id ? Json(*project_id) : Json(), key, final_text)) {
      report.succeed("'" + final_text + "' değeri '" + key + "' anahtarıyla başarıyla alındı ve saklandı (Gerekiyorsa '" +
                         text_or_none(text_to_remove) + "' çıkarıldı).",
                     success_message);
    } else {
      // Reported, not raised: the value is in the store and the script goes on.
      report.fail("ERROR", "'" + final_text + "' değeri '" + key +
                               "' anahtarıyla shared_data'ya eklendi ama global parametre güncellenemedi. " +
                               error_message);
    }
    report.screenshot = take_screenshot(ctx, *element);
    resolve();
  } catch (const std::exception& e) {
    report.fail("ERROR",
                "Metin alma/işleme sırasında hata (element " + text_or_none(where.by) + "=" +
                    text_or_none(where.value) + " for key '" + key + "'). " + error_message + "\nDetay: " + e.what(),
                true);
    // A second try block, because taking or uploading the screenshot can fail as well; that error
    // is logged, and the report of the first one stands.
    try {
      // An upload may already have set a reference before the error, so it is cleared and cannot
      // be paired with the new screenshot.
      report.reference.reset();
      report.screenshot = element ? take_screenshot(ctx, *element) : take_screenshot_driver(ctx);
      resolve();
    } catch (const std::exception& ss_error) {
      log.error(std::string("Hata durumunda SS alınırken ek hata: ") + ss_error.what());
    }
  }
  if (!agent_mode) report.epilogue({Part::Detail, Part::Status}, {Part::Detail, Part::Status});
  // Comes after the epilogue so that the report is finished before anything is raised. Other
  // errors caught above stay in the report.
  report.raise_if_page_unreadable();
}

void visibility_check(const StepContext& ctx, const StepId& step_id, const std::optional<std::string>& project_id,
                      const StepTexts& texts, const ActionParams& action_params,
                      const std::optional<std::string>& text) {
  StepReport report(ctx, step_id, StepReport::TitleWithNextCall{});
  const std::string id = report.step_id_text();
  auto& log = *ctx.logger;
  // A text of blanks becomes empty here and so selects element mode, just like a missing text.
  const std::string wanted = text ? strip(*text) : std::string();
  std::exception_ptr failure;
  // Names the target in the handler's message; it stays empty when check_page() throws before a
  // mode is chosen.
  std::string context;
  try {
    report.check_page();
    if (!wanted.empty()) {
      context = "metin '" + wanted + "'";
      // XPath 1.0 string literals have no escape character, so a text with quotes in it cannot
      // simply be put between quotes.
      const std::string literal = webdriver::xpath_literal(wanted);
      // In XPath 1.0, contains(text(), ...) looks at an element's first text node. In <p>Hello
      // <b>big</b> world</p> the word "world" is therefore not matched through p. The @value part
      // covers elements that carry the text in that attribute.
      const std::string text_xpath = "//*[contains(text(), " + literal + ") or contains(@value, " + literal + ")]";
      log.info("Adım " + id + ": '" + wanted + "' metninin görünürlüğü XPath ile kontrol ediliyor: " + text_xpath);
      try {
        scaled_wait(*ctx.driver, 10).until(webdriver::ec::visibility_of_any_elements_located(webdriver::By::xpath(text_xpath)));
      } catch (const webdriver::TimeoutException&) {
        const std::string message =
            "Metin '" + wanted + "' belirtilen süre içinde sayfada bulunamadı veya görünür değil.\n" + texts.error_message;
        report.fail("ERROR", message);
        // Taken here because the outer handler takes no screenshot of its own.
        report.screenshot = take_screenshot_driver(ctx);
        throw webdriver::TimeoutException(message);
      }
      clock::pause(1);
      report.succeed("Metin '" + wanted + "' başarıyla bulundu ve görünür durumda.", texts.success_message);
      report.screenshot = take_screenshot_driver(ctx);
    } else if (!action_params.empty()) {
      // The first entry's key is taken as the strategy text itself; a By name
      // such as "ID" only matches once the alternatives upper-case it.
      const std::string& by = action_params.front().key;
      const std::string& value = action_params.front().value;
      context = "element '" + texts.step_name + "' (" + by + "='" + value + "')";
      log.info("Adım " + id + ": Elementin görünürlüğü kontrol ediliyor: " + by + "='" + value + "' (" +
               texts.step_name + ")");
      // Finding the element and waiting for it to be visible are two separate waits, each with its
      // own limit of 10, so a slow page can use up both in turn.
      const auto element = wait_for_element(ctx, by, value, action_params, 10);
      scaled_wait(*ctx.driver, 10).until(webdriver::ec::visibility_of(element));
      clock::pause(3);
      report.succeed("Element '" + texts.step_name + "' (" + by + "='" + value + "') başarıyla bulundu ve görünür durumda.",
                     texts.success_message);
      report.screenshot = take_screenshot(ctx, element);
    } else {
      report.fail("ERROR", step_label(report, texts) + " için ne metin ne de geçerli locator sağlandı.\n" +
                               texts.error_message);
      // Stored rather than thrown: a throw would enter the handler below, which would report a
      // second time with its general message. The exception is raised at the end all the same.
      failure = std::make_exception_ptr(
          std::invalid_argument("Görünürlük kontrolü için metin veya locator (by ve value) gereklidir."));
    }
  } catch (const std::exception& e) {
    failure = std::current_exception();
    report.fail("ERROR", "Görünürlük kontrolü sırasında hata oluştu (" + context + "). " + texts.error_message +
                             "\nDetay: " + e.what());
  }
  if (report.screenshot) {
    if (report.reports_to_cdn()) {
      // A failed upload is logged and leaves the reference empty. It does not touch `failure`, so
      // a visible element still counts as a success.
      try {
        report.reference = ctx.services->upload_screenshot(text_or_none(project_id), id, *report.screenshot);
        log.info("Adım " + id + ": Ekran görüntüsü yüklendi: " + *report.reference);
      } catch (const std::exception& upload_error) {
        report.reference.reset();
        log.error("Ekran görüntüsü yüklenirken hata (Adım " + id + "): " + upload_error.what());
      }
    } else {
      // Without the CDN the screenshot itself serves as the reference.
      report.reference = report.screenshot;
    }
  }
  report.epilogue({Part::Status, Part::Detail}, {Part::Detail});
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvane::browser::reading
