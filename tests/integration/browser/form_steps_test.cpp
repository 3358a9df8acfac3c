// Dropdown selection and file upload against headless Chromium: a standard
// list and real Select2 widgets (jQuery and Select2 from npm, served by the
// reference backend), a real file input, files served by the reference
// backend with its fault knobs, and generated step scripts run end to end.

#include "browser_env.hpp"

#include "browser/dropdown.hpp"
#include "browser/file_upload.hpp"
#include "common/clock.hpp"
#include "common/uuid.hpp"
#include "python/runtime_module.hpp"
#include "scriptgen/script_writer.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

using namespace korvane;
using namespace korvane::browser;
using namespace korvane::browser::testing;
using devbackend::ServedFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

// The base fixture, the helpers from runtime() and the script namespaces get this same user.
const std::string kUser = process_user("browser-form-steps-user");
// Lowercase version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b. It has
// no anchors, so the tests can join it with other pattern pieces.
const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// A file that can't be opened yields an empty string rather than an error, and
// serve_vendor_scripts() relies on that to detect a missing package.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// jQuery and Select2 as the npm fixture installed them into the build tree.
void serve_vendor_scripts() {
  // Without KORVANE_BUILD_DIR the path is relative, so the binary must then be started from the
  // directory that holds "build".
  const fs::path modules = fs::path(env::get_or("KORVANE_BUILD_DIR", "build")) / "npm" / "node_modules";
  const std::pair<const char*, const char*> files[] = {
      {"jquery/dist/jquery.min.js", "/vendor/jquery.min.js"},
      {"select2/dist/js/select2.min.js", "/vendor/select2.min.js"},
      {"select2/dist/css/select2.min.css", "/vendor/select2.min.css"},
  };
  for (const auto& [file, path] : files) {
    const std::string body = read_file(modules / file);
    // A fatal assertion leaves only this helper, and SetUp runs on. GoogleTest still skips the
    // test body, because a fatal failure was recorded during SetUp.
    ASSERT_FALSE(body.empty()) << "missing " << (modules / file) << " (the select2 fixture installs it)";
    backend().serve_file(path, {body, std::string(path).ends_with(".css") ? "text/css" : "text/javascript"});
  }
  // The s2ajax cases below select Ankara and Çanakkale, so these two names must match the texts
  // used there.
  backend().set_option_list("cities", {"Adana", "Ankara", "Antalya", "Çanakkale", "İstanbul", "İzmir"});
}

// Gives a test its own temporary tree with the download directory one level down. A file that
// escapes from downloads_ into its parent therefore still lies under base_, where leftovers()
// finds it and TearDown removes it.
class FormStepsTest : public BrowserSuiteTest {
 protected:
  FormStepsTest() : BrowserSuiteTest(kUser) {}

  void SetUp() override {
    BrowserSuiteTest::SetUp();
    serve_vendor_scripts();
    base_ = fs::temp_directory_path() / ("korvane-form-steps-" + uuid::uuid4());
    // Only the path is set here and nothing creates the directory, so code that checks it after an
    // early failure must allow for its absence.
    downloads_ = base_ / "downloads";
    env::set("KORVANE_DOWNLOAD_DIR", downloads_.string());
    env::set("KORVANE_AGENT_MODE", "false");
  }
  // The error_code overload keeps a failed removal from throwing. Agent mode is set back to false
  // because an upload case may have left it true when an assertion ended the test early.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
    env::unset("KORVANE_DOWNLOAD_DIR");
    env::set("KORVANE_AGENT_MODE", "false");
  }

  // The helpers share the fixture's one browser session and differ only in execution type. In
  // these tests that type decides where a selection's screenshot goes:
  // "test_case_execution_request" leaves a local file, "test_execution_request" uploads it to the
  // CDN.
  std::shared_ptr<SeleniumHelper> runtime(const std::string& execution_type) {
    return std::make_shared<SeleniumHelper>(helper_->driver(), nullptr, "run-key", "suite-run", nullptr, kUser,
                                            execution_type, services_);
  }
  // Loading the page again drops the choices of the previous case. Call it before the step under
  // test and, since it also empties the recorded calls, never between a step and its checks.
  void open(SeleniumHelper& h) {
    h.driver()->get(page("forms.html"));
    // The widgets are built by the page's script once jQuery and Select2 have loaded.
    ASSERT_EQ(js(h, "return String(typeof $ === 'function' && $('#s2').hasClass('select2-hidden-accessible'))"), "true");
    // Calls are cleared and the log capture is renewed after the page load, so the exact call
    // lists and log checks cover only the step that follows.
    services_->clear();
    log_ = capture_testsuite_log();
  }
  // The script must return a JavaScript string. A null, number or boolean makes get<std::string>()
  // throw, which is why callers wrap values in String(...) or add || ''.
  std::string js(SeleniumHelper& h, const std::string& script) {
    return h.driver()->execute_script(script).json().get<std::string>();
  }
  // The backend's list keeps growing across cases and tests, so a caller notes its size before the
  // step and reads only the tail. The noted size must not exceed the current one.
  std::vector<nlohmann::ordered_json> details_since(std::size_t before) {
    auto all = backend().test_log_details();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  // Everything left in the temporary tree: nothing may outlive a step or land beside the download directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    // If base_ was never created, the iterator reports through ec and the result is empty, which
    // counts as nothing left. The download directory itself is skipped, but files inside it are
    // listed.
    for (auto it = fs::recursive_directory_iterator(base_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->path() != downloads_) out.push_back(it->path().string());
    return out;
  }
  // The call stands at the top level of the script with no handler around it, so an exception it
  // raises ends the run and shows up in the result.
  std::string script_line(const std::string& call) {
    return "from korvane_runtime import By, ActionParameterDTO\n" + call + "\n";
  }

  fs::path base_, downloads_;
};

// ---------------------------------------------------------------- dropdowns

TEST_F(FormStepsTest, DropdownKindsAndOptionTexts) {
  // The search box's second wait (5 s) must outlast an option list loaded
  // over the network by a busy browser; the failing cases still stay short.
  clock::set_sleep_scale(0.15);
  // The destructor puts the scale back even when an ASSERT returns from the middle of the loop, so
  // later tests keep their short waits.
  struct RestoreScale {
    ~RestoreScale() { clock::set_sleep_scale(0.05); }
  } restore;
  auto h = runtime("test_case_execution_request");
  struct Case {
    std::string by, value, text;
    std::string status;
    // Differs from the locator when that names no list: for "notalist" and "nope" the plain list
    // is read, to show that it was left untouched.
    std::string list;    // whose value is read back
    std::string chosen;  // the value the page holds afterwards
    bool opens;          // a trigger is clicked
    std::string log_needle;
  };
  // Select2 inserts its container right after the hidden select, so the adjacent-sibling selector
  // reaches the visible box of #s2 and not that of another widget.
  const std::string kS2Box = "#s2 + .select2-container .select2-selection";
  // The expected lines show which route was taken. "Yok" in the plain list fails with a Select2
  // detail, because a miss in a standard list goes on to the Select2 route, which finds no trigger
  // there. "Pizz" equals no option, so the contains match picks "pizza".
  const std::vector<Case> cases = {
      {"id", "plain", "Elma", "SUCCESS", "plain", "elma", false, "INFO Standart <select> elementi algılandı."},
      {"id", "plain", "Armut Ağacı", "SUCCESS", "plain", "armut", false, "standart dropdown'dan başarıyla seçildi."},
      {"id", "plain", "12\" Pizza", "SUCCESS", "plain", "pizza", false, "standart dropdown'dan başarıyla seçildi."},
      {"id", "plain", "Yok", "FAILED", "plain", "", false,
       "Detay: Select2 dropdown açma elementi bulunamadı veya tıklanamadı (('id', 'plain')): "},
      {"id", "s2", "Armut Ağacı", "SUCCESS", "s2", "armut", true,
       "INFO Select2 trigger elementi gizli select üzerinden bulundu."},
      {"css selector", kS2Box, "Şişli Çığ Ölçüm", "SUCCESS", "s2", "sisli", true,
       "INFO Select2 trigger elementi doğrudan locator ile bulundu."},
      {"id", "s2", "12\" Pizza", "SUCCESS", "s2", "pizza", true,
       "INFO Seçenek '12\" Pizza' tam eşleşme ile bulundu ve tıklanabilir."},
      {"id", "s2", "O'Neil \"Big\" Bar", "SUCCESS", "s2", "bar", true, "tam eşleşme ile bulundu"},
      {"id", "s2", "Pizz", "SUCCESS", "s2", "pizza", true, "INFO Seçenek 'Pizz' contains ile bulundu ve tıklanabilir."},
      {"id", "s2", "Yok", "FAILED", "s2", "", true,
       "Detay: 'Yok' seçeneği Select2'de arama sonrası bulunamadı/tıklanamadı."},
      {"id", "s2ajax", "Ankara", "SUCCESS", "s2ajax", "Ankara", true,
       "INFO Seçenek 'Ankara' arama sonrası bulundu ve tıklanabilir."},
      {"id", "s2ajax", "Çanakkale", "SUCCESS", "s2ajax", "Çanakkale", true, "INFO Arama kutusuna 'Çanakkale' yazıldı."},
      {"id", "notalist", "Elma", "FAILED", "plain", "", true,
       "WARNING Gelen element ne gizli select ne de Select2 span'ı. Trigger olarak kullanmayı deniyor."},
      {"id", "nope", "Elma", "FAILED", "plain", "", false,
       "Detay: Element not found with any provided parameters, original: id=nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.text);
    open(*h);
    const auto before = backend().test_log_details().size();
    h->select_option_by_text("12", {c.by, c.value, {}}, {"Seçim", "ok", "bad"}, c.text);

    const auto details = details_since(before);
    // A failed attempt on one route must not leave a record of its own: one step gives one detail,
    // even when the standard list was tried before Select2.
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]["status"], c.status);
    // Whatever the outcome and the execution type: the detail record, then the status message.
    EXPECT_EQ(services_->calls(), (std::vector<std::string>{"detail " + c.status, "status " + c.status}));
    // A list with nothing chosen gives null or an empty string, and || '' turns both into the ""
    // that the failing cases expect.
    EXPECT_EQ(js(*h, "return $('#" + c.list + "').val() || ''"), c.chosen);
    const auto lines = log_->lines();
    EXPECT_TRUE(has_line(lines, c.log_needle)) << ::testing::PrintToString(lines);
    // Checked in both directions: where opens is false, the line must be absent.
    EXPECT_EQ(has_line(lines, "Select2 dropdown açılıyor..."), c.opens);
    EXPECT_TRUE(has_line(lines, "Adım 12 (Seçim): Seçim işlemi '" + c.status + "' durumuyla tamamlandı."));
    const std::string log = details[0]["log"];
    if (c.status == "SUCCESS") {
      // The last three characters are the line break and the step's success message "ok", so
      // nothing may be logged into the record after that message.
      EXPECT_EQ(log.substr(log.size() - 3), "\nok");
    } else {
      EXPECT_THAT(log, StartsWith("'" + c.text + "' seçeneği seçilemedi (Seçim). bad\nDetay: "));
    }
    // The local screenshot is the reference of this execution type.
    ASSERT_TRUE(details[0]["screenShotPath"].is_string());
    EXPECT_TRUE(fs::exists(details[0]["screenShotPath"].get<std::string>()));
  }
}

// Under this execution type the upload has to come first, because the detail record and the
// published status both carry the CDN address it returns.
TEST_F(FormStepsTest, FailedSelectionUnderTheBackendsRunUploadsItsScreenshotAndPublishes) {
  auto h = runtime("test_execution_request");
  open(*h);
  const auto before = backend().test_log_details().size();
  // Uploads pile up in the backend like the detail records, so the count is compared with the one
  // taken before the step.
  const auto uploads_before = backend().uploads().size();
  h->select_option_by_text("12", {"id", "plain", {}}, {"Seçim", "ok", "bad"}, std::string("Yok"));
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 1/12", "detail FAILED", "status FAILED"}));
  const auto details = details_since(before);
  ASSERT_EQ(details.size(), 1u);
  const auto uploads = backend().uploads();
  ASSERT_EQ(uploads.size(), uploads_before + 1);
  EXPECT_EQ(details[0]["screenShotPath"], uploads.back().cdn_url);
  const auto messages = status_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["status"], "FAILED");
  EXPECT_EQ(messages[0]["sspath"], uploads.back().cdn_url);

  // A screenshot the CDN refuses turns a chosen option into an unexpected error.
  open(*h);
  // Set only after the page has loaded, and cleared right after the step so that no later upload
  // meets it.
  backend().set_fault("/cdn/file/", devbackend::Fault{.status = 500});
  h->select_option_by_text("12", {"id", "plain", {}}, {"Seçim", "ok", "bad"}, std::string("Elma"));
  backend().clear_faults();
  // The failure comes after the selection: the page keeps "elma" although the step is reported as
  // ERROR.
  EXPECT_EQ(js(*h, "return $('#plain').val()"), "elma");
  // The first upload is the screenshot of the successful selection. Its refusal leads to the error
  // path, which tries a screenshot of its own. That one is refused too, so the record has no path.
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 1/12", "upload 1/12", "detail ERROR", "status ERROR"}));
  const auto after = backend().test_log_details();
  EXPECT_THAT(after.back()["log"].get<std::string>(),
              StartsWith("'Elma' seçeneği seçilirken beklenmedik hata (Seçim). bad\nDetay: "));
  EXPECT_TRUE(after.back()["screenShotPath"].is_null());
  EXPECT_TRUE(has_line(log_->lines(), "ERROR Select ERROR SS hatası: "));
}

// Ordinary option texts go in double quotes, as the logged locators have
// always read; a text holding that quote switches, and one with both is
// still one literal.
TEST(DropdownXPaths, OptionTextsStayOneLiteral) {
  // The predicate is left open on purpose: the exact form continues it with "and
  // normalize-space(.)=", while the contains form closes it and adds a second predicate.
  const std::string list = "//span[contains(@class,'select2-results')]/ul[contains(@class,'select2-results__options')]"
                           "/li[contains(@class, 'select2-results__option')";
  struct Case {
    std::string text, exact, contains;
  };
  // XPath 1.0 has no escape inside a string literal, so a text with both quote kinds is cut at the
  // apostrophe. O'Neil "Big" becomes 'O', then "'", then 'Neil "Big"', joined by concat().
  // normalize-space ignores padding around the option's text.
  const std::vector<Case> cases = {
      {"Elma", list + " and normalize-space(.)=\"Elma\"]", list + "][contains(., \"Elma\")]"},
      {"O'Neil", list + " and normalize-space(.)=\"O'Neil\"]", list + "][contains(., \"O'Neil\")]"},
      {"a\"b", list + " and normalize-space(.)='a\"b']", list + "][contains(., 'a\"b')]"},
      {"O'Neil \"Big\"", list + " and normalize-space(.)=concat('O', \"'\", 'Neil \"Big\"')]",
       list + "][contains(., concat('O', \"'\", 'Neil \"Big\"'))]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dropdown::option_exact_xpath(c.text), c.exact);
    EXPECT_EQ(dropdown::option_contains_xpath(c.text), c.contains);
  }
}

// -------------------------------------------------------------- file upload

TEST_F(FormStepsTest, UploadsServedFilesUnderSafeNames) {
  auto h = runtime("test_execution_request");
  const std::string small = "merhaba dünya";
  std::string large;
  // Numbered lines make the parts of the text differ, so a lost, repeated or swapped piece shows
  // when the body is compared.
  for (int i = 0; large.size() < 50'000; ++i) large += "satır " + std::to_string(i) + "\n";
  struct Case {
    std::string path, query;
    // Not the same as the shown name: the stored name drops the query and replaces an unusable
    // last segment, while the message shows the raw text after the last slash, query included.
    std::string name_pattern;  // of the file the browser received
    std::string shown;         // the file name of the success message
    std::optional<std::string> body;  // the short text when absent
  };
  const std::string tmp_name = std::string(kUuid) + "_" + kUuid + "\\.tmp";
  // The last path segment is judged in decoded form but kept in its raw one.
  // r%C3%B6portaj%20v1.txt keeps its escapes, whereas ..%2F..%2Fetc%2Fpasswd decodes to a text
  // with slashes and %2e%2e to "..", so both get a .tmp name.
  const std::vector<Case> cases = {
      {"/dl/report.pdf", "?sig=1", std::string(kUuid) + "_report\\.pdf", "report.pdf?sig=1"},
      {"/dl/large.txt", "", std::string(kUuid) + "_large\\.txt", "large.txt", large},
      {"/dl/r%C3%B6portaj%20v1.txt", "", std::string(kUuid) + "_r%C3%B6portaj%20v1\\.txt", "r%C3%B6portaj%20v1.txt"},
      {"/dl/folder/", "", tmp_name, ""},
      {"/dl/..%2F..%2Fetc%2Fpasswd", "", tmp_name, "..%2F..%2Fetc%2Fpasswd"},
      {"/dl/%2e%2e", "", tmp_name, "%2e%2e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string body = c.body.value_or(small);
    // Text bodies are also served as application/pdf, so the expected .txt and .tmp names show
    // that the name comes from the address, not from the content type.
    const std::string url = backend().serve_file(c.path, {body, "application/pdf"}) + c.query;
    open(*h);
    const auto before = backend().test_log_details().size();
    h->file_upload("9", {"id", "file", {}}, {"Dosya", "ok", "bad"}, url);

    std::string chosen;
    // "none" is what the page shows before it has a file, and it may change after the step has
    // returned. The loop sleeps at most 50 times 20 ms, about one second, and a text still at
    // "none" then fails the check for '|'.
    for (int i = 0; i < 50 && (chosen = js(*h, "return document.getElementById('chosen').textContent")) == "none"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto bar = chosen.find('|');
    ASSERT_NE(bar, std::string::npos) << chosen;
    EXPECT_TRUE(std::regex_match(chosen.substr(0, bar), std::regex(c.name_pattern))) << chosen;
    // The page writes name|size|content with the size in bytes: "merhaba dünya" has 13 characters
    // but gives |14|, since ü takes two bytes in UTF-8.
    EXPECT_EQ(chosen.substr(bar), "|" + std::to_string(body.size()) + "|" + body);

    const auto details = details_since(before);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]["status"], "SUCCESS");
    EXPECT_EQ(details[0]["log"],
              "'" + c.shown + "' dosyası (CDN'den indirilip) 'Dosya' elementi kullanılarak yüklenmek üzere "
                              "başarıyla seçildi. ok");
    // The upload step sends the status before the detail record, the reverse of the dropdown step.
    EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 1/9", "status SUCCESS", "detail SUCCESS"}));
    EXPECT_TRUE(has_line(log_->lines(), "INFO Adım 9: Geçici dosya başarıyla silindi: '" + downloads_.string() + "/"));
    // is_empty throws for a missing path, so this also requires that the directory itself stays
    // once the temporary file is gone.
    EXPECT_TRUE(fs::is_empty(downloads_));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
  }
}

// Runs the upload through a Python script instead of calling the helper, because the exception
// type the script sees is part of what is checked.
TEST_F(FormStepsTest, UploadFaultsAreReportedRaisedAndLeaveNoFile) {
  auto h = runtime("test_case_execution_request");
  const std::string body = "kayıt 1\nkayıt 2\n";
  const std::string base = backend().http_base_url();
  ServedFile stalling{body, "text/plain"};
  stalling.pause_after_bytes = 4;
  stalling.pause_seconds = 8;  // past the 60-second stall limit, scaled to its 5-second floor
  // The body is 18 bytes long, so stopping after 4 leaves it incomplete. The partial file must not
  // reach the input.
  ServedFile cut_off{body, "text/plain"};
  cut_off.pause_after_bytes = 4;
  cut_off.drop_after_pause = true;
  // The connection closes before any status line, so there is no HTTP status to report.
  ServedFile dropped{body, "text/plain"};
  dropped.drop_before_head = true;
  ServedFile slow{body, "text/plain"};
  slow.pause_after_bytes = 4;
  slow.pause_seconds = 2;  // within the stall limit, past the whole-download limit below
  ServedFile missing{"{\"message\": \"not found\"}", "application/json"};
  missing.status = 404;
  // Shared by the cases whose address is good and whose failure comes from elsewhere: the size
  // cap, the refused write and the missing input.
  const std::string ok_url = backend().serve_file("/dl/faults/ok.txt", {body, "text/plain"});

  struct Case {
    std::string name;
    std::string url_literal;  // as the script writes it
    std::string input_id;
    std::string error_kind;   // the Python exception that ends the script
    std::string message;      // the reported message starts with this
    std::vector<std::string> calls;
    bool agent_mode = false;
    std::string download_dir;  // empty: the test's own
    std::vector<std::pair<const char*, std::string>> settings = {};
  };
  // A bad address uploads a screenshot before the record, unless agent mode is on. Failed
  // downloads and the refused write record only the detail. The cap case allows 8 bytes for an
  // 18-byte body, and /proc accepts no new files even from root.
  const std::vector<Case> cases = {
      {"absent", "None", "file", "ValueError",
       "Yapılandırma Hatası: Adım 9 için geçerli bir dosya URL'si sağlanmadı ('None'). bad",
       {"upload 1/9", "detail ERROR"}},
      {"absent in agent mode", "None", "file", "ValueError",
       "Yapılandırma Hatası: Adım 9 için geçerli bir dosya URL'si sağlanmadı ('None'). bad", {"detail ERROR"}, true},
      {"ftp", "\"ftp://127.0.0.1/x.txt\"", "file", "ValueError",
       "Yapılandırma Hatası: Adım 9 için geçerli bir dosya URL'si sağlanmadı ('ftp://127.0.0.1/x.txt'). bad",
       {"upload 1/9", "detail ERROR"}},
      {"404", "\"" + backend().serve_file("/dl/faults/missing.txt", missing) + "\"", "file", "ConnectionError",
       "Dosya indirilirken hata oluştu (URL: " + base + "/dl/faults/missing.txt): 404 Client Error",
       {"detail ERROR"}},
      {"stalls", "\"" + backend().serve_file("/dl/faults/stalls.txt", stalling) + "\"", "file", "ConnectionError",
       "Dosya indirilirken hata oluştu (URL: " + base + "/dl/faults/stalls.txt): Read timed out", {"detail ERROR"}},
      {"past the whole-download limit", "\"" + backend().serve_file("/dl/faults/slow.txt", slow) + "\"", "file",
       "ConnectionError", "Dosya indirilirken hata oluştu (URL: " + base + "/dl/faults/slow.txt): ", {"detail ERROR"},
       false, "", {{"KORVANE_DOWNLOAD_TIMEOUT", "1"}}},
      {"larger than the cap", "\"" + ok_url + "\"", "file", "ConnectionError",
       "Dosya indirilirken hata oluştu (URL: " + ok_url + "): Response body larger than 8 bytes", {"detail ERROR"},
       false, "", {{"KORVANE_DOWNLOAD_MAX_BYTES", "8"}}},
      {"cut off", "\"" + backend().serve_file("/dl/faults/cut.txt", cut_off) + "\"", "file", "ConnectionError",
       "Dosya indirilirken hata oluştu (URL: " + base + "/dl/faults/cut.txt): ", {"detail ERROR"}},
      {"dropped", "\"" + backend().serve_file("/dl/faults/dropped.txt", dropped) + "\"", "file", "ConnectionError",
       "Dosya indirilirken hata oluştu (URL: " + base + "/dl/faults/dropped.txt): ", {"detail ERROR"}},
      {"refused write", "\"" + ok_url + "\"", "file", "OSError", "Geçici dosya yazılırken hata oluştu (Yol: /proc/",
       {"detail ERROR"}, false, "/proc"},
      // Not found: the screenshot goes to the CDN whatever the execution type.
      {"no input", "\"" + ok_url + "\"", "nope", "RuntimeError",
       "Dosya yükleme sırasında hata (element id='nope' (Dosya)), dosya: '", {"upload 1/9", "detail ERROR"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The helper was built before the loop, so these settings work only because they are read when
    // the step runs.
    env::set("KORVANE_AGENT_MODE", c.agent_mode ? "true" : "false");
    env::set("KORVANE_DOWNLOAD_DIR", c.download_dir.empty() ? downloads_.string() : c.download_dir);
    for (const auto& [name, value] : c.settings) env::set(name, value);
    open(*h);
    const auto before = backend().test_log_details().size();
    python::ScriptNamespace names{h, "suite-run", kUser};
    // The wait() after the upload is a marker: its "Driver Wait" line would appear in the log if
    // the script went on past the exception.
    const auto result = python::run_step_script(
        script_line("seleniumHelper.file_upload(stepId=\"9\", by=By.ID, value=\"" + c.input_id +
                    "\", step_name=\"Dosya\", successMessage=\"ok\", errorMessage=\"bad\", actionParams=[], "
                    "file_url=" + c.url_literal + ")\nseleniumHelper.wait()"),
        names);
    ASSERT_FALSE(result.ok);
    EXPECT_EQ(result.error_type, c.error_kind) << result.error;
    EXPECT_FALSE(has_line(log_->lines(), "Driver Wait")) << "the script stops at the failed upload";

    const auto details = details_since(before);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]["status"], "ERROR");
    const std::string log = details[0]["log"];
    EXPECT_THAT(log, StartsWith(c.message));
    if (c.error_kind != "RuntimeError") {
      // The prepared errors carry the reported message.
      EXPECT_THAT(result.error, HasSubstr(c.message));
    } else {
      // The temporary name starts with random UUIDs, so the message is checked in pieces around
      // them.
      EXPECT_THAT(log, HasSubstr(downloads_.string() + "/"));
      EXPECT_THAT(log, HasSubstr("_ok.txt'. bad\nDetay: Element not found with any provided parameters"));
    }
    EXPECT_EQ(services_->calls(), c.calls);
    // Cases without an upload call still need a screenshot path in their record. Only agent mode
    // leaves it null.
    EXPECT_EQ(details[0]["screenShotPath"].is_null(), c.agent_mode);
    // A case that fails before writing may never create the directory, and is_empty would throw on
    // it, so existence is tested first.
    EXPECT_TRUE(!fs::exists(downloads_) || fs::is_empty(downloads_));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    EXPECT_EQ(js(*h, "return document.getElementById('chosen').textContent"), "none");
    // Removed before the next case, which would otherwise inherit the one-second limit or the
    // 8-byte cap.
    for (const auto& [name, value] : c.settings) env::unset(name);
  }
}

TEST(FileUploadNames, TemporaryAndShownNames) {
  const std::string tmp = std::string("^") + kUuid + "_" + kUuid + "\\.tmp$";
  // Query and fragment are cut off first. Then an empty segment, a "." (also as %2E), a decoded
  // backslash or a NUL byte leads to the .tmp form. 100%25.txt decodes to the harmless 100%.txt
  // and keeps its raw spelling.
  const std::pair<std::string, std::string> cases[] = {
      {"http://h/a/report.pdf?sig=1#top", std::string("^") + kUuid + "_report\\.pdf$"},
      {"http://h/a/", tmp},
      {"http://h", tmp},
      {"http://h/a/.", tmp},
      {"http://h/a/%2E", tmp},
      {"http://h/a/..%5Cwin.ini", tmp},
      {"http://h/a/x%00y", tmp},
      {"http://h/a/100%25.txt", std::string("^") + kUuid + "_100%25\\.txt$"},
  };
  for (const auto& [url, pattern] : cases)
    EXPECT_TRUE(std::regex_match(file_upload::temporary_file_name(url), std::regex(pattern)))
        << url << " -> " << file_upload::temporary_file_name(url);
  EXPECT_EQ(file_upload::shown_file_name("http://h/a/report.pdf?sig=1"), "report.pdf?sig=1");
  EXPECT_EQ(file_upload::shown_file_name("http://h/a/"), "");
}

// ------------------------------------------------- generated scripts end to end

model::ActionParameterDTO param(std::string key, std::string value) {
  // Only key and value vary, the kind of locator and what it looks for. The other fields are fixed
  // fillers shared by the locators here.
  return {1, std::move(key), std::move(value), "select", 7};
}

// Builds a step with one action and one parameter. The locators say how to find the element, while
// param_key and param_value carry the input: the option text or the file's address.
model::TestStepDTO step(std::int64_t id, std::int64_t order, std::string type, std::string name,
                        std::vector<model::ActionParameterDTO> locators, std::string param_key,
                        std::string param_value) {
  model::TestStepDTO s;
  s.id = id;
  s.stepOrderNumber = order;
  model::ActionDTO a;
  // Keeps action ids apart from step ids: step 31 gets action 101.
  a.id = 70 + id;
  a.actionName = std::move(name);
  a.actionType = std::move(type);
  a.actionParameters = std::move(locators);
  a.successMessage = "ok";
  a.errorMessage = "bad";
  s.actionDTO = std::move(a);
  s.testStepParameters.push_back({std::nullopt, id, std::move(param_key), std::move(param_value)});
  return s;
}

TEST_F(FormStepsTest, GeneratedSuiteAndSingleCaseScriptsSelectAndUpload) {
  const std::string body = "suite dosyası";
  const std::string url = backend().serve_file("/dl/e2e/plan.txt", {body, "text/plain"});
  model::TestCaseDTO tc;
  tc.id = 2;
  tc.testCaseName = "Formlar";
  tc.testCaseDescription = "Seçim ve yükleme";
  tc.platform = "web";
  tc.projectId = 3;
  tc.startPageUrl = page("forms.html");
  tc.stepList = {
      step(31, 1, "select_option_by_text", "Şehir", {param("id", "s2")}, "secim", "Şişli Çığ Ölçüm"),
      // A failed selection does not stop the script.
      step(32, 2, "select_option_by_text", "Olmayan", {param("id", "plain")}, "secim", "Yok"),
      step(33, 3, "fileupload", "Dosya", {param("id", "file")}, "adres", url),
  };
  model::TestSuiteDTO suite;
  suite.id = 1;
  suite.testSuiteName = "Suite";
  suite.platform = "web";
  suite.projectId = 3;
  suite.caseList = {tc};
  // The suite holds the step values a second time under keys that include the step id. Steps 31
  // and 32 both call their parameter "secim", so that name alone could not tell "Şişli Çığ Ölçüm"
  // from "Yok".
  for (const auto& s : tc.stepList)
    suite.testSuiteParameters.push_back({static_cast<std::int64_t>(s.id.value()), 1, s.testStepParameters[0].key,
                                         s.testStepParameters[0].value,
                                         scriptgen::related_param_key(1, 2, s.id)});

  // The lookup finds nothing for any argument, so the scripts must get their values from the suite
  // and case passed in.
  scriptgen::TestWriterHelper writer([](std::int64_t, const std::string&) { return std::nullopt; });
  const auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {"suite", join(writer.generate_selenium_script(9, suite, "suite-run"))},
      {"single case", join(writer.test_generate_selenium_script(tc))},
  };
  auto h = runtime("test_case_execution_request");
  for (const auto& [mode, script] : scripts) {
    SCOPED_TRACE(mode);
    // Leaves the form page first, so the choices found afterwards come from this script's own page
    // load and not from the previous mode.
    h->driver()->get("about:blank");
    const auto before = backend().test_log_details().size();
    python::ScriptNamespace names{h, "suite-run", kUser};
    const auto result = python::run_step_script(script, names);
    ASSERT_TRUE(result.ok) << result.error << "\n" << script;

    std::vector<std::string> statuses;
    for (const auto& d : details_since(before)) statuses.push_back(d["testStepId"].dump() + " " + d["status"].get<std::string>());
    // The record for step 33 after the failed 32, together with result.ok, shows that a missed
    // selection is only reported, while a failed upload raises. Id 0 belongs to none of the three
    // steps.
    EXPECT_EQ(statuses, (std::vector<std::string>{"0 SUCCESS", "31 SUCCESS", "32 FAILED", "33 SUCCESS"})) << script;
    EXPECT_EQ(js(*h, "return $('#s2').val()"), "sisli");
    std::string chosen;
    for (int i = 0; i < 50 && (chosen = js(*h, "return document.getElementById('chosen').textContent")) == "none"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Only the end is compared because the name starts with random UUIDs. It reads
    // _plan.txt|14|suite dosyası, the ı counting as two bytes.
    EXPECT_THAT(chosen, ::testing::EndsWith("_plan.txt|" + std::to_string(body.size()) + "|" + body));
    EXPECT_TRUE(fs::is_empty(downloads_));
  }
}

}  // namespace

// A main of its own is needed to register the browser environment before the tests run. GoogleTest
// takes ownership of the pointer, so it must not be deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new BrowserEnvironment());
  return RUN_ALL_TESTS();
}
