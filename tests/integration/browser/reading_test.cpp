// Reading and verification steps against headless Chromium (and a visible one
// under Xvfb for agent mode): global parameters on the reference backend's
// store, status messages on the fixture broker, generated scripts run end to end.

#include "browser_env.hpp"

#include "browser/value_store.hpp"
#include "model/reader.hpp"
#include "python/runtime_module.hpp"
#include "reporting/rabbitmq_sender.hpp"
#include "reporting/backend_logs.hpp"
#include "scriptgen/script_writer.hpp"
#include "support/chromium_support.hpp"
#include "webdriver/errors.hpp"

#include <filesystem>

using namespace korvane;
using namespace korvane::browser;
using namespace korvane::browser::testing;

namespace {

// The fixture, the helpers built in the tests and the script runs all take this one user name.
const std::string kUser = process_user("browser-reading-user");
using Json = nlohmann::ordered_json;

// The id stays empty and the tag and last number are fixed, so the tables below vary only the key
// and the value.
model::ActionParameterDTO param(std::string key, std::string value) {
  return {std::nullopt, std::move(key), std::move(value), "span", 1};
}

// A value that is null or not a string gives false instead of making get<std::string>() throw, so
// a record without a log shows up as a failed expectation.
bool starts_with(const Json& text, const std::string& prefix) {
  return text.is_string() && text.get<std::string>().starts_with(prefix);
}

// Fixture that isolates one step at a time. mark() draws a line, the step runs, and details(),
// last_detail() and services_->calls() then show only what came after that line. A test that runs
// several steps must call mark() between them, or the exact comparisons of calls see the earlier
// ones too.
class ReadingTest : public BrowserSuiteTest {
 protected:
  ReadingTest() : BrowserSuiteTest(kUser) {}

  // Builds a helper on the fixture's existing driver, with the recording services and the given
  // execution type. The page is loaded before mark(), so anything recorded during set-up stays out
  // of the step's results.
  std::shared_ptr<SeleniumHelper> runtime(const std::string& execution_type) {
    auto h = std::make_shared<SeleniumHelper>(helper_->driver(), nullptr, "run-key", "suite-run", nullptr, kUser,
                                              execution_type, services_);
    h->driver()->get(page("reading.html"));
    mark();
    return h;
  }
  // Starts a new observation window: the recorded calls are cleared and the current number of
  // backend records becomes the offset. The result of status_messages() is dropped on purpose: the
  // call takes away messages left by earlier steps, which the later checks for exactly one message
  // would otherwise count.
  void mark() {
    services_->clear();
    before_ = backend().test_log_details().size();
    status_messages();
  }
  // Copies the records added since the last mark(). The backend's list is never cleared here, only
  // skipped by offset, so it must not shrink between mark() and this call.
  std::vector<Json> details() {
    auto all = backend().test_log_details();
    return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
  }
  // Gives null when the step recorded nothing, because back() on an empty vector is undefined.
  Json last_detail() {
    const auto d = details();
    return d.empty() ? Json() : d.back();
  }
  // Expands short names into the recorder's text form: {"detail", "status"} with "ERROR" becomes
  // "detail ERROR", "status ERROR". A bare "upload" carries no status. The order is kept, so
  // comparing with the result also checks the sequence of calls.
  std::vector<std::string> calls(std::initializer_list<std::string> parts, const std::string& status) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p == "upload" ? p : p + " " + status);
    return out;
  }

  // Number of backend records that existed at the last mark(), which is also the index of the
  // first record of the current step.
  std::size_t before_ = 0;
};

// ---- assertion ------------------------------------------------------------------

enum class Outcome { holds, fails, number, missing_type, missing_expected, missing_actual, unsupported };

// Maps an outcome to the start of the log text it must produce. Failed comparisons and failed
// number conversions carry the general error wrapper in front; missing or unsupported parameters
// do not. Both missing-value outcomes share one prefix, so the table does not tell them apart. A
// new outcome needs its own case: the empty string returned at the end would match every log text.
std::string prefix_of(Outcome o) {
  const std::string wrap = "Assertion adımı (51: Karşılaştır) işlenirken genel hata: ";
  switch (o) {
    case Outcome::holds: return "Assertion Başarılı (Karşılaştır): ";
    case Outcome::fails: return wrap + "Assertion BAŞARISIZ (Karşılaştır): ";
    case Outcome::number: return wrap + "could not convert string to float: ";
    case Outcome::missing_type: return "Assertion Hatası (Karşılaştır): 'assertionType' parametresi listede";
    case Outcome::missing_expected: return "Assertion Hatası (Karşılaştır): '";
    case Outcome::missing_actual: return "Assertion Hatası (Karşılaştır): '";
    case Outcome::unsupported: return "Assertion Hatası (Karşılaştır): Desteklenmeyen assertionType: '";
  }
  return {};
}

// Builds the three-entry parameter list of an assertion. The key of the type is an argument so
// that a test can pass a wrongly cased one. A null value still leaves its entry in the list, so
// "missing" in the tables means an entry whose value is null, not an absent key.
Json params(const std::string& type_key, const Json& type, const Json& actual, const Json& expected) {
  return Json::array({Json{{"key", type_key}, {"value", type}}, Json{{"key", "actual"}, {"value", actual}},
                      Json{{"key", "expected"}, {"value", expected}}});
}

// Runs every row through one helper and checks five things: the kind of exception, the order of
// the service calls, the record's status, the start of its log text and the single broker message.
TEST_F(ReadingTest, AssertionTypesHoldFailAndReportAsTheTableSays) {
  // The names are seeded so that the source of a value can be seen: $n and $word exist only in the
  // store, $fromdb has different values in store and backend, and $nowhere is in neither.
  ValueStore::instance().write("$n", "15");
  ValueStore::instance().write("$word", "abc");
  ValueStore::instance().write("$fromdb", "store-value");
  backend().set_global_param("7", "$fromdb", "db-value");
  // A parameter the backend knows but holds as null counts as not found, so the row for this name
  // expects the store's "from-store".
  backend().set_global_param("7", "$nullindb", nullptr);
  ValueStore::instance().write("$nullindb", "from-store");
  struct Case {
    std::string type;
    Json actual, expected;
    Outcome outcome;
  };
  // A default-constructed Json is null, which stands for a value that was not given.
  const Json none;
  // Values follow Python's rules. Text forms are compared, so 15.0 equals "15.0" and true equals
  // "True"; 0 and false count as empty. For numbers " 20 " is trimmed and 20 > 30 fails as a
  // comparison, true counts as 1 so 1 < 1 fails, and "0x10" cannot be converted. A missing
  // expected value is reported before an unsupported type. An unresolved name satisfies IS_EMPTY
  // and IS_NULL but is a missing actual value for IS_NOT_EMPTY.
  const std::vector<Case> cases = {
      {"EQUALS", "$n", 15, Outcome::holds},  // text 15 and number 15 share their text form
      {"equals", 15.0, "15.0", Outcome::holds},
      {"EQUALS", true, "True", Outcome::holds},
      {"EQUALS", "$fromdb", "db-value", Outcome::holds},  // the backend wins over the store
      {"EQUALS", "$nullindb", "from-store", Outcome::holds},
      {"EQUALS", "a", "b", Outcome::fails},
      {"NOT_EQUALS", "a", "b", Outcome::holds},
      {"CONTAINS", "149,90 TL", "90", Outcome::holds},
      {"CONTAINS", "149,90 TL", "tl", Outcome::fails},  // case-sensitive
      {"NOT_CONTAINS", "149,90 TL", "USD", Outcome::holds},
      {"STARTS_WITH", "İstanbul'da", "İstanbul", Outcome::holds},
      {"ENDS_WITH", "İstanbul'da", "İst", Outcome::fails},
      {"IS_EMPTY", "", none, Outcome::holds},
      {"IS_EMPTY", 0, none, Outcome::holds},
      {"IS_EMPTY", false, none, Outcome::holds},
      {"IS_EMPTY", "$nowhere", none, Outcome::holds},
      {"IS_NOT_EMPTY", "x", none, Outcome::holds},
      {"IS_NOT_EMPTY", "$nowhere", none, Outcome::missing_actual},
      {"GREATER_THAN", "$n", "9.5", Outcome::holds},
      {"GREATER_THAN", " 20 ", 30, Outcome::fails},
      {"GREATER_THAN", "\xc2\xa0" "149.90\xe2\x80\xaf", 100, Outcome::holds},  // float() strips Unicode spaces
      {"LESS_THAN", 1, true, Outcome::fails},
      {"GREATER_THAN", "$word", 15, Outcome::number},
      {"LESS_THAN", 3, "0x10", Outcome::number},
      {"IS_NULL", "$nowhere", none, Outcome::holds},
      {"IS_NOT_NULL", "$n", none, Outcome::holds},
      {"IS_NULL", "x", none, Outcome::fails},
      {"MATCHES", "a", "a", Outcome::unsupported},
      {"MATCHES", "a", none, Outcome::missing_expected},
      {"EQUALS", "a", none, Outcome::missing_expected},
      {"", "a", "a", Outcome::missing_type},
      {"EQUALS", none, "a", Outcome::missing_actual},
  };
  auto h = runtime("test_case_execution_request");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.actual.dump() + " " + c.expected.dump());
    mark();
    // Stays "nothing" when the call returns normally. For an exception of another type the message
    // itself is stored, so the mismatch printed below shows what was thrown.
    std::string raised = "nothing";
    try {
      h->assertion("51", "7", {"Karşılaştır", "oldu", "olmadı"}, params("AssertionType", c.type, c.actual, c.expected));
    } catch (const AssertionFailure&) {
      raised = "assertion";
    } catch (const std::invalid_argument&) {
      raised = "number";
    } catch (const std::exception& e) {
      raised = e.what();
    }
    const bool holds = c.outcome == Outcome::holds;
    // Only a failed comparison and a failed conversion leave the call as exceptions. Missing
    // parameters and an unknown type are reported with status ERROR, but the call returns and a
    // script would carry on.
    const std::string expected_raise =
        c.outcome == Outcome::fails ? "assertion" : c.outcome == Outcome::number ? "number" : "nothing";
    EXPECT_EQ(raised, expected_raise);
    const std::string status = holds ? "SUCCESS" : "ERROR";
    EXPECT_EQ(services_->calls(), calls({"detail", "status"}, status)) << "no screenshot, status message always";
    const auto d = last_detail();
    EXPECT_EQ(d["status"], status);
    EXPECT_TRUE(d["screenShotPath"].is_null());
    EXPECT_TRUE(starts_with(d["log"], prefix_of(c.outcome))) << d["log"];
    EXPECT_EQ(status_messages().size(), 1u);
  }
}

// The table test compares only the start of each message; here the full text is fixed, including
// where the caller's success and error messages are placed.
TEST_F(ReadingTest, AssertionMessagesAndTheTypeKeyAreExact) {
  auto h = runtime("test_execution_request");
  ValueStore::instance().write("$n", "15");
  // The stored text "15" and the JSON number 15 both appear as '15' in the message, since the
  // comparison works on text forms.
  h->assertion("51", "7", {"Karşılaştır", "oldu", "olmadı"}, params("AssertionType", "EQUALS", "$n", 15));
  EXPECT_EQ(last_detail()["log"],
            "Assertion Başarılı (Karşılaştır): EQUALS koşulu sağlandı. (Actual: '15', Expected: '15').\noldu");
  EXPECT_TRUE(has_line(log_->lines(), "INFO Değişken '$n' shared_data'dan bulundu: '15'"));

  mark();
  EXPECT_THROW(h->assertion("51", "7", {"Karşılaştır", "oldu", "olmadı"}, params("AssertionType", "EQUALS", "a", "b")),
               AssertionFailure);
  // The error message appears twice: the failure text already ends with it, and the general error
  // wrapper appends it once more.
  EXPECT_EQ(last_detail()["log"],
            "Assertion adımı (51: Karşılaştır) işlenirken genel hata: Assertion BAŞARISIZ (Karşılaştır): EQUALS "
            "koşulu sağlanamadı. Actual: 'a', Expected: 'b'.\nolmadı. olmadı");
  EXPECT_TRUE(has_line(log_->lines(), "ERROR Assertion karşılaştırması sırasında beklenmedik hata (Karşılaştır)."));

  mark();
  EXPECT_THROW(
      h->assertion("51", "7", {"Karşılaştır", "oldu", "olmadı"}, params("AssertionType", "GREATER_THAN", "abc", 1)),
      std::invalid_argument);
  // The log line names both operands in text form, while the backend record below carries only the
  // conversion error inside the wrapper.
  EXPECT_TRUE(has_line(log_->lines(), "ERROR Assertion Hatası (Karşılaştır): Sayısal karşılaştırma için değerler "
                                      "('abc', '1') uygun değil. olmadı\nDetay: could not convert string to float: 'abc'"));
  EXPECT_EQ(last_detail()["log"],
            "Assertion adımı (51: Karşılaştır) işlenirken genel hata: could not convert string to float: 'abc'. olmadı");

  mark();
  // Only the first letter of the key differs from the calls above. The type then counts as missing
  // and the call returns without throwing, although the values are equal.
  h->assertion("51", "7", {"Karşılaştır", "oldu", "olmadı"}, params("assertionType", "EQUALS", "a", "a"));
  EXPECT_TRUE(starts_with(last_detail()["log"], prefix_of(Outcome::missing_type))) << "the key is case-sensitive";
}

// Each row makes the backend lookup fail in another way and expects the same result: the value
// comes from the store and the assertion succeeds.
TEST_F(ReadingTest, FailedGlobalParameterLookupsFallBackToTheValueStore) {
  // The two sources hold different values on purpose. If the backend's "db-city" were used, the
  // comparison with "store-city" would fail and the call would throw.
  backend().set_global_param("7", "$city", "db-city");
  ValueStore::instance().write("$city", "store-city");
  auto h = runtime("test_case_execution_request");
  struct Case {
    std::string name;
    devbackend::Fault fault;
    std::string project;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"500", {.status = 500}, "7", "Değişken '$city' veritabanında bulunamadı veya format hatalı"},
      {"empty body", {.empty_body = true}, "7", "Değişken '$city' veritabanında bulunamadı veya format hatalı"},
      {"not JSON", {.non_json_body = true}, "7", "Değişken '$city' veritabanında bulunamadı veya format hatalı"},
      {"project id not a number", {}, "yedi", "ERROR Veritabanından '$city' sorgulanırken hata (shared_data denenecek)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last row sets no fault, because there the lookup must fail on the project id "yedi"
    // alone, with a backend that works normally.
    if (c.fault.status || c.fault.empty_body || c.fault.non_json_body)
      backend().set_fault("/api/project-global-params/project/", c.fault);
    // A fresh capture for each row is needed because the first three rows expect the same line; a
    // shared log would let an earlier row satisfy a later one.
    log_ = capture_testsuite_log();
    h->assertion("52", c.project, {"Şehir", "ok", "bad"}, params("AssertionType", "EQUALS", "$city", "store-city"));
    backend().clear_faults();
    EXPECT_TRUE(has_line(log_->lines(), c.line));
    EXPECT_EQ(last_detail()["status"], "SUCCESS") << last_detail()["log"];
  }
}

// ---- get_element_text -----------------------------------------------------------

TEST_F(ReadingTest, GetElementTextStoresWritesAndReportsInBackendMode) {
  // In each row, remove is the text to cut from what was read, stored is the value expected in
  // both the store and the backend, and line is a log line that proves which path was taken.
  struct Case {
    std::string id;
    std::optional<std::string> remove;
    std::string stored;
    std::string line;
  };
  // The price element reads "149,90 TL". Removing "TL" leaves a trailing blank that is trimmed
  // too, giving "149,90". A text that does not occur, such as "USD", leaves the value unchanged
  // and gives a warning, yet the step still succeeds.
  const std::vector<Case> cases = {
      {"price", "TL", "149,90", "INFO Adım 61: Çıkarma sonrası metin: '149,90'"},
      {"city", std::nullopt, "İstanbul'da", "değeri shared_data'ya '$oku' ile eklendi."},  // the input's value
      {"price", "USD", "149,90 TL", "WARNING Adım 61: Çıkarılacak metin 'USD' orijinal metinde ('149,90 TL') bulunamadı."},
      // A narrow no-break space before the currency goes like any blank.
      {"price-narrow", "TL", "149,90", "INFO Adım 61: Çıkarma sonrası metin: '149,90'"},
  };
  // Backend mode uploads and reports whatever the execution type.
  auto h = runtime("test_case_execution_request");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.remove.value_or("None"));
    mark();
    // Taken before the step, so that the check below proves exactly one new upload and back() is
    // that upload.
    const auto uploads = backend().uploads().size();
    h->get_element_text("61", {"id", c.id, {param("id", c.id)}}, "$oku", "7", "oldu", "olmadı", c.remove);
    EXPECT_EQ(ValueStore::instance().read("$oku").value_or("-"), c.stored);
    EXPECT_EQ(backend().global_param("7", "$oku").value_or(Json()), c.stored);
    EXPECT_TRUE(has_line(log_->lines(), c.line));
    // The upload has to come first because the detail record carries the address it returns, which
    // is compared further down.
    EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 7/61", "detail SUCCESS", "status SUCCESS"}));
    const auto d = last_detail();
    // When nothing was to be removed, the message shows None in that place.
    EXPECT_EQ(d["log"], "'" + c.stored + "' değeri '$oku' anahtarıyla başarıyla alındı ve saklandı (Gerekiyorsa '" +
                            c.remove.value_or("None") + "' çıkarıldı).\noldu");
    ASSERT_EQ(backend().uploads().size(), uploads + 1);
    EXPECT_EQ(d["screenShotPath"], backend().uploads().back().cdn_url);
    EXPECT_EQ(status_messages().size(), 1u);
  }
  EXPECT_TRUE(has_line(log_->lines(), "INFO GlobalParam Update başarılı"));
}

TEST_F(ReadingTest, GetElementTextFailuresAreReportedAndTheScriptGoesOn) {
  auto h = runtime("test_execution_request");
  // The element does not exist and there are no alternative parameters to try. The call must
  // return normally: an exception here would end the test.
  h->get_element_text("62", {"id", "yok", {}}, "$yok", "7", "oldu", "olmadı");
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 7/62", "detail ERROR", "status ERROR"}));
  EXPECT_TRUE(starts_with(last_detail()["log"],
                          "Metin alma/işleme sırasında hata (element id=yok for key '$yok'). olmadı\nDetay: Element "
                          "not found with any provided parameters"));
  // A failed read must not leave an entry behind, not even an empty one.
  EXPECT_FALSE(ValueStore::instance().read("$yok"));

  // A project id that is no number fails the global-parameter write with the
  // record's own error, after the value went into the store.
  mark();
  // The element is found this time, so the store gets "149,90" before the backend write fails. The
  // step is then reported as ERROR although the store keeps the new value.
  h->get_element_text("63", {"id", "total", {}}, "$toplam", "yedi", "oldu", "olmadı");
  EXPECT_EQ(ValueStore::instance().read("$toplam").value_or("-"), "149,90");
  EXPECT_EQ(last_detail()["status"], "ERROR");
  EXPECT_NE(last_detail()["log"].get<std::string>().find("projectId"), std::string::npos) << last_detail()["log"];
  EXPECT_FALSE(backend().global_param("yedi", "$toplam"));
}

// The backend not taking the value is an error of the step, not a success:
// a later read of the same name would get the backend's old value.
TEST_F(ReadingTest, GetElementTextReportsAGlobalParameterWriteTheBackendRefused) {
  auto h = runtime("test_case_execution_request");
  // An error status and a successful answer without a body must both count as a refused write.
  const std::vector<std::pair<std::string, devbackend::Fault>> faults = {{"500", {.status = 500}},
                                                                         {"empty body", {.empty_body = true}}};
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    // Set again in each round, so that the check for "old" after the step shows the backend's
    // value was left alone.
    backend().set_global_param("7", "$eski", "old");
    backend().set_fault("/api/project-global-params/update", fault);
    // Both the presence of the error line and the absence of the success line are checked, so the
    // log must hold nothing but this round.
    log_ = capture_testsuite_log();
    mark();
    h->get_element_text("64", {"id", "total", {}}, "$eski", "7", "oldu", "olmadı");
    backend().clear_faults();
    // After a refused write the two places differ: the store has the new value and the backend the
    // old one. The assertion at the end of the round shows which one a reader gets.
    EXPECT_EQ(ValueStore::instance().read("$eski").value_or("-"), "149,90");
    EXPECT_EQ(backend().global_param("7", "$eski").value_or(Json()), "old");
    EXPECT_TRUE(has_line(log_->lines(), "ERROR GlobalParam Update başarısız: backend değeri kaydetmedi"));
    EXPECT_FALSE(has_line(log_->lines(), "INFO GlobalParam Update başarılı"));
    EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 7/64", "detail ERROR", "status ERROR"}));
    EXPECT_TRUE(starts_with(last_detail()["log"], "'149,90' değeri '$eski' anahtarıyla shared_data'ya eklendi ama "
                                                  "global parametre güncellenemedi. olmadı"))
        << last_detail()["log"];

    // What the following assertion on the name sees: still the backend's value.
    h->assertion("65", "7", {"Oku", "ok", "bad"}, params("AssertionType", "EQUALS", "$eski", "old"));
    EXPECT_EQ(last_detail()["status"], "SUCCESS") << last_detail()["log"];
  }
}

// ---- visibility_check ------------------------------------------------------------

TEST_F(ReadingTest, VisibilityByTextByElementAndWithNeither) {
  // In each row, screenshot says whether the record must carry a picture path, whatever the
  // execution type; where the picture is kept depends on that type.
  struct Case {
    std::string name;
    std::optional<std::string> text;
    ActionParams params;
    std::string raised;  // "", "timeout", "value"
    std::string log;     // start of the reported message
    bool screenshot;
  };
  const std::string err = "olmadı";
  // Text is trimmed before the search, so "  149,90  " is reported as '149,90', and a text of
  // blanks only counts as not given and leaves the choice to the locator. Without a usable locator
  // either, the step raises a value error. A search by text takes a screenshot even when it times
  // out; a hidden element found by locator does not.
  const std::vector<Case> cases = {
      {"element text", "  149,90  ", {}, "", "Metin '149,90' başarıyla bulundu ve görünür durumda.\noldu", true},
      {"input value with apostrophe", "İstanbul'da", {}, "", "Metin 'İstanbul'da' başarıyla bulundu", true},
      {"both quote kinds", "Ayşe'nin \"kitabı\"", {}, "", "Metin 'Ayşe'nin \"kitabı\"' başarıyla bulundu", true},
      {"element", std::nullopt, {param("id", "price")}, "",
       "Element 'Görünür' (id='price') başarıyla bulundu ve görünür durumda.\noldu", true},
      {"By name found through the alternatives", "   ", {param("ID", "price")}, "", "Element 'Görünür' (ID='price')", true},
      {"hidden text", "Gizli metin", {}, "timeout",
       "Görünürlük kontrolü sırasında hata oluştu (metin 'Gizli metin'). olmadı\nDetay: Metin 'Gizli metin' belirtilen "
       "süre içinde sayfada bulunamadı veya görünür değil.\nolmadı",
       true},
      {"hidden element", std::nullopt, {param("id", "hidden")}, "timeout",
       "Görünürlük kontrolü sırasında hata oluştu (element 'Görünür' (id='hidden')). olmadı\nDetay: ", false},
      {"neither", " ", {}, "value", "Adım 71 (Görünür) için ne metin ne de geçerli locator sağlandı.\nolmadı", false},
  };
  // The whole table runs once for each execution type, because the type decides which services are
  // called and in what form the screenshot is kept.
  for (const std::string execution_type : {"test_execution_request", "test_case_execution_request"}) {
    auto h = runtime(execution_type);
    const bool cdn = execution_type == "test_execution_request";
    for (const auto& c : cases) {
      SCOPED_TRACE(execution_type + ": " + c.name);
      mark();
      std::string raised;
      try {
        // Unlike get_element_text, this step reports its failure and then throws, so both the
        // exception and the record are checked.
        h->visibility_check("71", "3", {"Görünür", "oldu", err}, c.params, c.text);
      } catch (const webdriver::TimeoutException&) {
        raised = "timeout";
      } catch (const std::invalid_argument& e) {
        raised = "value";
        EXPECT_STREQ(e.what(), "Görünürlük kontrolü için metin veya locator (by ve value) gereklidir.");
      }
      EXPECT_EQ(raised, c.raised);
      const std::string status = c.raised.empty() ? "SUCCESS" : "ERROR";
      // Here the status message goes out before the detail record, the reverse of the assertion
      // step. The case execution type sends neither upload nor status message. A successful row
      // gives "upload 3/71", "status SUCCESS", "detail SUCCESS" in suite mode and only "detail
      // SUCCESS" otherwise.
      std::vector<std::string> expected;
      if (cdn && c.screenshot) expected.push_back("upload 3/71");
      if (cdn) expected.push_back("status " + status);
      expected.push_back("detail " + status);
      EXPECT_EQ(services_->calls(), expected);
      const auto d = last_detail();
      EXPECT_EQ(d["status"], status);
      EXPECT_TRUE(starts_with(d["log"], c.log)) << d["log"];
      EXPECT_EQ(d["screenShotPath"].is_null(), !c.screenshot);
      // Without an upload the recorded path names a local file, which must really be there.
      if (c.screenshot && !cdn) {
        EXPECT_TRUE(std::filesystem::exists(d["screenShotPath"].get<std::string>()));
      }
    }
  }
  // XPath 1.0 string literals have no escape character, so a text with both kinds of quotes is cut
  // at the apostrophe and joined again with concat(): 'Ayşe', then "'", then 'nin "kitabı"'.
  EXPECT_TRUE(has_line(log_->lines(), "XPath ile kontrol ediliyor: //*[contains(text(), concat('Ayşe', \"'\", "
                                      "'nin \"kitabı\"')) or contains(@value, concat('Ayşe', \"'\", 'nin \"kitabı\"'))]"));
}

// ---- generated scripts, end to end --------------------------------------------------

Json action(const std::string& type, const std::string& name, Json locators) {
  return {{"id", 1},          {"actionName", name}, {"actionDescription", name}, {"actionType", type},
          {"pageName", "Sepet"}, {"platform", "WEB"}, {"actionParameters", std::move(locators)},
          {"successMessage", name + " oldu"}, {"errorMessage", name + " olmadı"}};
}
// Returns an array with a single entry, the form in which an action lists its parameters.
Json locator(const std::string& key, const std::string& value) {
  return Json::array({{{"id", 1}, {"key", key}, {"value", value}, {"tagName", "span"}, {"actionId", 1}}});
}
// The step id ties several places together: step_param repeats it, and in suite mode the bindings
// refer to it, so these must agree.
Json step(int id, int order, Json parameters, Json act) {
  return {{"id", id},
          {"testStepType", "TEST_STEP"},
          {"stepOrderNumber", order},
          {"testStepParameters", std::move(parameters)},
          {"actionDTO", std::move(act)}};
}
Json step_param(int step_id, const std::string& key, const std::string& value) {
  return {{"id", nullptr}, {"stepId", step_id}, {"key", key}, {"value", value}};
}
// The start page makes a generated script open the page itself, which adds one record before those
// of the steps.
Json test_case(int id, Json steps) {
  return {{"testCaseId", id},       {"testCaseName", "Fiyat"}, {"testCaseDescription", "Sepet fiyatı"},
          {"platform", "WEB"},      {"template", false},       {"projectId", 7},
          {"startPageUrl", page("reading.html")}, {"stepList", std::move(steps)}};
}

// The generator returns lines without line ends, and the runner takes one text. Each line gets its
// own newline, the last one included.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Generates Python for a suite and for a single case, runs both against the browser, and checks
// that a value read in the first step reaches the assertion in the second through its "$" name.
TEST_F(ReadingTest, GeneratedSuiteAndSingleCaseScriptsRunEndToEnd) {
  // The first callback lets the generator look up global parameters in the backend; what it passes
  // to the second is dropped.
  const scriptgen::TestWriterHelper writer(
      [](std::int64_t project, const std::string& key) { return reporting::get_param_by_project_id_and_key(project, key); },
      [](const std::string&) {});

  // Suite mode: parameters come from the suite's bindings.
  Json bindings = Json::array();
  int binding_id = 1;
  // The path in relatedParamId is what links a value to its step: bind(912, "remove", "TL") yields
  // "suite:9;case:91;step:912". Its numbers must match the suite, case and step ids used below.
  const auto bind = [&](int step_id, const std::string& key, const std::string& value) {
    bindings.push_back({{"id", binding_id++}, {"suiteId", 9}, {"key", key}, {"value", value},
                        {"relatedParamId", "suite:9;case:91;step:" + std::to_string(step_id)}});
  };
  bind(912, "remove", "TL");
  bind(913, "AssertionType", "EQUALS");
  bind(913, "actual", "$suitefiyat");
  bind(913, "expected", "149,90");
  bind(914, "text", "İstanbul'da");
  // The step parameters with a binding have empty values here, so the run can only succeed if the
  // generator takes them from the bindings. The "$suitefiyat" key has no binding; it names where
  // the price is stored.
  const Json suite_case = test_case(
      91, Json::array({step(912, 1, Json::array({step_param(912, "$suitefiyat", ""), step_param(912, "remove", "")}),
                            action("get", "Fiyatı oku", locator("ID", "price"))),
                       step(913, 2,
                            Json::array({step_param(913, "AssertionType", ""), step_param(913, "actual", ""),
                                         step_param(913, "expected", "")}),
                            action("assertion", "Fiyat doğru", Json::array())),
                       step(914, 3, Json::array({step_param(914, "text", "")}),
                            action("visibility_check", "Şehir görünür", Json::array()))}));
  auto suites = model::read_suite_list(Json::array({{{"id", 9},
                                                     {"testSuiteName", "Okuma"},
                                                     {"testSuiteDescription", "d"},
                                                     {"platform", "WEB"},
                                                     {"active", true},
                                                     {"projectId", 7},
                                                     {"caseList", Json::array({suite_case})},
                                                     {"testSuiteParameters", bindings}}}));
  // Both scripts are generated before either is run, so neither "$" name has been written by its
  // script at that point.
  const std::string suite_script = join(writer.generate_selenium_script(5, suites[0], "suite-run"));

  // Single-case mode: values come from the step; a "$" value the backend does
  // not know yet stays a name, which the assertion resolves at run time.
  auto single = model::read_test_case(test_case(
      92, Json::array({step(921, 1, Json::array({step_param(921, "$tekfiyat", ""), step_param(921, "remove", "TL")}),
                            action("get", "Fiyatı oku", locator("ID", "price"))),
                       step(922, 2, Json::array({step_param(922, "beklenen", "$tekfiyat")}),
                            action("assertion", "Toplam doğru", locator("ID", "total"))),
                       step(923, 3, Json::array({step_param(923, "metin", "Ayşe'nin \"kitabı\"")}),
                            action("visibility_check", "Alıntı görünür", Json::array()))})));
  // The assertion step here has a locator instead of a type and an actual value: the text of the
  // "total" element is compared with the price saved by the first step, "149,90" on both sides.
  const std::string single_script = join(writer.test_generate_selenium_script(single));

  for (const auto& [name, script, steps] :
       {std::tuple{"suite", suite_script, 4u}, std::tuple{"single case", single_script, 4u}}) {
    SCOPED_TRACE(std::string(name) + ":\n" + script);
    // A new helper for each script also sets a new mark, so the four records counted below belong
    // to this script alone.
    auto h = runtime("test_case_execution_request");
    const auto result = python::run_step_script(script, {h, "suite-run", kUser});
    ASSERT_TRUE(result.ok) << result.error << "\n" << result.trace;
    const auto d = details();
    // Stops the test on a wrong count, since the access to d[2] below would otherwise run past the
    // end.
    ASSERT_EQ(d.size(), steps) << "page, get, assertion, visibility";
    for (const auto& record : d) EXPECT_EQ(record["status"], "SUCCESS") << record["log"];
    EXPECT_TRUE(starts_with(d[2]["log"], "Assertion Başarılı (")) << d[2]["log"];
  }
  // Checked after both runs: each script wrote the price without its currency to the backend under
  // its own name.
  EXPECT_EQ(backend().global_param("7", "$suitefiyat").value_or(Json()), "149,90");
  EXPECT_EQ(backend().global_param("7", "$tekfiyat").value_or(Json()), "149,90");

  // A failing assertion stops the script with Python's AssertionError.
  auto h = runtime("test_case_execution_request");
  // With no type given, the assertion compares the element's text with text by EQUALS. The wait()
  // after it must not be reached, because the error ends the script.
  const auto failed = python::run_step_script(
      "seleniumHelper.assertion(stepId=\"93\", by=By.ID, value=\"price\", step_name=\"Yanlış\", successMessage=\"\", "
      "errorMessage=\"\", actionParams=[], text=\"0 TL\")\nseleniumHelper.wait()\n",
      {h, "suite-run", kUser});
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("AssertionError"), std::string::npos) << failed.error;
  // Only the assertion is recorded: this script opens no page, and the load done by runtime() came
  // before the mark.
  ASSERT_EQ(details().size(), 1u);
  EXPECT_TRUE(starts_with(details()[0]["log"], "Assertion adımı (93: Yanlış) işlenirken genel hata: Assertion "
                                               "BAŞARISIZ (Yanlış): EQUALS koşulu sağlanamadı. Actual: '149,90 TL', "
                                               "Expected: '0 TL'."));
}

// Checks operations that generated scripts do not use in the test above. The Python assert
// statements do the checking, and one that fails makes the run's result not ok.
TEST_F(ReadingTest, ScriptsReachTheReportingOperations) {
  auto h = runtime("test_case_execution_request");
  const auto result = python::run_step_script(
      "import korvane_runtime\n"
      "shot = driver.get_screenshot_as_png()\n"
      "assert seleniumHelper.compare_images(shot, shot) == (0, 0)\n"
      "assert seleniumHelper.some_image_processing_logic(shot) == (0, 0)\n"
      "assert seleniumHelper.gemini_service is None\n"
      "seleniumHelper.send_message_to_rabbitmq('5', 'SUCCESS')\n"
      "marker = object()\n"
      "own = korvane_runtime.SeleniumHelper(driver, marker, 'k', gemini_service=marker, username='u')\n"
      "assert own.logger is marker and own.gemini_service is marker\n"
      "seleniumHelper.updateGlobalParamValue('7', '$betik', 'değer')\n",
      {h, "suite-run", kUser});
  ASSERT_TRUE(result.ok) << result.error << "\n" << result.trace;
  EXPECT_EQ(backend().global_param("7", "$betik").value_or(Json()), "değer");

  // The reduced publisher declares nothing: a queue named "test_status" gets
  // {"stepId", "status"} through the default exchange.
  const int port = korvane::testing::rabbitmq_test_port();
  // The reduced publisher and the queue declaration must use the same broker and virtual host, so
  // they share these settings.
  const reporting::AmqpCredentials broker{"127.0.0.1", port, "guest", "guest", "/"};
  {
    // The queue must exist before the message is sent: the default exchange routes by queue name,
    // and a message without a matching queue is lost. The block closes this connection first, so
    // the publisher works on its own.
    reporting::AmqpConnection connection(broker);
    connection.declare_queue("test_status", false, false, false);
  }
  reporting::send_reduced_status_message("5", "SUCCESS", broker);
  // The text is compared exactly, including the blanks after colons and comma.
  EXPECT_EQ(korvane::testing::drain_queue(port, "test_status"),
            (std::vector<std::string>{R"({"stepId": "5", "status": "SUCCESS"})"}));
  // Removes the queue, so a later run does not start with leftovers.
  korvane::testing::delete_queue(port, "test_status");
}

// ---- agent mode ------------------------------------------------------------------

TEST(ReadingAgentMode, GetElementTextStoresAndWritesButReportsNothing) {
  // Agent mode drives Chrome whatever the platform: on its own display, and
  // the engine under test gets its own back afterwards.
  const auto display_before = env::get("DISPLAY");
  // Declared outside the inner block so that the display lives longer than the browser that draws
  // on it.
  korvane::testing::XvfbDisplay display;
  // The display and the mode are both set before the driver is prepared, because a browser process
  // takes its environment when it starts.
  env::set("DISPLAY", display.display());
  env::set("KORVANE_AGENT_MODE", "true");
  auto log = capture_testsuite_log();
  {
    // The inner block ends the life of this helper and the recorder before the shared driver is
    // reset.
    KorvaneHelper provision;
    provision.prepare_web_driver("chrome", "remote");
    auto services = std::make_shared<RecordingServices>();
    for (const std::string execution_type : {"test_execution_request", "test_case_execution_request"}) {
      SCOPED_TRACE(execution_type);
      // Built by hand because this test has no fixture: runtime() and mark() are not available,
      // which is also why the number of records is counted here.
      SeleniumHelper h(provision.driver(), nullptr, "agent-run", "agent-suite", nullptr, kUser, execution_type, services);
      h.driver()->get(page("reading.html"));
      const auto details = backend().test_log_details().size();
      // Three cases in a row: a text with a part removed, the value of an input, and an element
      // that does not exist. The last must not throw, and the first two must still reach both the
      // store and the backend.
      h.get_element_text("81", {"id", "price", {}}, "$ajanfiyat", "7", "oldu", "olmadı", "TL");
      h.get_element_text("82", {"id", "city", {}}, "$ajansehir", "7", "oldu", "olmadı");
      h.get_element_text("83", {"id", "yok", {}}, "$ajanyok", "7", "oldu", "olmadı");
      EXPECT_EQ(ValueStore::instance().read("$ajanfiyat").value_or("-"), "149,90");
      EXPECT_EQ(ValueStore::instance().read("$ajansehir").value_or("-"), "İstanbul'da");
      EXPECT_EQ(backend().global_param("7", "$ajanfiyat").value_or(Json()), "149,90");
      EXPECT_EQ(backend().global_param("7", "$ajansehir").value_or(Json()), "İstanbul'da");
      // Holds for both execution types and for the failed read too, so agent mode takes precedence
      // over the type.
      EXPECT_TRUE(services->calls().empty()) << "no upload, detail or status message in agent mode";
      EXPECT_EQ(backend().test_log_details().size(), details);
      EXPECT_TRUE(has_line(log->lines(), "ERROR Metin alma/işleme sırasında hata (element id=yok for key '$ajanyok')"))
          << "failures appear only in the log";
    }
  }
  // The browser is shut down while its display still runs, and only then are the mode and the
  // display variable put back for whatever runs next.
  KorvaneHelper::reset_shared_driver();
  env::set("KORVANE_AGENT_MODE", "false");
  if (display_before) env::set("DISPLAY", *display_before);
}

}  // namespace

// A main of its own is needed to register the environment before the tests start. GoogleTest takes
// ownership of the object, so it must not be deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new BrowserEnvironment);
  return RUN_ALL_TESTS();
}
