// The client against a real headless Chromium through chromedriver, or,
// with KORVANE_TEST_HUB=grid, through the `grid` fixture's Selenium Grid:
// the same commands, routed by the hub to its node.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <typeinfo>
#include <opencv2/core.hpp>

#include "reporting/picture_codec.hpp"
#include "support/chromium_support.hpp"
#include "support/grid_fixture.hpp"
#include "support/ports.hpp"
#include "webdriver/bidi/bidi_remote_end.hpp"
#include "webdriver/bidi/firefox_program.hpp"
#include "webdriver/devtools/devtools.hpp"
#include "webdriver/actions.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/devtools/fast_route.hpp"
#include "webdriver/select.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"
#include "webdriver/http/transport.hpp"
#include "webdriver/wait.hpp"

using namespace korvane::webdriver;
using namespace std::chrono_literals;
namespace kt = korvane::testing;

namespace {

// KORVANE_TEST_ENGINE=firefox: the same tests on Firefox through the driver
// inside this process (WebDriver BiDi, no driver program).
bool on_firefox() {
  // getenv returns null for an unset variable, and a string must not be built from null, so the
  // pointer is tested first. A value other than exactly "firefox" selects Chromium.
  const char* engine = std::getenv("KORVANE_TEST_ENGINE");
  return engine && std::string(engine) == "firefox";
}

bool on_grid() {
  const char* hub = std::getenv("KORVANE_TEST_HUB");
  return hub && std::string(hub) == "grid";
}

// Without a hub address the run stops with an exception instead of quietly falling back to a local
// browser.
std::string grid_url() {
  const std::string hub = kt::grid_hub_url("grid");
  if (hub.empty()) throw std::runtime_error("no Grid: the tests on the hub need the grid fixture");
  return hub;
}

// On the Grid the fast route goes through the hub's DevTools proxy, as it
// does for a hub on another machine.
void use_fast_route(WebDriver& driver, bool on) {
  // Away from the Grid the client's own switch does the work. On the Grid the route is opened by
  // hand so that its reach can be named; a null side route turns it off and leaves the commands to
  // the hub.
  if (!on_grid()) return driver.use_fast_route(on);
  Session& session = driver.session();
  session.set_side_route(on ? FastRoute::open(session, {}, FastRoute::Reach::GridProxy) : nullptr);
}

std::unique_ptr<WebDriver> start_firefox() {
  bidi::FirefoxOptions fo;
  fo.binary = "/usr/bin/firefox-esr";
  auto firefox = bidi::FirefoxProgram::start(fo);
  auto remote = bidi::BidiRemoteEnd::connect(firefox->ws_url(), 30s);
  BrowserOptions options;
  options.browser = Browser::Firefox;
  return std::make_unique<WebDriver>(remote, std::move(firefox), options);
}

// Picks the browser for the whole suite. Firefox is checked first, so it wins over a requested
// Grid, and it uses neither the profile nor the fast route. A local Chromium gets a chromedriver
// service that the client owns; on the Grid the hub starts the browser.
std::unique_ptr<WebDriver> start_chrome(const kt::TempDir& profile) {
  if (on_firefox()) return start_firefox();
  BrowserOptions options;
  options.arguments = kt::chromium_test_arguments(profile.path());
  std::unique_ptr<WebDriver> driver;
  if (on_grid()) {
    driver = WebDriver::remote(grid_url(), options);
  } else {
    const auto chromedriver = kt::find_chromedriver();
    if (chromedriver.empty()) throw std::runtime_error("chromedriver is not installed");
    ServiceOptions so;
    so.executable = chromedriver;
    driver = std::make_unique<WebDriver>(std::make_unique<DriverService>(so), options);
  }
  // The DevTools fast path unless KORVANE_FAST_PATH=0: every test here runs on both routes.
  const char* fast = std::getenv("KORVANE_FAST_PATH");
  use_fast_route(*driver, !(fast && std::string(fast) == "0"));
  return driver;
}

// All tests share one browser and one profile. SetUp loads the page again but resets nothing else,
// so a test that changes time-outs, the screenshot route or the fast route has to set them back
// before it ends.
class ChromeSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The profile directory has to exist before the browser, whose arguments carry its path.
    // Teardown goes the other way round, so the browser has quit before its directory is removed.
    profile_ = new kt::TempDir("korvane-wd");
    driver_ = start_chrome(*profile_).release();
  }
  static void TearDownTestSuite() {
    // A hub's session outlives its client object unless it is ended.
    if (driver_) driver_->quit();
    delete driver_;
    driver_ = nullptr;
    delete profile_;
    profile_ = nullptr;
  }
  void SetUp() override { driver().get(kt::page_url("webdriver/elements.html")); }
  static WebDriver& driver() { return *driver_; }

  static kt::TempDir* profile_;
  static WebDriver* driver_;
};
kt::TempDir* ChromeSession::profile_ = nullptr;
WebDriver* ChromeSession::driver_ = nullptr;

}  // namespace

TEST_F(ChromeSession, NavigationAndPage) {
  EXPECT_EQ(driver().title(), "WebDriver fixture");
  EXPECT_NE(driver().current_url().find("elements.html"), std::string::npos);
  EXPECT_NE(driver().page_source().find("Fixture page"), std::string::npos);
  // This adds a second history entry, so back() has exactly the fixture page to return to.
  driver().get(kt::data_url("<title>Second</title><p>two</p>"));
  EXPECT_EQ(driver().title(), "Second");
  driver().back();
  EXPECT_EQ(driver().title(), "WebDriver fixture");
  driver().refresh();
  EXPECT_EQ(driver().title(), "WebDriver fixture");
}

TEST_F(ChromeSession, FindsByEveryStrategy) {
  struct Case {
    By by;
    std::string text;
  };
  // Some ids and names hold a colon, a dot, blanks or a quote. Pasted unescaped into a CSS
  // selector they would mean something else or fail to parse. The input row expects an empty text
  // because a field's value is not its text.
  const Case cases[] = {
      {By::id("heading"), "Fixture page"},
      {By::id("odd:id.with spaces"), "odd id"},
      {By::id("quote\"id"), "quoted id"},
      {By::name("user name"), ""},
      {By::class_name("first-box"), "box one"},
      {By::tag_name("h1"), "Fixture page"},
      {By::link_text("Read the details"), "Read the details"},
      {By::partial_link_text("the det"), "Read the details"},
      {By::css_selector("div.box + div.box"), "box two"},
      {By::xpath("//p[@class='odd-class']"), "odd id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(driver().find_element(c.by).text(), c.text) << c.by.strategy << "=" << c.by.value;
  EXPECT_EQ(driver().find_elements(By::class_name("box")).size(), 2u);
  EXPECT_TRUE(driver().find_elements(By::id("missing")).empty());
  // Searches from the form cover its descendants alone: both selects are found, while the heading,
  // which is on the page, is not.
  const WebElement form = driver().find_element(By::id("form"));
  EXPECT_EQ(form.find_elements(By::tag_name("select")).size(), 2u);
  EXPECT_EQ(form.find_element(By::name("fruit")).attribute("id"), "fruit");
  EXPECT_THROW(form.find_element(By::id("heading")), NoSuchElementException);
  EXPECT_THROW(driver().find_element(By::xpath("//*[")), InvalidSelectorException);
}

TEST_F(ChromeSession, ElementStateAndInteraction) {
  const WebElement input = driver().find_element(By::id("name-input"));
  EXPECT_EQ(input.tag_name(), "input");
  EXPECT_EQ(input.attribute("name"), "user name");
  EXPECT_EQ(input.attribute("nonexistent"), std::nullopt);
  input.clear();
  // Letters outside ASCII and double quotes must survive the trip to the browser and back
  // unchanged.
  input.send_keys("Çağrı \"quoted\"");
  EXPECT_EQ(input.property("value"), "Çağrı \"quoted\"");
  EXPECT_EQ(input.attribute("value"), "initial");  // the attribute stays as the page wrote it
  EXPECT_TRUE(input.is_displayed());
  EXPECT_TRUE(input.is_enabled());
  EXPECT_FALSE(driver().find_element(By::id("disabled-input")).is_enabled());
  EXPECT_FALSE(driver().find_element(By::id("invisible")).is_displayed());
  EXPECT_EQ(driver().find_element(By::id("heading")).css_value("display"), "block");
  // The exact size comes from the page's styles, so a result scaled or rounded on the way would
  // show.
  const Rect r = driver().find_element(By::id("pad")).rect();
  EXPECT_EQ(r.width, 200);
  EXPECT_EQ(r.height, 60);

  const WebElement counter = driver().find_element(By::id("counter"));
  // The same reference is clicked twice and then read. The page counts its clicks, so a lost or
  // doubled click changes the text.
  counter.click();
  counter.click();
  EXPECT_EQ(counter.text(), "clicked 2");

  const WebElement agree = driver().find_element(By::id("agree"));
  EXPECT_FALSE(agree.is_selected());
  agree.click();
  EXPECT_TRUE(agree.is_selected());

  EXPECT_THROW(driver().find_element(By::id("disabled-input")).send_keys("x"), ElementNotInteractableException);
}

TEST_F(ChromeSession, ClickOnCoveredElementIsIntercepted) {
  try {
    driver().find_element(By::id("covered")).click();
    FAIL() << "click went through the overlay";
  } catch (const ElementClickInterceptedException& e) {
    // Checks the message besides the class, because the text is what a person sees when the step
    // fails.
    EXPECT_NE(std::string(e.what()).find("not clickable"), std::string::npos) << e.what();
  }
}

TEST_F(ChromeSession, RemovedElementIsStale) {
  // The reference is taken before the removal; a fresh find afterwards would fail as missing
  // rather than stale.
  const WebElement heading = driver().find_element(By::id("heading"));
  driver().execute_script("arguments[0].remove()", Json::array({heading}));
  EXPECT_THROW(heading.text(), StaleElementReferenceException);
}

TEST_F(ChromeSession, ScriptsCarryElementsBothWays) {
  const WebElement a = driver().find_element(By::id("heading"));
  const WebElement b = driver().find_element(By::id("pad"));
  // Elements go in both directly and nested in a list inside an object, and come back as a single
  // element and as a node list. The number 41 returns as 42, so it travelled as a number and not
  // as text.
  const ScriptResult r = driver().execute_script(
      "var o = arguments[0]; return {ids: [o.list[0].id, o.list[1].id], same: arguments[1], n: arguments[2] + 1,"
      " found: document.querySelectorAll('.box'), none: null};",
      Json::array({Json{{"list", Json::array({a, b})}}, a, 41}));
  EXPECT_EQ(r["ids"].json(), Json::array({"heading", "pad"}));
  EXPECT_TRUE(r["same"].is_element());
  // A node that returns from a script must compare equal to the reference it went in with.
  EXPECT_EQ(r["same"].as_element(), a);
  EXPECT_EQ(r["same"].as_element().text(), "Fixture page");
  EXPECT_EQ(r["n"].get<int>(), 42);
  EXPECT_EQ(r["found"].elements().size(), 2u);
  EXPECT_EQ(r["found"][1].as_element().text(), "box two");
  EXPECT_TRUE(r["none"].is_null());
  // A missing key and an index past the end throw. A key that is there with a null value, as in
  // the line above, does not.
  EXPECT_THROW(r["absent"], InvalidArgumentException);
  EXPECT_THROW(r["ids"][2], InvalidArgumentException);
  // A script without a return statement gives null.
  EXPECT_TRUE(driver().execute_script("document.title = 'x';").is_null());
  EXPECT_THROW(driver().execute_script("return nope.nope;"), JavascriptException);
  // The arguments must be a JSON array; an object is refused as an invalid argument.
  EXPECT_THROW(driver().execute_script("return 1", Json{{"not", "an array"}}), InvalidArgumentException);
}

TEST_F(ChromeSession, PointerActionsReachThePage) {
  const WebElement pad = driver().find_element(By::id("pad"));
  // Each perform() sends its chain at once, and the hover is checked before the clicks so that it
  // stands on the move alone.
  ActionChains(driver()).move_to_element(pad).perform();
  EXPECT_EQ(pad.attribute("data-hovered"), "yes");
  ActionChains(driver()).double_click(pad).perform();
  ActionChains(driver()).context_click(pad).perform();
  // The page logs events in the order they arrive, and the comparison is exact, so a stray extra
  // event would fail it as well.
  EXPECT_EQ(driver().find_element(By::id("pad-log")).text(), "dblclick;contextmenu;");
}

TEST_F(ChromeSession, Alerts) {
  EXPECT_THROW(driver().switch_to_alert(), NoAlertPresentException);
  const WebDriverWait wait(driver(), 5s, 50ms);

  driver().find_element(By::id("alert-btn")).click();
  // The wait returns what its condition produced, here the open dialog itself, so no second switch
  // is needed.
  Alert alert = wait.until(ec::alert_is_present());
  EXPECT_EQ(alert.text(), "Hello alert");
  alert.accept();
  // An answered dialog is gone; a later switch must not hand back the old one.
  EXPECT_THROW(driver().switch_to_alert().text(), NoAlertPresentException);

  driver().find_element(By::id("confirm-btn")).click();
  wait.until(ec::alert_is_present()).dismiss();
  EXPECT_EQ(driver().find_element(By::id("confirm-result")).text(), "no");

  driver().find_element(By::id("prompt-btn")).click();
  Alert prompt = wait.until(ec::alert_is_present());
  // The text goes in before accept(), since accepting closes the dialog and gives the page
  // whatever it holds then.
  prompt.send_keys("Ada");
  prompt.accept();
  EXPECT_EQ(driver().find_element(By::id("confirm-result")).text(), "prompt:Ada");
}

TEST_F(ChromeSession, SelectOptions) {
  Select fruit(driver().find_element(By::id("fruit")));
  EXPECT_FALSE(fruit.is_multiple());
  fruit.select_by_visible_text("Banana split");  // the page pads it with blanks
  EXPECT_EQ(fruit.first_selected_option().attribute("value"), "b");
  // The visible text contains double quotes, so a lookup that builds an expression around it has
  // to quote it properly.
  fruit.select_by_visible_text("Cherry \"red\"");
  EXPECT_EQ(fruit.first_selected_option().attribute("value"), "c");
  fruit.select_by_value("a");
  EXPECT_EQ(fruit.first_selected_option().text(), "Apple");
  // Indexes count from zero: 1 selects the second option, the one with the value "b".
  fruit.select_by_index(1);
  EXPECT_EQ(fruit.first_selected_option().attribute("value"), "b");
  EXPECT_THROW(fruit.select_by_visible_text("Mango"), NoSuchElementException);
  EXPECT_THROW(fruit.select_by_value("zz"), NoSuchElementException);
  // This option is found but cannot be chosen, which must not be reported like the two absent ones
  // above.
  EXPECT_THROW(fruit.select_by_visible_text("Durian"), ElementNotInteractableException);

  Select many(driver().find_element(By::id("many")));
  EXPECT_TRUE(many.is_multiple());
  // In a multiple select each choice adds to the earlier ones, so two calls leave two options
  // selected until deselect_all() empties the selection.
  many.select_by_value("1");
  many.select_by_value("2");
  EXPECT_EQ(many.all_selected_options().size(), 2u);
  many.deselect_all();
  EXPECT_TRUE(many.all_selected_options().empty());

  // The wrapper checks its element on construction, so a wrong element fails here and not at the
  // first selection.
  EXPECT_THROW(Select(driver().find_element(By::id("heading"))), InvalidArgumentException);
}

TEST_F(ChromeSession, WaitsSucceedOrTimeOutWithTheirMessage) {
  const WebDriverWait wait(driver(), 5s, 50ms);
  // The click makes the element appear after a delay, so the first wait has to poll; the second
  // starts with it already there.
  driver().find_element(By::id("show-later")).click();
  EXPECT_EQ(wait.until(ec::presence_of_element_located(By::id("late"))).text(), "late");
  EXPECT_EQ(wait.until(ec::visibility_of_element_located(By::id("late"))).text(), "late");
  // The condition returns the element it waited for, and the ids agree because one element keeps
  // one reference within a page.
  EXPECT_EQ(wait.until(ec::element_to_be_clickable(By::id("counter"))).id(),
            driver().find_element(By::id("counter")).id());
  EXPECT_EQ(wait.until(ec::visibility_of_any_elements_located(By::css_selector("p"))).size() > 1, true);

  const WebDriverWait short_wait(driver(), 300ms, 50ms);
  struct Case {
    std::function<void()> run;
    std::string expected;
  };
  // Each row gives the start of the expected message. A given message replaces the default text,
  // and the last error is added after it when the polled call kept throwing, as a find for a
  // missing element does.
  const Case cases[] = {
      {[&] { short_wait.until(ec::presence_of_element_located(By::id("never")), "never came"); },
       "never came; last error: "},
      {[&] { short_wait.until(ec::visibility_of_element_located(By::id("invisible"))); }, "timed out after 300 ms"},
      {[&] { short_wait.until(ec::element_to_be_clickable(By::id("disabled-input"))); }, "timed out after 300 ms"},
      {[&] { short_wait.until(ec::alert_is_present(), "no alert"); }, "no alert"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    try {
      c.run();
      ADD_FAILURE() << "no time-out for " << c.expected;
    } catch (const TimeoutException& e) {
      // rfind with position 0 can match at the very start alone, so this is a "starts with" check.
      // The rest of the message may vary.
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
    // A wait may not give up before its limit. There is no upper bound, so a slow machine does not
    // fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  }
  // Other errors end a wait at once instead of being polled away.
  EXPECT_THROW(wait.until(ec::presence_of_element_located(By::xpath("//*["))), InvalidSelectorException);
  // A generic predicate; stale elements count as "not yet".
  int calls = 0;
  // The first two calls throw a stale element error and are retried, the third returns true, so
  // the counter ends at 3. The wait also hands back the predicate's own value.
  EXPECT_TRUE(wait.until([&](const WebDriver&) {
    if (++calls < 3) throw StaleElementReferenceException("gone");
    return true;
  }));
  EXPECT_EQ(calls, 3);
}

TEST_F(ChromeSession, ScreenshotsArePng) {
  const auto page = driver().screenshot_png();
  const auto element = driver().find_element(By::id("pad")).screenshot_png();
  // These are the eight fixed bytes that open each PNG file.
  const std::vector<std::uint8_t> magic{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const auto* png : {&page, &element}) {
    // The size is asserted first, because std::equal reads eight bytes from the picture without
    // checking its length.
    ASSERT_GT(png->size(), 100u);
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), png->begin()));
  }
  EXPECT_GT(page.size(), element.size());
}

// The page screenshot through the DevTools endpoint and through the W3C
// command: both a whole PNG of the viewport, with the same pixels.
TEST_F(ChromeSession, BothScreenshotRoutesGiveTheViewportAsTheSamePng) {
  if (on_firefox()) GTEST_SKIP() << "Chromium's DevTools endpoint";
  driver().get(kt::data_url("<body style='margin:0;background:#fff'><div style='width:300px;height:120px;"
                            "background:linear-gradient(90deg,#c00,#00c)'></div><p>Korvane ğüşiöç</p></body>"));
  // Screenshots are in device pixels while innerWidth is in CSS pixels, so the ratio is needed: at
  // a ratio of 2, a viewport 800 wide gives a picture 1600 wide.
  const auto viewport = driver().execute_script("return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio];").json();
  const cv::Size expected(viewport[0].get<int>(), viewport[1].get<int>());
  struct Route {
    const char* name;
    bool devtools;
  } routes[] = {{"DevTools", true}, {"W3C", false}};
  std::vector<cv::Mat> pictures;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // The setting is turned off by the client itself when the DevTools way fails, so it is read
    // again after the picture to show which route was really used.
    driver().use_devtools_screenshots(route.devtools);
    const auto png = driver().screenshot_png();
    // Still on the asked route: the DevTools one did not fall back.
    EXPECT_EQ(driver().devtools_screenshots(), route.devtools);
    const cv::Mat picture = korvane::reporting::decode_rgb(std::string(png.begin(), png.end()));
    EXPECT_EQ(picture.size(), expected);
    pictures.push_back(picture);
  }
  // The driver is shared, and the loop ended on the W3C route.
  driver().use_devtools_screenshots(true);
  cv::Mat diff;
  cv::absdiff(pictures[0], pictures[1], diff);
  // countNonZero accepts a single channel, so reshape(1) lays the three colour values side by
  // side. Zero then means that no channel of any pixel differs.
  EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
}

// An open dialog is reported on the DevTools route as on the W3C one, not
// hidden by a quiet second attempt.
TEST_F(ChromeSession, AnOpenDialogFailsTheDevToolsScreenshotAsItFailsTheW3COne) {
  if (on_firefox()) GTEST_SKIP() << "Chromium's DevTools endpoint";
  for (const bool devtools : {true, false}) {
    SCOPED_TRACE(devtools ? "DevTools" : "W3C");
    driver().use_devtools_screenshots(devtools);
    // The timer lets the script finish before the dialog opens, so the call itself is not the one
    // that meets it.
    driver().execute_script("setTimeout(() => alert('open'), 0);");
    WebDriverWait(driver(), 5s, 50ms).until(ec::alert_is_present());
    EXPECT_THROW(driver().screenshot_png(), UnexpectedAlertPresentException);
    try {
      // Clears the dialog before the next round. Otherwise the second route's own script would run
      // into the first route's dialog.
      driver().switch_to_alert().dismiss();
    } catch (const NoAlertPresentException&) {  // the driver may have closed it already
    }
  }
  // Puts the shared driver back on the DevTools route; the check after it shows that the failure
  // above did not disable that route for good.
  driver().use_devtools_screenshots(true);
  EXPECT_TRUE(driver().devtools_screenshots());
}

// A DevTools connection straight to the session's page: it sees the page
// the W3C commands see, names the browser's refusals, and gives up on a
// peer that never answers instead of waiting for ever.
TEST_F(ChromeSession, ADevToolsConnectionReachesTheSessionsPage) {
  if (on_firefox()) GTEST_SKIP() << "Chromium's DevTools endpoint";
  driver().get(kt::data_url("<title>Straight to the page</title>"));
  const std::string address = debugger_address(driver().capabilities());
  ASSERT_FALSE(address.empty()) << driver().capabilities().dump();
  // The window handle serves as the DevTools target id, which is how both connections end up on
  // the same page.
  DevToolsConnection devtools(address, driver().window_handle());
  const Json title = devtools.call("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}});
  EXPECT_EQ(title["result"]["value"], driver().title());
  try {
    devtools.call("No.suchMethod");
    ADD_FAILURE() << "an unknown method was answered";
  } catch (const DevToolsError& e) {
    // This is the JSON-RPC code for an unknown method, so the browser's own refusal reaches the
    // caller with its number intact.
    EXPECT_EQ(e.code(), -32601) << e.what();
  }
  EXPECT_EQ(devtools.call("Runtime.evaluate", {{"expression", "6 * 7"}, {"returnByValue", true}})["result"]["value"], 42)
      << "the connection goes on after a refusal";

  // Commands sent at once run in order and answer in order; a refusal among
  // them is the batch's error, and answers left over do not reach later calls.
  const auto evaluate = [](const std::string& expression) {
    return DevToolsConnection::Command{"Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}};
  };
  // The expressions build on each other: 1, then 1 * 10 + 2 = 12, then 12 * 10 + 3 = 123. Any
  // other order gives another number.
  const auto answers = devtools.call_all({evaluate("window.n = 1"), evaluate("n = n * 10 + 2"), evaluate("n * 10 + 3")},
                                         5s);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[2]["result"]["value"], 123);
  // The refusal in the middle becomes the error of the whole batch, yet the command after it was
  // already sent and still runs. That is why the next line reads 8 and not 7.
  EXPECT_THROW(devtools.call_all({evaluate("n = 7"), {"No.suchMethod", Json::object()}, evaluate("n = 8")}, 5s),
               DevToolsError);
  EXPECT_EQ(devtools.call("Runtime.evaluate", {{"expression", "n"}, {"returnByValue", true}})["result"]["value"], 8);
  // The promise settles after 200 ms, which keeps the answer outstanding while the caller's
  // predicate gives up at once.
  const DevToolsConnection::Command slow{
      "Runtime.evaluate", {{"expression", "new Promise(r => setTimeout(r, 200))"}, {"awaitPromise", true}}};
  EXPECT_TRUE(devtools.call_all({slow}, 5s, [] { return true; }).empty()) << "given up on";
  // The late answer to the abandoned command may still arrive on this connection. Matching it to
  // the new call would give the wrong value here.
  EXPECT_EQ(devtools.call("Runtime.evaluate", {{"expression", "'next'"}, {"returnByValue", true}})["result"]["value"],
            "next");

  EXPECT_THROW(DevToolsConnection(address, "no-such-target"), WebDriverException);
  // closed_port() supplies a port with nobody listening, so the connection itself fails, unlike
  // the unknown target above.
  EXPECT_THROW(DevToolsConnection("127.0.0.1:" + std::to_string(kt::closed_port()), "x"), WebDriverException);

  // The same page through a browser-wide endpoint: the Grid's proxy on the
  // Grid, the browser's own one here.
  std::string browser_wide = grid_devtools_url(driver().capabilities());
  if (!on_grid()) {
    HttpTransport http("http://" + address);
    const HttpResult version = http.request(HttpMethod::Get, "/json/version", {}, true);
    browser_wide = Json::parse(version.body).value("webSocketDebuggerUrl", std::string());
  }
  ASSERT_FALSE(browser_wide.empty());
  // A browser-wide socket is not tied to a page, so the handle has to choose the page after
  // connecting.
  DevToolsConnection through(DevToolsConnection::BrowserEndpoint{browser_wide}, driver().window_handle());
  EXPECT_EQ(through.call("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}})["result"]["value"],
            driver().title());
  // The connection succeeds and the browser refuses the target, so this is a DevToolsError. With
  // the page address above the same wrong target fails as a general WebDriverException.
  EXPECT_THROW(DevToolsConnection(DevToolsConnection::BrowserEndpoint{browser_wide}, "no-such-target"), DevToolsError);
  // Three addresses that cannot work: a scheme that is no WebSocket, a TLS scheme on a plain port,
  // and a port with no listener.
  for (const std::string& bad : {std::string("http://") + address, std::string("wss://") + address + "/devtools/browser",
                                "ws://127.0.0.1:" + std::to_string(kt::closed_port()) + "/devtools/browser"}) {
    EXPECT_THROW(DevToolsConnection(DevToolsConnection::BrowserEndpoint{bad}, "x"), WebDriverException) << bad;
  }
  int port = 0;
  // The system completes the connection from the listener's backlog, so connecting succeeds and
  // the constructor's own 300 ms limit has to end the wait for an answer.
  const int silent = kt::loopback_listener(8, port);  // accepts in its backlog, never answers
  EXPECT_THROW(DevToolsConnection("127.0.0.1:" + std::to_string(port), "x", 300ms), TimeoutException);
  ::close(silent);
}

// The fast path answers the plain cases itself and leaves the rest to the
// driver, whose errors and waits are then the ones a caller sees; elements
// pass freely between the routes.
TEST_F(ChromeSession, TheFastRouteTakesThePlainCasesAndLeavesTheRestToTheDriver) {
  if (!driver().fast_route()) GTEST_SKIP() << "the DevTools fast path is off here";
  // Through a Grid the events of the set-up's page load can come after the
  // driver's answer to it; until they do, the first find goes to the driver
  // (see the typed location below).
  fast_route_of(driver().session())->catch_up();
  // The test measures how many commands the fast route answered by itself, as a difference of this
  // counter; a command passed on to the driver does not add to it.
  const auto before = driver().fast_route_answers();
  const auto counter = driver().find_element(By::id("counter"));
  counter.click();
  counter.click();
  EXPECT_EQ(counter.text(), "clicked 2");
  driver().find_elements(By::css_selector("#counter"))[0].click();
  EXPECT_EQ(counter.text(), "clicked 3");
  const auto name = driver().find_element(By::xpath("//input[@id='name-input']"));
  name.send_keys("Ayşe ğüş 1");
  // Nothing cleared the field, so the typed text follows its starting value "initial".
  EXPECT_EQ(name.property("value"), "initialAyşe ğüş 1") << "typed after what the field held";
  EXPECT_EQ(driver().title(), "WebDriver fixture");
  EXPECT_EQ(driver().fast_route_answers() - before, 11u)
      << "three finds, three clicks, two texts, the typing, the value and the title";

  // Not the plain case: the driver answers, with its own errors.
  EXPECT_THROW(driver().find_element(By::id("covered")).click(), ElementClickInterceptedException);
  // An element not found is also left to the driver, whose answer then carries the usual error and
  // respects the implicit wait.
  EXPECT_THROW(driver().find_element(By::id("no-such-element")), NoSuchElementException);
  EXPECT_THROW(driver().find_element(By::xpath("//p/text()")), InvalidSelectorException);
  EXPECT_THROW(driver().find_element(By::id("disabled-input")).send_keys("x"), WebDriverException);
  EXPECT_THROW(driver().find_element(By::id("invisible")).click(), ElementNotInteractableException);

  // A click that opens a dialog returns; the dialog is there to answer.
  driver().find_element(By::id("alert-btn")).click();
  // There is no wait here: the click must come back with the dialog already open.
  Alert alert = driver().switch_to_alert();
  EXPECT_EQ(alert.text(), "Hello alert");
  EXPECT_THROW(driver().title(), UnexpectedAlertPresentException);
  EXPECT_THROW(driver().switch_to_alert(), NoAlertPresentException) << "the driver dismissed it";

  // A click or typing that starts a navigation: the next command sees the next page.
  for (const std::string how : {"link", "form", "typed location", "typed submission"}) {
    SCOPED_TRACE(how);
    driver().get(kt::page_url("webdriver/navigate.html"));
    // Taken before the navigation so that it can be shown to be stale afterwards. A click on it
    // that still worked would mean the route kept using the old document.
    const auto old_page_link = driver().find_element(By::id("onward"));
    if (how == "link") {
      old_page_link.click();
    } else if (how == "form") {
      // The form has to be filled and sent by a click, while the "typed" cases start the
      // navigation from the keystrokes themselves.
      driver().find_element(By::id("query")).send_keys("q");
      driver().find_element(By::id("send")).click();
    } else {
      // Through a Grid the page load's events (its start, its new document,
      // its end) can reach the route after the driver's navigation has
      // returned; until then the route leaves the find to the driver, which
      // is right but not what is counted. Waiting for usable() was not
      // enough: before the load's start has arrived the route looks usable
      // and still knows only the old document. One round trip on the
      // route's own connection brings in every event sent before it.
      fast_route_of(driver().session())->catch_up();
      // Asserted before counting, because with a route that is not ready both commands would go to
      // the driver and the count of 2 would fail for the wrong reason.
      ASSERT_TRUE(fast_route_of(driver().session())->usable());
      const auto typed = driver().fast_route_answers();
      driver().find_element(By::id(how == "typed location" ? "jump" : "auto")).send_keys("go");
      EXPECT_EQ(driver().fast_route_answers() - typed, 2u) << "the find and the typing";
    }
    // No wait stands between the action and this read, so it shows that the command itself waits
    // for the new page.
    EXPECT_EQ(driver().title(), "WebDriver fixture");
    EXPECT_EQ(driver().find_element(By::id("counter")).text(), "click me");
    EXPECT_THROW(old_page_link.click(), StaleElementReferenceException);
  }
  EXPECT_EQ(fast_route_of(driver().session())->input_waits_timed_out(), 0u)
      << "every wait for the page to handle input ended on the input's own event";

  // An implicit wait set before the route opened is the route's too: a find
  // of all that finds nothing yet waits for the first element, as the
  // driver's does, instead of answering an empty list at once.
  driver().get(kt::page_url("webdriver/elements.html"));
  driver().set_timeouts({.implicit_wait = 5s});
  // Closing and opening again makes a new route after the time-out was set, so the route has to
  // pick up the session's current value instead of starting from zero.
  use_fast_route(driver(), false);
  use_fast_route(driver(), true);
  driver().find_element(By::id("show-later")).click();
  EXPECT_EQ(driver().find_elements(By::id("late")).size(), 1u);
  // SetUp does not reset time-outs, and a wait of 5 s left behind would slow each later find that
  // expects nothing.
  driver().set_timeouts({.implicit_wait = 0ms});
}

// Every command the fast route takes answers as the driver's route does:
// the same value, or the same error class and text. Each case runs on the
// driver's route first, then on the fast one.
TEST_F(ChromeSession, BothRoutesGiveTheSameAnswers) {
  if (!driver().fast_route()) GTEST_SKIP() << "the DevTools fast path is off here";
  driver().get(kt::page_url("webdriver/routes.html"));
  // One script below returns a promise that does not settle. It has to run into this limit on both
  // routes, so a short one keeps the test quick.
  driver().set_timeouts({.script = 1s});
  Session& session = driver().session();
  const auto element = [&](const char* id) { return driver().find_element(By::id(id)).id(); };

  struct Case {
    std::string what;
    std::function<Json()> run;
  };
  // The cases are collected as functions first and run later, once per route, so both passes send
  // exactly the same commands.
  std::vector<Case> cases;
  // The body, the element id and the name are captured by copy because the function runs long
  // after its arguments are gone. Just the session is held by reference, and it outlives the list.
  const auto command = [&](std::string what, Command c, Json body = nullptr, std::string element_id = {},
                           std::string name = {}) {
    cases.push_back({std::move(what), [&session, c, body, element_id, name] {
                       return session.execute(c, body, element_id, name);
                     }});
  };

  // The locators cover one match, several, none, malformed expressions and an XPath that yields
  // text. Each is run as four kinds of find, so ten locators give 40 cases.
  const std::pair<const char*, const char*> locators[] = {
      {"css selector", "#plain"},   {"css selector", "p"},       {"css selector", ".nothing"},
      {"css selector", "p[["},      {"xpath", "//p[@id='nbsp']"}, {"xpath", "//p"},
      {"xpath", "//p/text()"},      {"xpath", "//nothing"},      {"xpath", "//p["},
      {"css selector", "#square"},
  };
  for (const auto& [using_, value] : locators) {
    const Json body{{"using", using_}, {"value", value}};
    command(std::string("find ") + value, Command::FindElement, body);
    command(std::string("find all ") + value, Command::FindElements, body);
    command(std::string("find in #set ") + value, Command::FindChildElement, body, element("set"));
    // The reference to #set is fetched while the list is built and then used on both routes, so
    // these cases also show that a reference is valid across them.
    command(std::string("find all in #set ") + value, Command::FindChildElements, body, element("set"));
  }

  // Each id is read in 30 ways: displayed, enabled, text and rectangle, 15 attributes and 11
  // properties. For 24 ids that makes 720 cases.
  const char* const ids[] = {"plain",  "nbsp",   "nested", "upper",    "pre",     "see-through", "gone",
                             "hidden", "empty",  "link",   "box",      "field",   "off",         "set",
                             "in-legend", "in-set", "pick", "first",   "second",  "notes",       "secret",
                             "under-lid", "square", "far"};
  for (const char* id : ids) {
    const std::string e = element(id);
    const std::string at = std::string(" #") + id;
    command("displayed" + at, Command::IsElementDisplayed, nullptr, e);
    command("enabled" + at, Command::IsElementEnabled, nullptr, e);
    command("text" + at, Command::GetElementText, nullptr, e);
    command("rect" + at, Command::GetElementRect, nullptr, e);
    // Some of these names are absent on most elements and one is spelled in capitals, so missing
    // values and letter case are compared too.
    for (const char* name : {"id", "class", "href", "HREF", "title", "data-step", "aria-label", "rel", "checked",
                             "required", "value", "placeholder", "maxlength", "style", "nope"}) {
      command(std::string("attribute ") + name + at, Command::GetElementAttribute, nullptr, e, name);
    }
    for (const char* name : {"id", "href", "checked", "value", "disabled", "nope", "dataset", "parentElement",
                             "childElementCount", "tagName", "classList"}) {
      command(std::string("property ") + name + at, Command::GetElementProperty, nullptr, e, name);
    }
  }

  const std::string link = element("link"), field = element("field");
  // The scripts test how values are turned into JSON (NaN, -0, undefined, cycles, toJSON), how
  // errors and promises end, and what a script can see around it. The last ones pass objects
  // shaped like references, some malformed or made up, where both routes must agree on the
  // refusal.
  const std::pair<const char*, Json> scripts[] = {
      {"return 1 + 1", Json::array()},
      {"return 'text ' + document.title", Json::array()},
      {"return [1, [2, 'three'], {a: undefined, b: null}, true]", Json::array()},
      {"return NaN", Json::array()},
      {"return [Infinity, -0]", Json::array()},
      {"return undefined", Json::array()},
      {"return {toJSON: function () { return 'mine'; }}", Json::array()},
      {"return new Date(0)", Json::array()},
      {"return function () {}", Json::array()},
      {"return {length: 2, 0: 'a', 1: 'b'}", Json::array()},
      {"return window", Json::array()},
      {"return document", Json::array()},
      {"return document.body.children[0]", Json::array()},
      {"return document.querySelectorAll('a')", Json::array()},
      {"return document.createElement('div')", Json::array()},
      {"return Promise.resolve(7)", Json::array()},
      {"return Promise.reject(new Error('rejected'))", Json::array()},
      {"return new Promise(function () {})", Json::array()},
      {"var o = {}; o.o = o; return o", Json::array()},
      {"throw new Error('boom')", Json::array()},
      {"throw 5", Json::array()},
      {"throw null", Json::array()},
      {"return nope.nope", Json::array()},
      {"return {", Json::array()},
      {"return 1 // a comment to the end", Json::array()},
      {"'use strict'; return this === undefined || this === null", Json::array()},
      {"return this === window", Json::array()},
      {"return typeof plain + typeof rebuild + typeof keep + typeof body", Json::array()},
      {"return arguments.length", Json::array({1, "two", nullptr})},
      {"return arguments[0].id + arguments[1].list[0].id", Json::array({Json{{std::string(kElementKey), link}},
                                                                       Json{{"list", Json::array({Json{{std::string(kElementKey), field}}})}}})},
      {"return arguments[0]", Json::array({Json{{std::string(kElementKey), link}}})},
      {"arguments[0].style.border = '3px solid red'", Json::array({Json{{std::string(kElementKey), field}}})},
      {"return arguments[0]", Json::array({Json{{std::string(kElementKey), "malformed"}}})},
      {"return arguments[0]", Json::array({Json{{"window-fcc6-11e5-b4f8-330a88ab9d7f", "nope"}}})},
      {"return arguments[0]", Json::array({Json{{"korvane-fast-route-node", 0}}})},
      {"return {'element-6066-11e4-a52e-4f735466cecf': 'made up'}", Json::array()},
  };
  for (const auto& [script, args] : scripts) {
    // Script and arguments travel in one body, as the W3C command expects them.
    command(std::string("script ") + script, Command::ExecuteScript, Json{{"script", script}, {"args", args}});
  }

  // Typing, as a page that listens to keys sees it.
  for (const char* text : {"abc 123", "Ab", "x!?", "çğüş", "Ω€", "a\u00a0b"}) {
    const std::string keys = element("keys");
    cases.push_back({std::string("typing ") + text, [&session, keys, text] {
                       // Empties the field and the key log before typing, so the second pass does
                       // not see what the first one left.
                       const Json reset{{"script", "arguments[0].value = ''; window.keyLog = [];"},
                                        {"args", Json::array({Json{{std::string(kElementKey), keys}}})}};
                       session.execute(Command::ExecuteScript, reset);
                       session.execute(Command::ElementSendKeys, Json{{"text", text}}, keys);
                       // Compares the page's record of key events instead of the field's value:
                       // two routes can produce the same text through different events.
                       return session.execute(Command::ExecuteScript,
                                              Json{{"script", "return window.keyLog"}, {"args", Json::array()}});
                     }});
  }

  // Folds success and failure into one JSON value, so a single comparison covers both. The
  // exception is caught by reference, which makes typeid name its real class and not the base. An
  // exception of another kind is not caught and ends the test.
  const auto outcome = [](const Case& c) -> Json {
    try {
      return Json{{"value", c.run()}};
    } catch (const WebDriverException& e) {
      return Json{{"error", typeid(e).name()}, {"message", e.what()}};
    }
  };
  // The driver's answers are gathered first and serve as the reference for the second pass.
  use_fast_route(driver(), false);
  std::vector<Json> on_the_driver;
  for (const Case& c : cases) on_the_driver.push_back(outcome(c));
  use_fast_route(driver(), true);
  const auto before = driver().fast_route_answers();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(outcome(cases[i]), on_the_driver[i]) << cases[i].what;
  // Without this check the comparison could pass with nothing tested: if the fast route left
  // everything to the driver, all answers would agree as well.
  EXPECT_GT(driver().fast_route_answers() - before, cases.size() / 2) << "the fast route took the plain cases";
  EXPECT_EQ(fast_route_of(session)->input_waits_timed_out(), 0u)
      << "every wait for the page to handle input ended on the input's own event";

  // A script that opens a dialog ends there; one that navigates is followed
  // by the next page.
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast route" : "driver's route");
    use_fast_route(driver(), fast);
    // The result is null and not 5, because the open dialog ends the call before the return value
    // exists.
    EXPECT_TRUE(driver().execute_script("alert('from a script'); return 5").is_null());
    Alert alert = driver().switch_to_alert();
    EXPECT_EQ(alert.text(), "from a script");
    alert.accept();
    // Reading the title straight after the script shows that the next command waits for the page
    // the script has asked for.
    driver().execute_script("window.location.href = arguments[0]", Json::array({kt::page_url("webdriver/elements.html")}));
    EXPECT_EQ(driver().title(), "WebDriver fixture");
    driver().get(kt::page_url("webdriver/navigate.html"));
    driver().execute_script("document.querySelector('form').submit()");
    EXPECT_EQ(driver().title(), "WebDriver fixture");
    // The second round, and its alert, must start from the same page as the first.
    driver().get(kt::page_url("webdriver/routes.html"));
  }
  use_fast_route(driver(), true);
  // SetUp leaves time-outs alone, so the 1 s limit would otherwise apply to the scripts of later
  // tests.
  driver().set_timeouts({.script = 30s});
}

TEST_F(ChromeSession, WindowsAndTimeouts) {
  const std::string handle = driver().window_handle();
  // Exactly one window is expected, so a test that ran earlier must not have left another one
  // open.
  EXPECT_EQ(driver().window_handles(), std::vector<std::string>{handle});
  driver().set_window_size(1000, 700);
  const Rect r = driver().window_rect();
  // The rectangle must repeat the requested numbers, so it is measured the same way as the size
  // that was set.
  EXPECT_EQ(r.width, 1000);
  EXPECT_EQ(r.height, 700);
  driver().maximize_window();
  driver().set_timeouts({.implicit_wait = 0ms, .page_load = 60s, .script = 5s});
  // The refused switch must name the missing window; it is the last step, so nothing after it
  // depends on which window is current.
  EXPECT_THROW(driver().switch_to_window("no-such-handle"), NoSuchWindowException);
}
