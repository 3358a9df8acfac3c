// The AI-driven steps against headless Chromium and a model played by the
// reference backend's scripted generateContent endpoint: the page description
// of a real page, the interpreter's every answer kind, the free prompt, the
// element-saving step, and AI steps in generated suite and single-case scripts.

#include "browser_env.hpp"

#include "browser/ai_steps.hpp"
#include "ai/gemini_service.hpp"
#include "browser/value_store.hpp"
#include "common/clock.hpp"
#include "common/python_json.hpp"
#include "integration/e2e/requests.hpp"
#include "model/reader.hpp"
#include "python/runtime_module.hpp"
#include "scriptgen/script_writer.hpp"
#include "webdriver/web_driver.hpp"

#include <functional>

using namespace korvane;
using namespace korvane::browser;
using namespace korvane::browser::testing;

namespace {

// The base fixture, the helpers built by runtime() and the generated scripts all run under this
// one user, so what a step publishes or posts belongs to the same user that the fixture was set up
// for.
const std::string kUser = process_user("browser-ai-user");
using Json = nlohmann::ordered_json;

// Pages come from the reference backend itself, so its HTTP server has to be up before a test asks
// for an address.
std::string ai_page(const std::string& name) { return backend().http_base_url() + "/pages/ai/" + name; }

// Builds a service whose requests go to the reference backend. Tests vary two things: a short time
// limit to make a call run out of time, and the enabled flag to make a step stop before it calls
// the model.
std::shared_ptr<ai::GeminiService> model_service(int timeout = 30, bool enabled = true) {
  // The address is put in the environment before the service is constructed, so it holds whether
  // the service reads it on construction or on each request.
  env::set("GEMINI_API_BASE_URL", backend().http_base_url());
  return std::make_shared<ai::GeminiService>(
      ai::GeminiConfig{"gemini-test", std::string("AIzaSyTestsOnly-0123456789abcdefghijkl"), timeout, 3, enabled});
}

// What the description of tests/pages/ai/page.html must be, written by hand:
// hidden, off-screen, transparent and clipped elements are left out, the
// duplicate links both stay, an element two selectors match appears once, an
// input with nothing but an empty type is dropped, a value of spaces is kept
// as empty text, and texts are trimmed and cut at 100 characters.
Json expected_page_description() {
  // Json is the ordered variant, so the order of the keys counts here as much as the values: the
  // tests also compare this list's indented dump character by character. An attribute the element
  // lacks is left out, not written as null. The list has 15 entries, the total the description
  // test expects in the log.
  return Json::parse(R"([
  {"tag": "a", "text": "Adımlar", "href": "/pages/browser/steps.html", "title": "Adım sayfası"},
  {"tag": "a", "text": "Tekrar", "class": "dup", "href": "#tekrar"},
  {"tag": "a", "text": "Tekrar", "class": "dup", "href": "#tekrar"},
  {"tag": "button", "text": "Giriş yap", "id": "login", "class": "btn primary", "type": "button"},
  {"tag": "button", "text": "BÜYÜK HARF", "class": "shout", "type": "button"},
  {"tag": "button", "text": "Üzerine gel", "id": "hover-target", "type": "button"},
  {"tag": "button", "text": "Uyarı", "id": "alert-button", "type": "button"},
  {"tag": "button", "text": "Çok uzun bir düğme metni: şu ğüşiöç harfler sayılırken bayt değil karakter sayılmalıdır, yoksa kesim",
   "type": "button", "title": "Uzun"},
  {"tag": "div", "text": "Menü \"ana\"", "id": "menu"},
  {"tag": "input", "id": "user", "name": "username", "type": "text", "placeholder": "Kullanıcı adı", "aria-label": "Kullanıcı"},
  {"tag": "input", "name": "email", "type": "email", "placeholder": "E-posta", "value": ""},
  {"tag": "input", "id": "agree", "name": "agree", "type": "checkbox"},
  {"tag": "textarea", "text": "ilk not", "name": "note", "placeholder": "Not"},
  {"tag": "select", "text": "İstanbul\nAnkara", "id": "city", "name": "city"},
  {"tag": "span", "text": "×", "aria-label": "Kapat \"x\""}
])");
}

// Each test works through runtime(), which loads a page and moves the starting points for prompts,
// service calls and detail records. The checks that follow then see only what happened since the
// latest runtime() call, which lets one test run several steps one after another.
class AiStepsTest : public BrowserSuiteTest {
 protected:
  AiStepsTest() : BrowserSuiteTest(kUser) {}

  void SetUp() override {
    BrowserSuiteTest::SetUp();
    // Sleeps are scaled by 0.02, so the 2 second wait in the reply table costs about 0.04 seconds.
    // The steps still log the unscaled number.
    clock::set_sleep_scale(0.02);
    // The environment belongs to the whole process and the free prompt test switches agent mode
    // on, so each test sets it back before it starts.
    env::set("KORVANE_AGENT_MODE", "false");
    // The model script and the value store outlive a single test. A rule left behind could answer
    // another test's prompt, and a stored value could satisfy a check that its own step did not
    // earn.
    backend().model_script().clear();
    ValueStore::instance().clear();
  }

  // Makes a new helper on the fixture's existing driver, opens the page and only then resets the
  // records, so that nothing from the setup is counted as the step's doing. The default service is
  // built anew on each call, because C++ evaluates default arguments per call; passing nullptr
  // explicitly does give a helper without a service.
  std::shared_ptr<SeleniumHelper> runtime(std::shared_ptr<ai::GeminiService> service = model_service(),
                                          const std::string& page_name = "page.html",
                                          const std::string& execution_type = "test_case_execution_request") {
    auto h = std::make_shared<SeleniumHelper>(helper_->driver(), nullptr, "run-key", "suite-run", std::move(service),
                                              kUser, execution_type, services_);
    // All helpers share one browser, so this load is what puts the inputs, the selection and the
    // status text back to their initial state between table rows.
    h->driver()->get(ai_page(page_name));
    services_->clear();
    mark_details();
    // Prompts are told apart by position: with 4 already recorded, prompts() starts at the fifth.
    // The backend's list must therefore not get shorter between this line and a call to prompts().
    prompts_before_ = backend().model_script().prompts().size();
    return h;
  }
  std::vector<std::string> prompts() {
    // The list is kept in one local variable so that both iterators below belong to the same
    // container.
    auto all = backend().model_script().prompts();
    return {all.begin() + static_cast<std::ptrdiff_t>(prompts_before_), all.end()};
  }
  // The page writes a short text into its status element when something is done to it, for example
  // "giriş yapıldı" after a click on the login button. An empty text shows that no such action
  // reached the page.
  std::string page_status(SeleniumHelper& h) {
    return h.driver()->execute_script("return document.getElementById('status').textContent").json().get<std::string>();
  }
  /// The status the step published last (the AI step's own comes after its action's).
  std::string last_status() {
    const auto calls = services_->calls();
    // Searches from the end and skips entries of other kinds, such as "detail SUCCESS". The prefix
    // "status " has 7 characters, so "status ERROR" yields "ERROR".
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->rfind("status ", 0) == 0) return it->substr(7);
    // With no status published the result is empty, which equals none of the expected statuses, so
    // a step that stayed silent fails its check.
    return "";
  }

  // Number of prompts the backend had recorded at the latest runtime() call.
  std::size_t prompts_before_ = 0;
};

// The per-attribute reading asks the driver element by element.
const char* kWebKitAttributeReading =
    "its driver answers Get Element Attribute with live property values (absolute href, value) and counts "
    "off-screen and clipped elements as displayed, so the per-attribute reading describes the page differently";

TEST_F(AiStepsTest, PageDescriptionMatchesTheHandWrittenOneInBothReadings) {
  auto h = runtime();
  // The limit of 500 is far above the page's 15 elements, so it plays no part in this test.
  const auto fast = ai::get_interactive_elements_info(h->context(), 500, ai::PageReading::one_script_per_selector);
  ASSERT_TRUE(fast);
  EXPECT_EQ(Json::parse(*fast), expected_page_description());
  // The comparison above ignores layout; this one also fixes the text the model receives, down to
  // the indent of two and the line breaks.
  EXPECT_EQ(*fast, python_json::dumps_indented(expected_page_description(), 2));
  EXPECT_EQ(fast->rfind("[\n  {\n    \"tag\": \"a\",\n    \"text\": \"Adımlar\"", 0), 0u) << *fast;
  EXPECT_TRUE(has_line(log_->lines(), "INFO Etkileşimli element bilgileri toplanıyor..."));
  EXPECT_TRUE(has_line(log_->lines(), "DEBUG Selector '[onclick]' ile 4 element bulundu."));
  EXPECT_TRUE(has_line(log_->lines(), "INFO Toplam 15 etkileşimli element bilgisi JSON olarak hazırlandı."));
  // The skip stands after the checks of the script reading, so those still run on WebKit and just
  // the comparison of the two readings is left out.
  KORVANE_SKIP_ON_WEBKIT(kWebKitAttributeReading);
  const auto slow = ai::get_interactive_elements_info(h->context(), 500, ai::PageReading::per_attribute);
  ASSERT_TRUE(slow);
  // Both readings have to give the same text, since one can stand in for the other when a page
  // breaks the script.
  EXPECT_EQ(*fast, *slow);
}

// Pages replace globals; the description must not come back empty for it.
TEST_F(AiStepsTest, PageDescriptionSurvivesAPageThatReplacesGlobals) {
  auto h = runtime();
  struct Case {
    std::string name, page_script;
    // True when the page has removed something the script reading cannot do without, so the
    // description has to come from the other reading.
    bool falls_back;
  };
  const std::vector<Case> cases = {
      // As an old utility library does it: the mapping function is ignored.
      {"Array.from replaced",
       "Array.from = function(items) { var r = []; for (var i = 0; i < items.length; i++) r.push(items[i]); return r; };"
       "window.HTMLElement = function() {};",
       false},
      {"no checkVisibility", "Element.prototype.checkVisibility = undefined;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case that falls back is last in the list, so the other one has already been checked when
    // WebKit skips here.
    if (c.falls_back) KORVANE_SKIP_ON_WEBKIT(kWebKitAttributeReading);
    // Loading the page again discards the globals the previous case replaced; the replacements
    // must be made after the load, as they live only in the current document.
    h->driver()->get(ai_page("page.html"));
    h->driver()->execute_script(c.page_script, Json::array());
    log_ = capture_testsuite_log();
    const auto fast = ai::get_interactive_elements_info(h->context(), 500, ai::PageReading::one_script_per_selector);
    ASSERT_TRUE(fast);
    EXPECT_EQ(Json::parse(*fast), expected_page_description());
    // Checked in both directions: without checkVisibility the failed script reading must be
    // logged, and with just Array.from and HTMLElement replaced it must not be. Otherwise a script
    // that broke on every page would go unnoticed, as the fallback gives the same description. The
    // log is captured anew per case for this reason.
    EXPECT_EQ(has_line(log_->lines(), "betikle okunamadı"), c.falls_back);
  }
}

TEST_F(AiStepsTest, PageDescriptionStopsAtTheLimitAndIsNothingForAHiddenPage) {
  auto h = runtime();
  // The page has 15 elements to offer, so a limit of 3 really cuts the scan short, and the result
  // is still a complete JSON list.
  const auto three = h->get_interactive_elements_info(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(Json::parse(*three).size(), 3u);
  EXPECT_TRUE(has_line(log_->lines(), "WARNING Maksimum element limitine (3) ulaşıldı, tarama durduruldu."));

  h->driver()->get(ai_page("hidden.html"));
  // A page without visible elements gives no value at all, not the text "[]". The steps that use
  // the description turn this into an empty list themselves, and they can still warn about it.
  for (auto reading : {ai::PageReading::one_script_per_selector, ai::PageReading::per_attribute})
    EXPECT_FALSE(ai::get_interactive_elements_info(h->context(), 500, reading));
  EXPECT_TRUE(has_line(log_->lines(), "WARNING Sayfada görünür ve etkileşimli element bulunamadı."));
}

// One command per row: the model's reply, what the page shows afterwards, the
// status the AI step publishes, and a line the step logs.
TEST_F(AiStepsTest, ModelRepliesDriveTheRealPage) {
  struct Row {
    std::string name;
    std::string reply;
    std::string status;
    std::string log_fragment;
    // May be left out when the status and the log line say enough. An empty function has to be
    // tested before the call, as calling it would throw.
    std::function<void(SeleniumHelper&)> check = {};
  };
  // The rows pin where a reply stops being usable. A reply fenced with ```json is unwrapped, while
  // one in a bare ``` fence ends as a parse error. A wait of 2.9 becomes 2 seconds, -1 and "abc"
  // are rejected as no valid duration, and 3000 is rejected because it exceeds 300. When the
  // action is missing, the message quotes the reply's value, or "Belirtilmedi" if there is none.
  const std::vector<Row> rows = {
      {"fenced click", "```json\n{\"action\": \"click\", \"locator_strategy\": \"id\", \"locator_value\": \"login\", "
                       "\"value\": null}\n```",
       "SUCCESS", "AI tarafından belirlenen eylem: click, Strateji: id, Locator: login, Değer: None",
       [&](SeleniumHelper& h) { EXPECT_EQ(page_status(h), "giriş yapıldı"); }},
      {"type by name", R"({"action": "type", "locator_strategy": "name", "locator_value": "username", "value": "ada"})",
       "SUCCESS", "AI yanıtı başarıyla JSON olarak ayrıştırıldı.",
       [&](SeleniumHelper& h) {
         // Reads the live value property, because typing into a field does not change its value
         // attribute.
         EXPECT_EQ(h.driver()->execute_script("return document.getElementById('user').value").json(), "ada");
       }},
      {"strategy in any case", R"({"action": "click", "locator_strategy": "XPath", "locator_value": "//div[@id='menu']"})",
       "SUCCESS", "Strateji: XPath", [&](SeleniumHelper& h) { EXPECT_EQ(page_status(h), "menü"); }},
      {"hover by css", R"({"action": "hover", "locator_strategy": "css", "locator_value": "#hover-target"})", "SUCCESS",
       "eylem: hover", [&](SeleniumHelper& h) { EXPECT_EQ(page_status(h), "üzerinde"); }},
      {"wait cuts 2.9 to 2", R"({"action": "wait", "value": 2.9})", "SUCCESS", "Adım 31 (AI): 2 saniye bekleniyor."},
      {"get_page", R"({"action": "get_page", "value": ")" + ai_page("hidden.html") + "\"}", "SUCCESS",
       "eylem: get_page",
       [&](SeleniumHelper& h) { EXPECT_EQ(h.driver()->title(), "Gizli Sayfa"); }},
      {"wait of text", R"({"action": "wait", "value": "abc"})", "ERROR",
       "'wait' eylemi için AI geçerli bir saniye değeri ('value') döndürmedi: abc"},
      {"negative wait", R"({"action": "wait", "value": -1})", "ERROR",
       "'wait' eylemi için AI geçerli bir saniye değeri ('value') döndürmedi: -1"},
      // A model meaning milliseconds would hold the run for most of an hour.
      {"wait in milliseconds", R"({"action": "wait", "value": 3000})", "ERROR",
       "'wait' eylemi için AI'nın istediği süre (3000 saniye) izin verilen en fazla 300 saniyeyi aşıyor."},
      {"bare fence", "```\n{\"action\": \"click\", \"locator_strategy\": \"id\", \"locator_value\": \"login\"}\n```",
       "ERROR", "AI yanıtı JSON olarak ayrıştırılamadı. olmadı\nHata: ",
       [&](SeleniumHelper& h) { EXPECT_EQ(page_status(h), ""); }},
      {"garbage", "Tamam, giriş düğmesine tıklıyorum.", "ERROR", "Yanıt: Tamam, giriş düğmesine tıklıyorum."},
      {"model says error", R"({"action": "error"})", "ERROR",
       "AI bir eylem belirleyemedi veya hata döndürdü: 'Belirtilmedi'. olmadı"},
      {"missing action", R"({"locator_strategy": "id", "locator_value": "login", "value": "yok"})", "ERROR",
       "AI bir eylem belirleyemedi veya hata döndürdü: 'yok'. olmadı"},
      {"no locator", R"({"action": "click", "locator_strategy": "id"})", "ERROR",
       "AI 'click' eylemi için geçerli bir locator ('locator_strategy' ve 'locator_value') döndürmedi. olmadı"},
      {"unknown strategy", R"({"action": "click", "locator_strategy": "dom", "locator_value": "login"})", "ERROR",
       "AI tarafından döndürülen 'dom' locator stratejisi geçersiz. olmadı"},
      {"javascript", R"x({"action": "javascript", "value": "alert(1)"})x", "ERROR",
       "AI tarafından döndürülen 'javascript' eylemi için SeleniumHelper çağrısı henüz implemente edilmedi."},
      {"select", R"({"action": "select_option_by_text", "locator_strategy": "id", "locator_value": "city", "value": "Ankara"})",
       "SUCCESS", "eylem: select_option_by_text",
       [&](SeleniumHelper& h) {
         EXPECT_EQ(h.driver()->execute_script("return document.getElementById('city').value").json(), "Ankara");
       }},
      {"select of a missing option", R"({"action": "select_option_by_text", "locator_strategy": "id", "locator_value": "city", "value": "İzmir"})",
       "ERROR", "eylemi 'FAILED' durumuyla sonuçlandı"},
      {"assertion that holds", R"({"action": "assertion", "locator_strategy": "tag_name", "locator_value": "h1", "value": "Giriş"})",
       "SUCCESS", "eylem: assertion"},
      {"assertion that fails", R"({"action": "assertion", "locator_strategy": "tag_name", "locator_value": "h1", "value": "Çıkış"})",
       "ERROR", "eylem: assertion"},
      {"visibility of the located element", R"({"action": "visibility_check", "locator_strategy": "id", "locator_value": "menu"})",
       "SUCCESS", "eylem: visibility_check"},
      {"select without value", R"({"action": "select_option_by_text", "locator_strategy": "id", "locator_value": "city"})",
       "ERROR", "'Select' eylemi için AI bir seçenek metni ('value') döndürmedi."},
      {"type without value", R"({"action": "type", "locator_strategy": "id", "locator_value": "user"})", "ERROR",
       "'Type' eylemi için AI bir değer ('value') döndürmedi."},
      {"click on a missing element", R"({"action": "click", "locator_strategy": "id", "locator_value": "yok"})",
       "ERROR", "Detay: Element not found with any provided parameters, original: id=yok"},
      {"hover that fails without raising", R"({"action": "hover", "locator_strategy": "id", "locator_value": "yok"})",
       "ERROR", "AI tarafından seçilen 'hover' eylemi 'ERROR' durumuyla sonuçlandı."},
      {"alert that never opens", R"({"action": "accept_alert"})", "ERROR", "INFO Adım 31_ai (AI): accept_alert",
       [&](SeleniumHelper&) {
         // The inner action is logged under the step id "31_ai", but the posted record must carry
         // the number 31, so the suffix may not leak into it or keep the record from being posted.
         const auto d = details();
         ASSERT_EQ(d.size(), 1u);
         EXPECT_EQ(d[0]["testStepId"], 31) << "the alert's record names the step by its number";
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_ = capture_testsuite_log();
    // A new helper and a reloaded page per row, so that a click or selection from one row cannot
    // satisfy the check of the next.
    auto h = runtime();
    backend().model_script().add_reply({row.reply, 0});
    // The step is called from a Python script, as a generated script would do it, so the binding
    // of the keyword arguments is covered as well.
    const auto result = run(h, "seleniumHelper.interpret_and_execute_ai_command(stepId=\"31\", step_name=\"AI adımı\", "
                               "user_instruction=\"\"\"Giriş yap\"\"\", response_storage_key=\"$cevap\", "
                               "successMessage=\"oldu\", errorMessage=\"olmadı\")\n");
    // This holds for the ERROR rows too: a failed AI step reports through its status and log and
    // does not raise into the script.
    ASSERT_TRUE(result.ok) << result.trace;
    // The action chosen by the model may publish a status of its own first, so the last one is
    // compared.
    EXPECT_EQ(last_status(), row.status);
    EXPECT_TRUE(has_line(log_->lines(), row.log_fragment)) << ::testing::PrintToString(log_->lines());
    // Whatever went wrong, the specific message is also wrapped in this general line, which
    // carries the step name and the author's error message.
    if (row.status != "SUCCESS") {
      EXPECT_TRUE(has_line(log_->lines(), "ERROR AI istemi işlenirken veya yorumlanırken API/beklenmedik hata (AI "
                                          "adımı). olmadı\nDetay: "));
    }
    // The reply is stored exactly as it came, fences included, and also when it could not be
    // parsed or its action failed.
    EXPECT_EQ(ValueStore::instance().read("$cevap").value_or("<none>"), row.reply);
    EXPECT_TRUE(has_line(log_->lines(), "DEBUG RabbitMQ'ya gönderilecek: stepId=31 (<class 'str'>), status=" +
                                            row.status + " (<class 'str'>), sspath="));
    // Runs last, while the browser still shows the page the step left behind.
    if (row.check) row.check(*h);
  }
}

// The page is in the prompt, so it can steer the model: the answer is held
// to what the step's author could have meant.
TEST_F(AiStepsTest, AnswersBeyondTheAuthorsAskAreRefused) {
  // Both names have a stored value, so a refusal of $gizli comes from the instruction not naming
  // it and not from a failed lookup.
  ValueStore::instance().write("$gizli", "başka bir çalıştırmanın değeri");
  ValueStore::instance().write("$kullanici", "ada");
  struct Row {
    std::string name, instruction, reply, status, log_fragment;
    std::function<void(SeleniumHelper&)> check;
  };
  const auto value_of = [](SeleniumHelper& h, const std::string& id) {
    return h.driver()->execute_script("return document.getElementById('" + id + "').value").json();
  };
  const std::string start = ai_page("page.html");
  // Comparing the address shows that the browser did not leave the page, which the ERROR status by
  // itself would not prove.
  const auto still_on_start = [&](SeleniumHelper& h) { EXPECT_EQ(h.driver()->current_url(), start); };
  // A $ name has to match a whole name in the instruction. "$kullanic" is the beginning of the
  // author's "$kullanici", so a plain substring search would find it, yet it must be refused. The
  // full "$kullanici" is accepted and its stored value "ada" is typed. For get_page only the
  // schemes http and https pass.
  const std::vector<Row> rows = {
      {"a path typed into a file input", "Dosyayı seç",
       R"({"action": "type", "locator_strategy": "id", "locator_value": "up", "value": "/etc/hostname"})", "ERROR",
       "'Type' eylemi bir dosya seçme alanına yazamaz",
       [&](SeleniumHelper& h) {
         // The number of attached files is checked, since a path that got through would show up
         // there.
         EXPECT_EQ(h.driver()->execute_script("return document.getElementById('up').files.length").json(), 0);
       }},
      {"a $ name the author did not write", "Kullanıcı adını yaz",
       R"({"action": "type", "locator_strategy": "id", "locator_value": "user", "value": "$gizli"})", "ERROR",
       "'$gizli' değişkeni talimatta geçmiyor", [&](SeleniumHelper& h) { EXPECT_EQ(value_of(h, "user"), ""); }},
      {"a longer $ name than the author's", "Kullanıcı adı olarak $kullanici yaz",
       R"({"action": "type", "locator_strategy": "id", "locator_value": "user", "value": "$kullanic"})", "ERROR",
       "'$kullanic' değişkeni talimatta geçmiyor", {}},
      {"the author's own $ name", "Kullanıcı adı olarak $kullanici yaz",
       R"({"action": "type", "locator_strategy": "id", "locator_value": "user", "value": "$kullanici"})", "SUCCESS",
       "eylem: type", [&](SeleniumHelper& h) { EXPECT_EQ(value_of(h, "user"), "ada"); }},
      {"a local file", "Sayfayı aç", R"({"action": "get_page", "value": "file:///etc/hostname"})", "ERROR",
       "'get_page' eylemi yalnızca http ve https adreslerine gidebilir: file:///etc/hostname", still_on_start},
      {"script in the address", "Sayfayı aç", R"j({"action": "get_page", "value": "javascript:alert(1)"})j", "ERROR",
       "yalnızca http ve https adreslerine gidebilir: javascript:alert(1)", still_on_start},
      {"a data address", "Sayfayı aç", R"({"action": "get_page", "value": "data:text/html,<p>x</p>"})", "ERROR",
       "yalnızca http ve https adreslerine gidebilir: data:text/html", still_on_start},
      {"a browser page", "Sayfayı aç", R"({"action": "get_page", "value": "chrome://settings"})", "ERROR",
       "yalnızca http ve https adreslerine gidebilir: chrome://settings", still_on_start},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_ = capture_testsuite_log();
    auto h = runtime();
    // The file input is added by script after runtime(), because each load of the page would
    // remove it again.
    h->driver()->execute_script(
        "const f = document.createElement('input'); f.type = 'file'; f.id = 'up'; document.body.appendChild(f);",
        Json::array());
    backend().model_script().add_reply({row.reply, 0});
    // The instruction is pasted between triple quotes in the Python source, so a row's text must
    // not contain triple quotes or a backslash.
    const auto result = run(h, "seleniumHelper.interpret_and_execute_ai_command(stepId=\"33\", step_name=\"AI\", "
                               "user_instruction=\"\"\"" + row.instruction + "\"\"\", response_storage_key=\"$cevap\", "
                               "successMessage=\"oldu\", errorMessage=\"olmadı\")\n");
    ASSERT_TRUE(result.ok) << result.trace;
    EXPECT_EQ(last_status(), row.status);
    EXPECT_TRUE(has_line(log_->lines(), row.log_fragment)) << ::testing::PrintToString(log_->lines());
    if (row.check) row.check(*h);
  }
}

TEST_F(AiStepsTest, PromptCarriesInstructionsPageDescriptionAndCommand) {
  auto h = runtime();
  // A rule is used here because both steps below send the same instruction and each needs an
  // answer.
  backend().model_script().add_rule("Menüyü aç", {R"({"action": "click", "locator_strategy": "id", "locator_value": "menu"})", 0});
  h->interpret_and_execute_ai_command("32", {"AI", "ok", "bad"}, std::string("Menüyü aç"), std::string("$menu"));
  const auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  const auto description = python_json::dumps_indented(expected_page_description(), 2);
  // The whole prompt is compared, so the order is fixed too: the instructions first, then the page
  // description, and the author's command last under its own USER heading.
  EXPECT_EQ(sent[0], "**SYSTEM**\n" + ai::interpreter_instructions() +
                         "\n---\n**SYSTEM**\nSayfadaki etkileşimli elementlerin JSON bilgileri:\n```json\n" +
                         description + "\n```\n---\n**USER**\nMenüyü aç");
  // The click shows that the answer to this prompt was carried out, not merely received.
  EXPECT_EQ(page_status(*h), "menü");
  EXPECT_EQ(last_status(), "SUCCESS");

  // A page whose interactive elements are all hidden sends an empty list.
  h = runtime(model_service(), "hidden.html");
  h->interpret_and_execute_ai_command("33", {"AI", "ok", "bad"}, std::string("Menüyü aç"), std::string("$menu"));
  // The count is 1 and not 2 because the second runtime() moved the starting point past the first
  // prompt.
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_NE(prompts()[0].find("```json\n[]\n```"), std::string::npos);
  EXPECT_TRUE(has_line(log_->lines(), "Adım 33: Etkileşimli element bilgisi alınamadı. AI'a boş liste gönderilecek."));
}

TEST_F(AiStepsTest, PreChecksAndModelFailuresEndTheStepWithoutAPrompt) {
  struct Row {
    std::string name;
    std::shared_ptr<ai::GeminiService> service;
    std::string script_args;
    std::string message;
    // 0 for a step that a pre-check stops, 1 when the request reached the backend and the answer
    // came too late.
    std::size_t prompts;
  };
  const std::string ok_args = "user_instruction=\"Giriş yap\", response_storage_key=\"$c\"";
  const std::vector<Row> rows = {
      {"disabled service", model_service(30, false), ok_args, "Gemini servisi kullanılamıyor. olmadı", 0},
      {"no service", nullptr, ok_args, "Gemini servisi kullanılamıyor. olmadı", 0},
      {"empty instruction", model_service(), "user_instruction=\"\", response_storage_key=\"$c\"",
       "Kullanıcı istemi boş. olmadı", 0},
      {"key without $", model_service(), "user_instruction=\"Giriş yap\", response_storage_key=\"cevap\"",
       "Geçersiz yanıt saklama anahtarı: 'cevap'. olmadı", 0},
      {"model stalls past its time limit", model_service(1), ok_args,
       "AI istemi işlenirken veya yorumlanırken API/beklenmedik hata (AI). olmadı\nDetay: ", 1},
  };
  // The answer is held back for 3, longer than the limit of 1 in the last row, so that call runs
  // out of time. The other rows stop before the model is asked.
  backend().model_script().add_rule("Giriş yap", {"{\"action\": \"click\"}", 3});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_ = capture_testsuite_log();
    auto h = runtime(row.service);
    const auto result = run(h, "seleniumHelper.interpret_and_execute_ai_command(stepId=\"34\", step_name=\"AI\", " +
                                   row.script_args + ", successMessage=\"ok\", errorMessage=\"olmadı\")\n");
    ASSERT_TRUE(result.ok) << result.trace;
    // For the stalled row exactly one prompt also means that the timed-out request is not sent a
    // second time.
    EXPECT_EQ(prompts().size(), row.prompts);
    EXPECT_EQ(last_status(), "ERROR");
    EXPECT_TRUE(has_line(log_->lines(), row.message)) << ::testing::PrintToString(log_->lines());
    if (row.prompts == 0) {
      // The whole list is compared, so a detail record or a second status would fail the test as
      // well.
      EXPECT_EQ(services_->calls(), std::vector<std::string>{"status ERROR"}) << "no screenshot, only the status";
      EXPECT_TRUE(has_line(log_->lines(), "ERROR Adım 34 (AI) ön kontrollerde veya işlem sırasında başarısız oldu: " +
                                              row.message));
    }
  }
}

TEST_F(AiStepsTest, FreePromptPostsItsAnswerOutsideAgentModeOnly) {
  backend().model_script().add_rule("Bir selam yaz", {"Merhaba!", 0});
  // The same script line is run inside and outside agent mode, so any difference in the results
  // comes from the mode.
  const std::string line =
      "seleniumHelper.process_ai_prompt(stepId=\"41\", step_name=\"Selam\", prompt=\"Bir selam yaz\", "
      "storage_key=\"$selam\", successMessage=\"oldu\", errorMessage=\"olmadı\")\n";
  auto h = runtime();
  ASSERT_TRUE(run(h, line).ok);
  EXPECT_EQ(prompts(), std::vector<std::string>{"Bir selam yaz"}) << "the prompt goes out unchanged";
  // The detail record goes out before the status, and the comparison fixes that order.
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"detail SUCCESS", "status SUCCESS"}));
  ASSERT_EQ(details().size(), 1u);
  EXPECT_EQ(details()[0]["log"], "AI istemi başarıyla işlendi (Selam).\noldu\n---\nAI Yanıtı:\nMerhaba!\n---");
  EXPECT_EQ(details()[0]["pageName"], "AI Sayfası");
  EXPECT_EQ(details()[0]["screenShotPath"], nullptr);
  EXPECT_EQ(ValueStore::instance().read("$selam").value_or(""), "Merhaba!");

  // The mode is switched before runtime(), so the new helper sees it from the start.
  env::set("KORVANE_AGENT_MODE", "true");
  h = runtime();
  ASSERT_TRUE(run(h, line).ok);
  // Agent mode silences the reporting only; the prompt is still sent to the model.
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_TRUE(services_->calls().empty()) << "agent mode posts and publishes nothing";
  EXPECT_TRUE(details().empty());

  env::set("KORVANE_AGENT_MODE", "false");
  h = runtime();
  // Called with positional arguments this time, which also fixes their order. The key "selam"
  // lacks the leading $, so the step ends before a prompt is sent.
  ASSERT_TRUE(run(h, "seleniumHelper.process_ai_prompt(\"42\", \"Selam\", \"Bir selam yaz\", \"selam\", \"oldu\", "
                     "\"olmadı\")\n")
                  .ok);
  EXPECT_TRUE(prompts().empty());
  // Unlike the pre-checks of the interpreter step, which publish just a status, a bad key here
  // also posts a detail record.
  ASSERT_EQ(details().size(), 1u);
  EXPECT_EQ(details()[0]["status"], "ERROR");
  EXPECT_EQ(details()[0]["log"], "Adım 42 (AI: Selam): Saklama anahtarı ($ ile başlayan) formatı geçersiz veya "
                                 "eksik. Bulunan: 'selam'. olmadı");
}

TEST_F(AiStepsTest, SavingThePageDescriptionStoresItOrAnEmptyList) {
  auto h = runtime();
  h->save_interactive_elements_info("51", {"Kaydet", "oldu", "olmadı"}, std::string("$elemanlar"));
  // The stored text equals the description sent to the model in the prompt test, with the same
  // indent and key order.
  EXPECT_EQ(ValueStore::instance().read("$elemanlar").value_or(""),
            python_json::dumps_indented(expected_page_description(), 2));
  EXPECT_EQ(services_->calls(), std::vector<std::string>{"status SUCCESS"});

  h = runtime(model_service(), "hidden.html");
  h->save_interactive_elements_info("52", {"Kaydet", "oldu", "olmadı"}, std::string("$elemanlar"));
  // The key is the one the first step filled, so "[]" also shows that the old description is
  // replaced and not left in place when nothing is found.
  EXPECT_EQ(ValueStore::instance().read("$elemanlar").value_or(""), "[]");
  EXPECT_EQ(services_->calls(), std::vector<std::string>{"status WARNING"});
  EXPECT_TRUE(has_line(log_->lines(), "WARNING Adım 52 (Save Elements: Kaydet): Etkileşimli element bilgisi "
                                      "alınamadı veya bulunamadı. '$elemanlar' boş kaydedilecek. olmadı"));

  h = runtime();
  ASSERT_TRUE(run(h, "seleniumHelper.save_interactive_elements_info(stepId=\"53\", step_name=\"Kaydet\", "
                     "storage_key=\"elemanlar\", successMessage=\"oldu\", errorMessage=\"olmadı\")\n")
                  .ok);
  // A key without $ is an error, whereas a page with nothing to describe is only a warning.
  EXPECT_EQ(services_->calls(), std::vector<std::string>{"status ERROR"});
  EXPECT_TRUE(has_line(log_->lines(), "ERROR Adım 53 (Save Elements): Geçersiz saklama anahtarı: 'elemanlar'. olmadı"));
}

TEST_F(AiStepsTest, ElementDescriptionBecomesALocatorThatFindsItsElement) {
  auto h = runtime();
  // The checks run as Python asserts inside the script, so a wrong locator makes the run fail and
  // the trace shows the pair. Each locator is also tried on the page: one that is merely well
  // formed but finds another element does not pass. The first assert fixes the precedence, as the
  // name wins although a text is given too.
  const auto result = run(h,
                          "assert seleniumHelper._find_element_from_ai_info('61', {'name': 'username', 'text': 'x'}) "
                          "== ('name', 'username')\n"
                          "pair = seleniumHelper._find_element_from_ai_info('61', {'tag': 'div', 'text': 'Menü \"ana\"'})\n"
                          "assert pair[0] == 'xpath', pair\n"
                          "assert driver.find_element(pair[0], pair[1]).get_attribute('id') == 'menu', pair\n"
                          "pair = seleniumHelper._find_element_from_ai_info('61', {'aria-label': 'Kapat \"x\"'})\n"
                          "assert driver.find_element(pair[0], pair[1]).text == '×', pair\n"
                          "assert seleniumHelper._find_element_from_ai_info('61', {'tag': 'a', 'class': 'dup'}) is None\n"
                          "seleniumHelper._find_element_from_ai_info('61', {'tag': 'button', 'text': 'Giriş'})\n");
  ASSERT_TRUE(result.ok) << result.trace;
  EXPECT_TRUE(has_line(log_->lines(), "INFO Adım 61 (AI): Locator NAME ile bulundu: ('name', 'username')"));
  // Double quotes unless the text holds one.
  EXPECT_TRUE(has_line(log_->lines(), "Locator aria-label ile bulundu: ('xpath', '//*[@aria-label=\\'Kapat \"x\"\\']')"));
  // The text is matched with contains, so "Giriş" is enough to describe the button "Giriş yap".
  EXPECT_TRUE(has_line(log_->lines(), "Locator Tag+Text ile bulundu (XPath): ('xpath', "
                                      "'//button[contains(normalize-space(.), \"Giriş\")]')"));
  // Tag and class alone are not taken as a locator. The page has two links with the class "dup",
  // so such a locator could not tell them apart.
  EXPECT_TRUE(has_line(log_->lines(), "ERROR Adım 61 (AI): Sağlanan element bilgisiyle ({'tag': 'a', 'class': "
                                      "'dup'}) güvenilir bir locator üretilemedi."));
}

// AI steps as the script generator writes them, in a suite script and in a
// single-case script, run end to end against the scripted model.
TEST_F(AiStepsTest, GeneratedScriptsRunNaturalLanguageSteps) {
  using namespace korvane::e2e;
  // Both generated scripts send these instructions, so rules keyed by the text serve them in any
  // order.
  backend().model_script().add_rule(
      "Kullanıcı adına ada yaz",
      {R"({"action": "type", "locator_strategy": "id", "locator_value": "user", "value": "ada"})", 0});
  backend().model_script().add_rule(
      "Giriş düğmesine bas", {"```json\n{\"action\": \"click\", \"locator_strategy\": \"xpath\", \"locator_value\": "
                              "\"//button[@id='login']\"}\n```",
                              0});
  const auto ai_step = [](std::int64_t id, std::int64_t order, const std::string& command) {
    // Ids and keys follow from the step id: step 7001 gets action 70010 and stores its reply under
    // "$yanit7001", the name read back at the end.
    return step(id, order, action(id * 10, "ai", "AI adımı"), {{"text", command}, {"$yanit" + std::to_string(id), ""}});
  };
  const Json steps = Json::array({ai_step(7001, 1, "Kullanıcı adına ada yaz"), ai_step(7002, 2, "Giriş düğmesine bas")});
  // The lookup callback finds nothing and the second one ignores its text, so the scripts are made
  // from the records below alone.
  scriptgen::TestWriterHelper writer([](std::int64_t, const std::string&) { return std::nullopt; },
                                     [](const std::string&) {});

  // The suite carries each command twice, in the step and in a binding for the same case, step and
  // "text" key, with equal wording so the rules match whichever the generator uses.
  auto suite_record = model::read_record<model::TestSuiteDTO>(
      suite(81, Json::array({test_case(801, "AI case", ai_page("page.html"), steps)}),
            Json::array({binding(1, 81, 801, 7001, "text", "Kullanıcı adına ada yaz"),
                         binding(2, 81, 801, 7002, "text", "Giriş düğmesine bas")})));
  auto case_record = model::read_record<model::TestCaseDTO>(test_case(802, "AI case", ai_page("page.html"), steps));
  const std::vector<std::pair<std::string, std::vector<std::string>>> scripts = {
      {"suite", writer.generate_selenium_script(9001, suite_record, "suite-run")},
      {"single case", writer.test_generate_selenium_script(case_record)},
  };
  for (const auto& [name, lines] : scripts) {
    SCOPED_TRACE(name);
    std::string script;
    for (const auto& l : lines) script += l + "\n";
    // Without this check, a generator that dropped the AI steps would show up only as a puzzling
    // page state further down.
    ASSERT_NE(script.find("interpret_and_execute_ai_command("), std::string::npos) << script;
    auto h = runtime();
    const auto result = python::run_step_script(script, {h, "suite-run", kUser});
    ASSERT_TRUE(result.ok) << result.trace << "\n" << script;
    // runtime() has reloaded the page for this script, so the typed text cannot be left over from
    // the previous one.
    EXPECT_EQ(h->driver()->execute_script("return document.getElementById('user').value").json(), "ada");
    EXPECT_EQ(page_status(*h), "giriş yapıldı");
    int ai_successes = 0;
    for (const auto& c : services_->calls()) ai_successes += c == "status SUCCESS";
    // A lower bound, because the actions inside the AI steps and other steps of the script may
    // publish successes as well.
    EXPECT_GE(ai_successes, 2);
    EXPECT_TRUE(ValueStore::instance().read("$yanit7001").has_value());
  }
}

}  // namespace

// The environment has to be registered before RUN_ALL_TESTS, and GoogleTest takes ownership of the
// pointer, so it is not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new BrowserEnvironment);
  return RUN_ALL_TESTS();
}
