// The step runtime against headless Chromium (backend mode), pages and records
// on the reference backend, status messages on the fixture broker.

#include "browser_env.hpp"
#include "support/ports.hpp"

#include "browser/locator.hpp"
#include "browser/value_store.hpp"
#include "common/clock.hpp"
#include "model/reader.hpp"
#include "common/http_client.hpp"
#include "python/runtime_module.hpp"
#include "reporting/image_matching.hpp"
#include "webdriver/devtools/fast_route.hpp"
#include "webdriver/web_driver.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

using namespace korvane;
using namespace korvane::browser;
using namespace korvane::browser::testing;

namespace {

const std::string kUser = process_user("browser-steps-user");

class StepsTest : public BrowserSuiteTest {
 protected:
  StepsTest() : BrowserSuiteTest(kUser) {}

  std::shared_ptr<SeleniumHelper> runtime(const std::string& execution_type) {
    return std::make_shared<SeleniumHelper>(helper_->driver(), nullptr, "run-key", "suite-run", nullptr, kUser,
                                            execution_type, services_);
  }
  void open(SeleniumHelper& h) {
    h.driver()->get(page("steps.html"));
    services_->clear();
  }
  std::vector<nlohmann::ordered_json> details_since(std::size_t before) {
    auto all = backend().test_log_details();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  std::string js(SeleniumHelper& h, const std::string& script) {
    return h.driver()->execute_script(script).json().get<std::string>();
  }
};

model::ActionParameterDTO param(std::string key, std::string value) {
  return {std::nullopt, std::move(key), std::move(value), "button", 1};
}

// Puts the sleep scale back as it was when the test changes it.
struct RestoreSleepScale {
  double scale = clock::sleep_scale();
  ~RestoreSleepScale() { clock::set_sleep_scale(scale); }
};

// Count of strongly red pixels: the border take_screenshot draws.
int red_pixels(const std::string& png) {
  cv::Mat img = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
  int n = 0;
  for (int y = 0; y < img.rows; ++y)
    for (int x = 0; x < img.cols; ++x) {
      auto p = img.at<cv::Vec3b>(y, x);
      if (p[2] > 200 && p[1] < 60 && p[0] < 60) ++n;
    }
  return n;
}

TEST_F(StepsTest, ClickFallsBackToTheSecondAlternativeAndReportsTheBorderedScreenshot) {
  auto h = runtime("test_execution_request");
  open(*h);
  const auto before = backend().test_log_details().size();
  const auto uploads_before = backend().uploads().size();
  h->click("5", {"id", "nope", {param("id", "nope"), param("css_selector", "#go")}}, {"Git", "tamam", "olmadı"});

  EXPECT_EQ(js(*h, "return document.getElementById('out').textContent"), "clicked 1");
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"upload 1/10", "status SUCCESS", "detail SUCCESS"}));
  const auto lines = log_->lines();
  EXPECT_TRUE(has_line(lines, "WARNING Element not found with primary key-value: id=nope, "));
  EXPECT_TRUE(has_line(lines, "WARNING Alternative parameter failed: id=nope, "));
  EXPECT_TRUE(has_line(lines, "INFO Element found with alternative parameter: css_selector=#go"));
  EXPECT_TRUE(has_line(lines, "INFO Git Başarılı bir şekilde tıklanmıştır.\ntamam"));

  const auto details = details_since(before);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["status"], "SUCCESS");
  EXPECT_EQ(details[0]["testStepId"], 5);
  EXPECT_EQ(details[0]["runTimeId"], "run-key");
  EXPECT_EQ(details[0]["pageName"], "Adım Sayfası");
  const auto uploads = backend().uploads();
  ASSERT_EQ(uploads.size(), uploads_before + 1);
  EXPECT_EQ(details[0]["screenShotPath"], uploads.back().cdn_url);
  EXPECT_GT(red_pixels(uploads.back().bytes), 100) << "the element's red border is on the screenshot";
  const auto messages = status_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["stepId"], "5");
  EXPECT_EQ(messages[0]["status"], "SUCCESS");
  EXPECT_EQ(messages[0]["sspath"], uploads.back().cdn_url);
}

TEST_F(StepsTest, ClickOnACoveredElementFailsTheScriptWithAPageScreenshot) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  const auto before = backend().test_log_details().size();
  python::ScriptNamespace names{h, "suite-run", kUser};
  const auto result = python::run_step_script(
      "from korvane_runtime import By, ActionParameterDTO\n"
      "seleniumHelper.click(\"7\", By.ID, \"covered\", \"Kapalı\",\"ok\",\"bad\","
      "[ActionParameterDTO(id=1, key='id', value='covered', tagName='button', actionId=3)])\n"
      "seleniumHelper.wait()\n",
      names);
  ASSERT_FALSE(result.ok);
  EXPECT_NE(result.error.find("ElementClickInterceptedException"), std::string::npos) << result.error;
  EXPECT_TRUE(has_line(log_->lines(), "Driver Wait") == false);
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"detail ERROR"}));
  const auto details = details_since(before);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0]["status"], "ERROR");
  EXPECT_EQ(details[0]["log"], "Kapalı tıklanma sırasında hata meydana gelmektedir.\nbad");
  const std::string path = details[0]["screenShotPath"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(status_messages().empty());
}

// Over a distance a step costs its round trips to the browser. On the fast
// route a plain click step takes two: the title, the find, the red border,
// "displayed" with "enabled", the click point with its hit test and the
// screenshot in one call; the click's events with the wait for the page to
// handle them in a second. A plain type step takes three: the title, the
// find and the focus for the keys; the keys with that wait; the border with
// the screenshot (after the step's pause, at any sleep scale). One more is a
// regression.
TEST_F(StepsTest, APlainClickTakesTwoRoundTripsAndAPlainTypeStepThreeOnTheFastRoute) {
  auto h = runtime("test_case_execution_request");
  if (!h->driver()->fast_route()) GTEST_SKIP() << "the DevTools fast path is off here";
  open(*h);
  struct Case {
    const char* what;
    std::function<void()> step;
    std::string page_effect_script, page_effect;
    std::uint64_t round_trips;
  };
  const Case cases[] = {
      {"click", [&] { h->click("1", {"id", "go", {}}, {"Git", "ok", "bad"}); },
       "return document.getElementById('out').textContent", "clicked 1", 2},
      {"type", [&] { h->type("2", {"id", "name", {}}, {"Ad", "ok", "bad"}, "Ayşe"); },
       "return document.getElementById('name').value", "Ayşe", 3},
      {"a second click", [&] { h->click("3", {"id", "go", {}}, {"Git", "ok", "bad"}); },
       "return document.getElementById('out').textContent", "clicked 2", 2},
      {"a second text", [&] { h->type("4", {"css selector", "#name", {}}, {"Ad", "ok", "bad"}, "x"); },
       "return document.getElementById('name').value", "Ayşex", 3},
  };
  const RestoreSleepScale restore;
  // With the step's pause and without it.
  for (const double run_scale : {restore.scale, 0.0}) {
    clock::set_sleep_scale(run_scale);
    open(*h);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at sleep scale " + std::to_string(run_scale));
      const auto details_before = backend().test_log_details().size();
      const auto before = h->driver()->round_trips();
      c.step();
      const auto after = h->driver()->round_trips();
      EXPECT_EQ(after.devtools - before.devtools, c.round_trips) << "calls to the page";
      EXPECT_EQ(after.driver - before.driver, 0u) << "requests to the driver";
      EXPECT_EQ(js(*h, c.page_effect_script), c.page_effect);
      // What the step reports is what the driver's route reports.
      const auto details = details_since(details_before);
      ASSERT_EQ(details.size(), 1u);
      EXPECT_EQ(details[0]["status"], "SUCCESS");
      EXPECT_EQ(details[0]["pageName"], "Adım Sayfası");
      std::ifstream shot(details[0]["screenShotPath"].get<std::string>(), std::ios::binary);
      const std::string png((std::istreambuf_iterator<char>(shot)), std::istreambuf_iterator<char>());
      EXPECT_GT(red_pixels(png), 100) << "the element's red border is on the screenshot";
    }
  }
  EXPECT_EQ(fast_route_of(h->driver()->session())->input_waits_timed_out(), 0u)
      << "every wait for the page ended on the input's own event";
}

// The click step's screenshot is its evidence of the page before the click,
// also when the click changes the page at once (on the press).
TEST_F(StepsTest, TheClickStepsScreenshotShowsThePageBeforeTheClick) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  h->driver()->execute_script(
      "document.getElementById('go').addEventListener('mousedown', function () {"
      " document.body.style.background = 'rgb(0, 200, 0)'; });");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto before = backend().test_log_details().size();
    h->driver()->execute_script("document.body.style.background = '#fff';");
    h->click("1", {"id", "go", {}}, {"Git", "ok", "bad"});
    EXPECT_EQ(js(*h, "return document.body.style.backgroundColor"), "rgb(0, 200, 0)") << "the click landed";
    const auto details = details_since(before);
    ASSERT_EQ(details.size(), 1u);
    std::ifstream shot(details[0]["screenShotPath"].get<std::string>(), std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(shot)), std::istreambuf_iterator<char>());
    cv::Mat img = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
    cv::Mat green;
    cv::inRange(img, cv::Scalar(0, 190, 0), cv::Scalar(10, 210, 10), green);
    EXPECT_EQ(cv::countNonZero(green), 0) << "the page after the click is not the step's evidence";
    EXPECT_GT(red_pixels(png), 100);
  }
}

// An element that appears late is waited for in the page: one call that
// ends when it is there, not one find (and one driver request) a poll.
TEST_F(StepsTest, AnElementThatAppearsLateIsWaitedForInThePage) {
  auto h = runtime("test_case_execution_request");
  if (!h->driver()->fast_route()) GTEST_SKIP() << "the DevTools fast path is off here";
  open(*h);
  const RestoreSleepScale restore;
  clock::set_sleep_scale(1);  // the find's wait is 10 s; the element comes after 0.3
  h->driver()->execute_script(
      "setTimeout(function () { const b = document.createElement('button'); b.id = 'late'; b.textContent = 'Geç';"
      " b.onclick = function () { document.getElementById('out').textContent = 'late clicked'; };"
      " document.body.appendChild(b); }, 300);");
  const auto before = h->driver()->round_trips();
  const auto start = std::chrono::steady_clock::now();
  bool marked = false;
  const auto element = wait_for_presence(*h->driver(), "id", "late", 10, {webdriver::AfterFind::MarkRed, {}}, &marked);
  const auto waited = std::chrono::steady_clock::now() - start;
  const auto after = h->driver()->round_trips();
  EXPECT_TRUE(marked);
  element.click();
  EXPECT_EQ(js(*h, "return document.getElementById('out').textContent"), "late clicked");
  // The find, the driver's "no such element", the wait in the page, the find again.
  EXPECT_EQ(after.devtools - before.devtools, 3u);
  EXPECT_EQ(after.driver - before.driver, 1u);
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST_F(StepsTest, TypeResolvesValueStoreNames) {
  auto h = runtime("test_case_execution_request");
  ValueStore::instance().write("$price", "41");
  ValueStore::instance().write("$price", "42");
  struct Case {
    std::optional<std::string> text;
    std::string typed;
    std::string status;
    std::string log_needle;
  };
  const std::vector<Case> cases = {
      {"$price", "42", "SUCCESS", "text shared_data'dan alındı: $price -> 42"},
      {"$unknown", "", "SUCCESS", "shared_data'da $unknown için değer bulunamadı, text boş olarak kalıyor."},
      {"plain", "plain", "SUCCESS", "plain değeri başarılı bir şekilde girilmiştir.\nok"},
      {std::nullopt, "", "ERROR", "None değerini girerken hata meydana gelmiştir.\nbad"},
  };
  for (const auto& c : cases) {
    open(*h);
    const auto before = backend().test_log_details().size();
    bool raised = false;
    try {
      h->type("3", {"id", "name", {}}, {"Ad", "ok", "bad"}, c.text);
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.status == "ERROR") << text_or_none(c.text);
    EXPECT_EQ(js(*h, "return document.getElementById('name').value"), c.typed);
    const auto details = details_since(before);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]["status"], c.status);
    EXPECT_TRUE(has_line(log_->lines(), c.log_needle)) << c.log_needle;
  }
}

TEST_F(StepsTest, FailedHoverIsReportedDetailFirstAndTheScriptGoesOn) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  python::ScriptNamespace names{h, "suite-run", kUser};
  const auto result = python::run_step_script(
      "seleniumHelper.hover(stepId=\"9\", by=By.ID, value=\"missing\", step_name=\"Menü\", successMessage=\"ok\", "
      "errorMessage=\"olmadı\", actionParams=[])\n"
      "seleniumHelper.hover(\"10\", By.ID, \"menu\", \"Menü\", \"ok\", \"bad\", [])\n",
      names);
  ASSERT_TRUE(result.ok) << result.trace;
  EXPECT_EQ(services_->calls(),
            (std::vector<std::string>{"detail ERROR", "status ERROR", "detail SUCCESS", "status SUCCESS"}));
  EXPECT_EQ(js(*h, "return document.getElementById('hovered').textContent"), "yes");
  EXPECT_TRUE(has_line(log_->lines(), "'Menü' elementi üzerine gelinirken hata oluştu. olmadı\nDetay: "));
  const auto messages = status_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["status"], "ERROR");
  EXPECT_EQ(messages[1]["status"], "SUCCESS");
}

TEST_F(StepsTest, CheckLeavesATickedBoxAndTicksAnUntickedOneOnce) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  EXPECT_TRUE(h->check("id", "ticked"));
  EXPECT_TRUE(h->check("id", "unticked"));
  EXPECT_EQ(h->driver()->execute_script(
                "return [document.getElementById('ticked').checked, document.getElementById('unticked').checked, "
                "window.tickClicks]").json(),
            nlohmann::ordered_json::parse("[true, true, 1]"));
  EXPECT_TRUE(services_->calls().empty()) << "check makes no report";
  EXPECT_TRUE(has_line(log_->lines(), "Checked element: id=ticked"));
}

TEST_F(StepsTest, ImageAlternativeFindsAButtonFromAPictureOfIt) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  // Cut the button out of a screenshot and put the picture on the CDN.
  const auto shot = h->driver()->screenshot_png();
  const cv::Mat screen = cv::imdecode(std::vector<uchar>(shot.begin(), shot.end()), cv::IMREAD_COLOR);
  // The whole pixels inside the button: its edges may fall between pixels
  // (Firefox lays the page out on fractions), and the match's top-left
  // corner is the point the step asks the page about.
  const auto rect = h->driver()->find_element(webdriver::By::id("picture")).rect();
  const int left = static_cast<int>(std::ceil(rect.x)), top = static_cast<int>(std::ceil(rect.y));
  const cv::Mat cut = screen(cv::Rect(left, top, static_cast<int>(std::floor(rect.x + rect.width)) - left,
                                      static_cast<int>(std::floor(rect.y + rect.height)) - top));
  const auto file = std::filesystem::temp_directory_path() / "korvane-browser-picture.png";
  cv::imwrite(file.string(), cut);
  const auto answer = http::post_file(backend().cdn_base_url() + "/1/10", "file", file, "picture.png");
  std::filesystem::remove(file);
  const auto url = nlohmann::ordered_json::parse(answer.body)["data"]["cdnUrl"].get<std::string>();

  const auto element = h->wait_for_element("id", "nope", {param("Image", url)}, 10);
  EXPECT_EQ(element.attribute("id").value_or(""), "picture");
  EXPECT_TRUE(has_line(log_->lines(), "Generated XPath: //button[contains(text(), '★ Resim ★')]"));

  // A picture address that answers 404 is an alternative that fails, not a crash.
  EXPECT_THROW(h->wait_for_element("id", "nope", {param("IMAGE", backend().http_base_url() + "/pages/none.png")}, 1),
               std::runtime_error);
  EXPECT_TRUE(has_line(log_->lines(), "Image processing failed."));
}

TEST_F(StepsTest, EpilogueOrderPerExecutionType) {
  struct Case {
    std::string execution_type;
    std::vector<std::string> get_page_calls;
    std::vector<std::string> click_calls;
    std::vector<std::string> type_calls;
    std::size_t messages;
  };
  const std::vector<Case> cases = {
      {"test_execution_request", {"upload 1/10", "status SUCCESS", "detail SUCCESS"},
       {"upload 1/10", "status SUCCESS", "detail SUCCESS"}, {"upload 1/10", "status SUCCESS", "detail SUCCESS"}, 3},
      {"test_case_execution_request", {"detail SUCCESS"}, {"detail SUCCESS"}, {"detail SUCCESS"}, 0},
  };
  for (const auto& c : cases) {
    auto h = runtime(c.execution_type);
    services_->clear();
    const auto before = backend().test_log_details().size();
    h->get_page(page("steps.html"));
    EXPECT_EQ(services_->calls(), c.get_page_calls) << c.execution_type;
    services_->clear();
    h->click("1", {"id", "go", {}}, {"Git", "ok", "bad"});
    EXPECT_EQ(services_->calls(), c.click_calls) << c.execution_type;
    services_->clear();
    h->type("2", {"id", "name", {}}, {"Ad", "ok", "bad"}, std::string("x"));
    EXPECT_EQ(services_->calls(), c.type_calls) << c.execution_type;
    const auto details = details_since(before);
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(details[0]["testStepId"], 0);
    EXPECT_EQ(details[0]["log"], "Sayfa başarıyla yüklendi: " + page("steps.html"));
    EXPECT_EQ(status_messages().size(), c.messages) << c.execution_type;
  }
}

TEST_F(StepsTest, StepIdThatIsNoNumberEndsTheEpilogueWithTheRecordError) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  const auto before = backend().test_log_details().size();
  EXPECT_THROW(h->click("abc", {"id", "go", {}}, {"Git", "ok", "bad"}), model::ValidationError);
  EXPECT_EQ(js(*h, "return document.getElementById('out').textContent"), "clicked 1") << "the click itself ran";
  EXPECT_EQ(backend().test_log_details().size(), before);
}

TEST_F(StepsTest, BadLocatorsAndPicturesFailTheLookupWithTheirReason) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  // A picture far larger than the viewport, on the CDN.
  const auto file = std::filesystem::temp_directory_path() / "korvane-browser-huge.png";
  cv::imwrite(file.string(), cv::Mat(3000, 3000, CV_8UC3, cv::Scalar(0, 120, 200)));
  const auto answer = http::post_file(backend().cdn_base_url() + "/1/10", "file", file, "huge.png");
  std::filesystem::remove(file);
  const auto huge = nlohmann::ordered_json::parse(answer.body)["data"]["cdnUrl"].get<std::string>();

  struct Case {
    std::string name;
    model::ActionParameterDTO alternative;
    std::string log_needle;
  };
  const std::vector<Case> cases = {
      {"key naming no strategy", param("BUTTON", "go"),
       "Alternative parameter failed: BUTTON=go, type object 'By' has no attribute 'BUTTON'"},
      {"picture address that is a page", param("IMAGE", page("steps.html")), "Image processing failed."},
      {"picture larger than the screen", param("image", huge), "Image processing failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(h->wait_for_element("id", "nope", {c.alternative}, 1), std::runtime_error);
    EXPECT_TRUE(has_line(log_->lines(), c.log_needle)) << c.log_needle;
    EXPECT_TRUE(has_line(log_->lines(), "ERROR Element not found with any provided parameters, original: id=nope"));
  }
}

// "\n" submits the form as Enter does, and WebDriver's key codes (here
// Backspace, U+E003) act as keys, on every engine.
TEST_F(StepsTest, TypingSendsEnterAndWebDriverKeys) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  h->driver()->execute_script(
      "document.body.insertAdjacentHTML('beforeend', '<form id=\"f\" onsubmit=\"document.title = "
      "\\'sent \\' + this.q.value; return false\"><input id=\"q\" name=\"q\"></form>')");
  h->type("7", {"id", "q", {}}, {"Ara", "ok", "bad"}, std::string("abX\xee\x80\x83" "c\n"));
  EXPECT_EQ(js(*h, "return document.getElementById('q').value"), "abc");
  EXPECT_EQ(h->driver()->title(), "sent abc");
}

// An element's picture shows the element, scrolled into view first; on
// WebKit, whose own element screenshots come back black, it is cut from the
// viewport's.
TEST_F(StepsTest, ElementScreenshotShowsTheElement) {
  auto h = runtime("test_case_execution_request");
  open(*h);
  h->driver()->execute_script(
      "document.body.insertAdjacentHTML('beforeend', '<div id=\"shot\" style=\"margin-top: 3000px; width: 120px; "
      "height: 40px; background: rgb(0, 128, 255)\"></div>')");
  const auto png = h->driver()->find_element(webdriver::By::id("shot")).screenshot_png();
  const cv::Mat img = cv::imdecode(png, cv::IMREAD_COLOR);
  ASSERT_FALSE(img.empty());
  EXPECT_EQ(img.cols, 120);
  EXPECT_EQ(img.rows, 40);
  const auto centre = img.at<cv::Vec3b>(20, 60);
  EXPECT_NEAR(centre[0], 255, 8);  // blue, green, red
  EXPECT_NEAR(centre[1], 128, 8);
  EXPECT_NEAR(centre[2], 0, 8);
}

// A page that never shows a body, and one whose server accepts the
// connection and never answers: the navigation is held to the page's own
// time-out (120 s scaled, 10 s at least: 10 s here), not to the WebDriver
// transport's five minutes, so the step fails within what it says.
TEST_F(StepsTest, PageThatNeverLoadsIsReportedAndRaised) {
  int silent_port = 0;
  const int silent = korvane::testing::loopback_listener(16, silent_port);  // never accepts
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"never shows a body", page("nobody.svg")},
      {"server never answers", "http://127.0.0.1:" + std::to_string(silent_port) + "/start"},
  };
  auto h = runtime("test_case_execution_request");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = backend().test_log_details().size();
    try {
      h->get_page(c.url);
      ADD_FAILURE() << "get_page returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Sayfa " + c.url + " 2 dakika içinde yüklenemedi");
    }
    const auto details = details_since(before);
    ASSERT_EQ(details.size(), 1u);
    EXPECT_EQ(details[0]["status"], "ERROR");
    const std::string log = details[0]["log"].get<std::string>();
    EXPECT_TRUE(log.starts_with("Sayfa yükleme timeout: " + c.url + " - Hata: ")) << log;
    EXPECT_EQ(log.find("Timeout was reached"), std::string::npos) << log;  // the transport's limit
  }
  ::close(silent);
}

TEST(ConcurrentRuns, TwentyScriptsInTheOneInterpreterEachWithItsOwnBrowser) {
  // Backend mode: every run gets its own fresh session; the GIL is let go
  // whenever a step blocks, so the runs progress together and all finish.
  constexpr int kRuns = 20;
  std::vector<python::ScriptResult> results(kRuns);
  std::vector<std::string> failures(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&, i] {
      try {
        KorvaneHelper provision;
        provision.prepare_web_driver(test_platform(), "remote");
        auto h = std::make_shared<SeleniumHelper>(provision.driver(), nullptr, "run-" + std::to_string(i), "suite",
                                                  nullptr, kUser, "test_case_execution_request");
        python::ScriptNamespace names{h, "suite", kUser};
        results[i] = python::run_step_script(
            "seleniumHelper.get_page('" + page("steps.html") + "')\n"
            "seleniumHelper.type(\"2\", By.ID, \"name\", \"Ad\",\"ok\",\"bad\",[], \"run " + std::to_string(i) + "\")\n"
            "seleniumHelper.click(\"3\", By.ID, \"go\", \"Git\",\"ok\",\"bad\",[])\n"
            "assert driver.find_element(By.ID, 'name').get_attribute('value') == 'run " + std::to_string(i) + "'\n"
            "shared_data.append(sum(range(10000)))\n",
            names);
        provision.driver()->quit();
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(failures[i], "") << i;
    EXPECT_TRUE(results[i].ok) << i << ": " << results[i].trace;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new BrowserEnvironment());
  return RUN_ALL_TESTS();
}
