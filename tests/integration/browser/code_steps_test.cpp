// JavaScript, the author's own code and alert dialogs through the step
// runtime, against headless Chromium; records on the reference backend,
// status messages on the fixture broker.

#include "browser_env.hpp"

#include "browser/value_store.hpp"
#include "common/python_json.hpp"
#include "model/reader.hpp"
#include "python/runtime_module.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/web_driver.hpp"

#include <filesystem>

using namespace korvane;
using namespace korvane::browser;
using namespace korvane::browser::testing;

namespace {

// Drives code, JavaScript and alert steps through a SeleniumHelper over the suite's one browser
// session, then compares what each step left behind: the noted service calls, the backend's
// records and uploads, the broker's messages, the captured log and the page itself. The runtime()
// call comes first in a test or loop pass, because it reloads the page and sets the starting
// points from which details() and new_uploads() count. Most steps run as Python scripts through
// run(); two alert tests call the helper directly so that they can check the C++ exception type.
const std::string kUser = process_user("browser-code-user");
using Json = nlohmann::ordered_json;

// Adds to the suite fixture a way to start each case from a known page and known counts. One test
// may run several cases on the same driver, services and log, so what must not carry over is reset
// in runtime().
class CodeStepsTest : public BrowserSuiteTest {
 protected:
  CodeStepsTest() : BrowserSuiteTest(kUser) {}

  // Builds a new helper on the shared driver; execution_type selects how the steps report. The
  // call list is cleared and both counts are taken after the page load, just before the caller
  // acts. The status queue is not emptied here: a case that leaves messages unread passes them on
  // to the next status_messages() call in the same test.
  std::shared_ptr<SeleniumHelper> runtime(const std::string& execution_type) {
    auto h = std::make_shared<SeleniumHelper>(helper_->driver(), nullptr, "run-key", "suite-run", nullptr, kUser,
                                              execution_type, services_);
    // A fresh load drops page state such as window.answer or typed text that an earlier case left
    // in the shared session.
    h->driver()->get(page("steps.html"));
    services_->clear();
    mark_details();
    uploads_before_ = backend().uploads().size();
    return h;
  }
  Json js(SeleniumHelper& h, const std::string& script) { return h.driver()->execute_script(script).json(); }
  // Needs at least one upload on the backend, so it is used only where the case expects one.
  std::string last_upload_url() { return backend().uploads().back().cdn_url; }
  // The backend outlives the single test and its upload list keeps growing, so only the difference
  // from the count taken in runtime() belongs to the current case.
  std::size_t new_uploads() { return backend().uploads().size() - uploads_before_; }

  std::size_t uploads_before_ = 0;
};

TEST_F(CodeStepsTest, PythonAndCommandsDifferOnlyInTheStatusMessage) {
  struct Case {
    std::string op;
    std::string execution_type;
    std::vector<std::string> calls;
    std::size_t messages;
  };
  // The two inputs act separately: the execution type alone decides the upload, while the status
  // message needs both "python" and "test_execution_request". So "commands" with
  // "test_execution_request" still uploads but publishes 0 messages.
  const std::vector<Case> cases = {
      {"python", "test_execution_request", {"upload 1/10", "status SUCCESS", "detail SUCCESS"}, 1},
      {"commands", "test_execution_request", {"upload 1/10", "detail SUCCESS"}, 0},
      {"python", "test_case_execution_request", {"detail SUCCESS"}, 0},
      {"commands", "test_case_execution_request", {"detail SUCCESS"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.execution_type);
    auto h = runtime(c.execution_type);
    const auto result = run(h, "seleniumHelper." + c.op +
                                   "(\"21\", \"Topla\", [], \"oldu\", \"olmadı\", \"x = 1 + 1\")\n");
    ASSERT_TRUE(result.ok) << result.trace;
    // Order matters in this comparison: upload, then status, then detail. The expected upload is
    // 1/10 for step 21 here and for step 24 further down, so its second part does not follow the
    // step id; JavaScript step 31 expects 1/31.
    EXPECT_EQ(services_->calls(), c.calls);
    const auto d = details();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["status"], "SUCCESS");
    EXPECT_EQ(d[0]["log"], "Commands başarıyla çalıştırıldı: Topla\noldu") << "names the action, not the code";
    const std::string reference = d[0]["screenShotPath"].get<std::string>();
    if (c.execution_type == "test_execution_request") {
      EXPECT_EQ(reference, last_upload_url());
    } else {
      // Without an upload the record carries a local file path instead of a CDN address, so the
      // file itself must be there.
      EXPECT_EQ(new_uploads(), 0u);
      EXPECT_TRUE(std::filesystem::exists(reference)) << reference;
    }
    // Reading drains the queue, so each pass counts its own messages only.
    EXPECT_EQ(status_messages().size(), c.messages);
    EXPECT_FALSE(has_line(log_->lines(), "oldu")) << "the success message is not logged";
  }
}

TEST_F(CodeStepsTest, CodeSeesTheRuntimeItsParametersAndTheValueStore) {
  auto h = runtime("test_case_execution_request");
  // The store is one instance for C++ and Python: this value is read inside the code, and $seen
  // travels the other way.
  ValueStore::instance().write("$greeting", "merhaba");
  // The asserts inside the code string run within the step, so a failing one turns up as a failed
  // script with its trace. Python looks up names used in a function among the globals, so typed()
  // would raise NameError if self and stepId were given to the code merely as locals. It returns
  // the field's "merhaba" plus the step id "22". The last assert stands outside the string and
  // checks the script's own globals.
  const auto result = run(h,
                          "code = '''\n"
                          "assert self.key == 'run-key' and stepId == '22' and actionName == 'Kod'\n"
                          "assert status == 'SUCCESS' and page_name == 'Adım Sayfası' and command_to_execute == 'Kod'\n"
                          "assert sspath is None and result_url is None and seconds > 0 and actionParams == []\n"
                          "self.driver.find_element(By.ID, 'name').send_keys(shared_data.read('$greeting'))\n"
                          "shared_data.write('$seen', self.driver.title)\n"
                          "self.logger.info('kod içinden')\n"
                          "def typed():\n"
                          "    return self.driver.find_element(By.ID, 'name').get_attribute('value') + stepId\n"
                          "assert typed() == 'merhaba22', 'functions in the code see the runtime and the parameters'\n"
                          "assert [actionName for _ in range(2)] == ['Kod', 'Kod']\n"
                          "status = 'CHANGED'\n"
                          "'''\n"
                          "seleniumHelper.python(\"22\", \"Kod\", [], \"ok\", \"bad\", code)\n"
                          "assert 'status' not in globals(), 'locals of the code stay in the code'\n");
  ASSERT_TRUE(result.ok) << result.trace;
  EXPECT_EQ(js(*h, "return document.getElementById('name').value"), "merhaba");
  EXPECT_EQ(ValueStore::instance().read("$seen").value_or(""), "Adım Sayfası");
  EXPECT_TRUE(has_line(log_->lines(), "INFO kod içinden"));
  ASSERT_EQ(details().size(), 1u);
  EXPECT_EQ(details()[0]["status"], "SUCCESS") << "assigning status inside the code changes nothing";
}

// The action name here is itself a Python statement that sets a page variable. As runtime() has
// just reloaded the page, a 7 in window.ran can only come from this run.
TEST_F(CodeStepsTest, EmptyCodeTextRunsTheActionNameAsCode) {
  auto h = runtime("test_case_execution_request");
  const auto result =
      run(h, "seleniumHelper.commands(stepId=\"23\", actionName=\"self.driver.execute_script('window.ran = 7')\", "
             "successMessage=\"ok\", errorMessage=\"bad\", text=\"\")\n");
  ASSERT_TRUE(result.ok) << result.trace;
  EXPECT_EQ(js(*h, "return window.ran"), 7);
  EXPECT_TRUE(has_line(log_->lines(), "INFO Executing command: self.driver.execute_script('window.ran = 7')"));
}

TEST_F(CodeStepsTest, FailingCodeIsReportedAndReachesTheScriptUnchanged) {
  struct Case {
    std::string code;
    std::string python_error;  // what the script sees
    std::string shown;         // the error's text in the step message
  };
  // Three different points of failure: an exception while running, code that does not even
  // compile, and an error raised by the browser driver.
  const std::vector<Case> cases = {
      {"raise ValueError('boom')", "ValueError: boom", "boom"},
      {"shared_data.write('k',", "SyntaxError", "'(' was never closed"},
      {"self.driver.find_element(By.ID, 'yok')", "NoSuchElementException", "no such element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto h = runtime("test_execution_request");
    // Quoting turns the code into a Python string literal, so its own quotes and line breaks
    // survive inside the script. The wait() after the step gives a swallowed error somewhere to go
    // on to: the script would then end with ok set.
    const auto result = run(h, "seleniumHelper.python(\"24\", \"Dene\", [], \"ok\", \"bad\", " +
                                   python_json::quote(c.code) + ")\nseleniumHelper.wait()\n");
    ASSERT_FALSE(result.ok);
    EXPECT_NE(result.error.find(c.python_error), std::string::npos) << result.error;
    EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 1/10", "status ERROR", "detail ERROR"}));
    const auto d = details();
    ASSERT_EQ(d.size(), 1u);
    const std::string log = d[0]["log"].get<std::string>();
    // The middle of the message is the error's own text, which may be long for driver errors, so
    // the fixed start and end are checked separately from it.
    EXPECT_TRUE(log.starts_with("Commands çalıştırılırken hata oluştu: Dene -> ")) << log;
    EXPECT_NE(log.find(c.shown), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\nbad")) << log;
    EXPECT_TRUE(has_line(log_->lines(), "ERROR Commands çalıştırılırken hata oluştu: Dene -> "));
  }
}

// An error whose own text says nothing (selenium's TimeoutException from a
// WebDriverWait is only "Message: ") is named by its class in the step
// message, in both reporting modes; the script still gets the error itself.
TEST_F(CodeStepsTest, AnErrorWithoutTextIsNamedByItsClass) {
  struct Case {
    std::string code;
    std::string shown;
  };
  // Blank text counts as no text: ValueError('  ') is shown as "ValueError". KeyError puts its key
  // in quotes when turned into text, hence "'yok'" with the quotes kept.
  const std::vector<Case> cases = {
      {"from selenium.webdriver.support.ui import WebDriverWait\n"
       "WebDriverWait(driver, 0.2).until(lambda d: False)",
       "TimeoutException"},
      {"raise TimeoutException()", "TimeoutException"},
      {"raise ValueError('  ')", "ValueError"},
      {"raise KeyError('yok')", "'yok'"},  // a text, however short, is kept
  };
  for (const char* type : {"test_execution_request", "test_case_execution_request"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.code);
      auto h = runtime(type);
      const auto result = run(h, "seleniumHelper.python(\"25\", \"Etkin liste\", [], \"ok\", \"bad\", " +
                                     python_json::quote(c.code) + ")\nseleniumHelper.wait()\n");
      ASSERT_FALSE(result.ok);
      const auto d = details();
      ASSERT_EQ(d.size(), 1u);
      // The shown part is fully known here, so the whole message is compared, for example "...
      // Etkin liste -> ValueError\nbad".
      EXPECT_EQ(d[0]["log"], "Commands çalıştırılırken hata oluştu: Etkin liste -> " + c.shown + "\nbad");
      EXPECT_TRUE(has_line(log_->lines(), "ERROR Commands çalıştırılırken hata oluştu: Etkin liste -> " + c.shown));
    }
  }
}

// Unlike python and commands, a failing javascript step only reports: the script goes on to wait()
// and ends ok even for "return (". The caller learns of the failure from the ERROR record and
// message.
TEST_F(CodeStepsTest, JavaScriptReportsItsResultAndNeverStopsTheScript) {
  struct Case {
    std::string script;
    std::string status;
    std::string log_start;
  };
  // Results appear as Python would print them: no return value gives None, true gives True, and
  // strings get single quotes. The error case stops at "Detay: " because the text after it comes
  // from the browser.
  const std::vector<Case> cases = {
      {"return 42", "SUCCESS", "JavaScript başarıyla çalıştırıldı (Hesap). Sonuç: 42\nok"},
      {"document.title = 'Yeni'", "SUCCESS", "JavaScript başarıyla çalıştırıldı (Hesap). Sonuç: None\nok"},
      {"return {a: [1, 'b', true]}", "SUCCESS",
       "JavaScript başarıyla çalıştırıldı (Hesap). Sonuç: {'a': [1, 'b', True]}\nok"},
      {"return (", "ERROR", "JavaScript çalıştırılırken hata oluştu (Hesap). bad\nDetay: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto h = runtime("test_execution_request");
    const auto result = run(h, "seleniumHelper.javascript(stepId=\"31\", step_name=\"Hesap\", successMessage=\"ok\", "
                               "errorMessage=\"bad\", actionParams=[], script=" +
                                   python_json::quote(c.script) +
                                   ")\n"
                                   "seleniumHelper.wait()\n");
    ASSERT_TRUE(result.ok) << result.trace;
    // Here the detail goes out before the status message, the reverse of the python step's order.
    EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 1/31", "detail " + c.status, "status " + c.status}));
    const auto d = details();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0]["log"].get<std::string>().starts_with(c.log_start)) << d[0]["log"];
    EXPECT_EQ(d[0]["screenShotPath"], last_upload_url());
    const auto messages = status_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["status"], c.status);
    EXPECT_TRUE(has_line(log_->lines(), "INFO Adım 31 (Hesap): JavaScript çalıştırılıyor: " + c.script));
  }
}

TEST_F(CodeStepsTest, AlertStepsAnswerTheDialogAndReportTheLocalScreenshot) {
  struct Case {
    std::string op;
    std::string execution_type;
    bool answer;
    std::string log;
  };
  // The third row repeats the first under the other execution type with the same expectations,
  // since alert steps report alike in both.
  const std::vector<Case> cases = {
      {"accept_alert", "test_execution_request", true, "Alert accepted: Devam edilsin mi?"},
      {"dismiss_alert", "test_execution_request", false, "Alert dismissed: Devam edilsin mi?"},
      {"accept_alert", "test_case_execution_request", true, "Alert accepted: Devam edilsin mi?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.execution_type);
    auto h = runtime(c.execution_type);
    // The dialog has to be open before the step starts; the step answers it but does not open it.
    h->driver()->find_element(webdriver::By::id("ask")).click();
    const auto result = run(h, "seleniumHelper." + c.op + "(\"41\")\n");
    ASSERT_TRUE(result.ok) << result.trace;
    EXPECT_EQ(js(*h, "return window.answer"), c.answer);
    // No upload and no status message, even under "test_execution_request", where a python step
    // would produce both.
    EXPECT_EQ(services_->calls(), (std::vector<std::string>{"detail SUCCESS"}));
    const auto d = details();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["log"], c.log);
    EXPECT_EQ(d[0]["pageName"], "Adım Sayfası") << "the title is read once the dialog is gone";
    EXPECT_TRUE(std::filesystem::exists(d[0]["screenShotPath"].get<std::string>())) << "never uploaded";
    EXPECT_EQ(new_uploads(), 0u);
    EXPECT_TRUE(status_messages().empty());
    EXPECT_FALSE(has_line(log_->lines(), c.log)) << "alert steps do not log their message";
  }
}

// Nothing on the freshly loaded page has opened a dialog, so the step ends in a TimeoutException.
// It is recorded first and then raised, unlike a failing javascript step. The record still names
// an existing local screenshot.
TEST_F(CodeStepsTest, AlertStepWithoutADialogReportsAndRaises) {
  auto h = runtime("test_execution_request");
  const auto result = run(h, "seleniumHelper.dismiss_alert(stepId=\"42\", successMessage=\"ok\", "
                             "errorMessage=\"bad\", actionParams=[])\n");
  ASSERT_FALSE(result.ok);
  EXPECT_NE(result.error.find("TimeoutException"), std::string::npos) << result.error;
  const auto d = details();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["status"], "ERROR");
  EXPECT_TRUE(d[0]["log"].get<std::string>().starts_with("Alert not found: ")) << d[0]["log"];
  EXPECT_TRUE(std::filesystem::exists(d[0]["screenShotPath"].get<std::string>()));
  EXPECT_EQ(new_uploads(), 0u);
}

// Answering the dialog opens a second one, so the page title cannot be read
// afterwards: the step is still reported, with that error, and raises it.
TEST_F(CodeStepsTest, AlertStepWhoseAnswerOpensAnotherDialogStillReports) {
  auto h = runtime("test_case_execution_request");
  h->driver()->find_element(webdriver::By::id("ask-twice")).click();
  // The error arises after the first dialog was accepted, so the record says ERROR although the
  // answer took effect. Its log also begins with "Alert not found: ", so that prefix alone does
  // not mean that no dialog was there.
  EXPECT_THROW(h->accept_alert(Json("44")), webdriver::UnexpectedAlertPresentException);
  EXPECT_EQ(js(*h, "return window.answer"), true) << "the first dialog was accepted";
  const auto d = details();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0]["status"], "ERROR");
  EXPECT_TRUE(d[0]["log"].get<std::string>().starts_with("Alert not found: ")) << d[0]["log"];
  // The title could not be read, so the page name is null rather than an empty or old title.
  EXPECT_TRUE(d[0]["pageName"].is_null()) << d[0]["pageName"];
}

TEST_F(CodeStepsTest, AlertStepWithAnAiStepIdAnswersThenFailsOnTheRecord) {
  auto h = runtime("test_case_execution_request");
  h->driver()->find_element(webdriver::By::id("ask")).click();
  // The id "43_ai" is rejected with a ValidationError only after the dialog has been answered, so
  // the page has changed but no record reaches the backend.
  EXPECT_THROW(h->accept_alert(Json("43_ai")), model::ValidationError);
  EXPECT_EQ(js(*h, "return window.answer"), true) << "the alert was answered first";
  EXPECT_TRUE(details().empty());
}

}  // namespace

// The environment must be registered before RUN_ALL_TESTS, which sets it up ahead of the first
// suite; SetUpTestSuite already needs the backend settings and the chosen platform. GoogleTest
// takes ownership of the object and deletes it, so it is not freed here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new BrowserEnvironment());
  return RUN_ALL_TESTS();
}
