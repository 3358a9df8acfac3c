// The W3C client on a real headless Firefox spoken to over WebDriver BiDi,
// with no driver program: the rules this side builds itself (hit test,
// stale references, frames, prompts, typing, scripts, the implicit wait,
// cookies) against small pages that show each fault.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/process.hpp"
#include "support/canned_http_peer.hpp"
#include "support/chromium_support.hpp"
#include "webdriver/actions.hpp"
#include "webdriver/bidi/bidi_remote_end.hpp"
#include "webdriver/bidi/firefox_program.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/select.hpp"
#include "webdriver/session_wire.hpp"
#include "webdriver/web_driver.hpp"

using namespace korvane::webdriver;
using namespace std::chrono_literals;
namespace kt = korvane::testing;
namespace platform = korvane::platform;

namespace {

// Tries the candidates in their listed order and returns the first one this user may execute, so
// /usr/bin/firefox-esr wins when several are installed. With none of them it returns an empty
// path, which start_firefox turns into an exception.
std::filesystem::path find_firefox() {
  for (const char* candidate : {"/usr/bin/firefox-esr", "/usr/bin/firefox", "/usr/lib/firefox-esr/firefox-esr"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return {};
}

// Builds the client in three steps that depend on each other: start the browser, connect to the
// socket address it reports, then hand both to the WebDriver. ws_url() is read before
// std::move(firefox) gives the program away; after the move the local pointer is null.
std::unique_ptr<WebDriver> start_firefox(const BrowserOptions& options = {}) {
  bidi::FirefoxOptions fo;
  fo.binary = find_firefox();
  if (fo.binary.empty()) throw std::runtime_error("firefox-esr is not installed");
  // Several tests lean on this height: the far button sits more than 2000 pixels down, well
  // outside a 900 pixel window, so a click on it has to scroll first.
  fo.window_width = 1280;
  fo.window_height = 900;
  auto firefox = bidi::FirefoxProgram::start(fo);
  auto remote = bidi::BidiRemoteEnd::connect(firefox->ws_url(), 30s);
  // The caller's options are copied because the parameter is const, and the browser is then set to
  // Firefox whatever the caller asked for.
  BrowserOptions o = options;
  o.browser = Browser::Firefox;
  return std::make_unique<WebDriver>(remote, std::move(firefox), o);
}

std::string page(const char* name) { return kt::page_url(std::string("bidi/") + name); }

// One browser serves every test of this fixture, so whatever a test leaves behind reaches the next
// one. SetUp resets the time-outs and the page, but not cookies, open tabs or the window size; a
// test that touches those has to put back what later tests rely on.
class Firefox : public ::testing::Test {
 protected:
  // The static raw pointer takes over ownership from the unique_ptr; TearDownTestSuite deletes it,
  // which is what ends the browser's owner after the last test.
  static void SetUpTestSuite() { driver_ = start_firefox().release(); }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
  }
  void SetUp() override {
    // The time-outs are set before the page load, so they already hold for it. Tests shorten the
    // script time-out to 200 ms or raise the implicit wait to 10 s; without this reset a later
    // test for a missing element would wait instead of failing at once.
    driver().set_timeouts({.implicit_wait = 0ms, .page_load = 30s, .script = 30s});
    driver().get(page("page.html"));
  }
  static WebDriver& driver() { return *driver_; }
  // Sends a command by its path below /session/<id>, for endpoints the tests use without a client
  // method. The body goes out for POST and is dropped for other methods. decode_response gives
  // back the value or throws the typed exception for the error, which is why callers can wrap
  // raw() in EXPECT_THROW.
  static Json raw(HttpMethod method, const std::string& tail, const Json& body = nullptr) {
    Session& s = driver().session();
    const auto r = s.transport().request(method, "/session/" + s.id() + tail,
                                         method == HttpMethod::Post ? body.dump() : "", false);
    return decode_response(r.status, r.body);
  }
  static WebDriver* driver_;
};
WebDriver* Firefox::driver_ = nullptr;

}  // namespace

TEST_F(Firefox, SessionNavigationAndPage) {
  const Json& caps = driver().capabilities();
  EXPECT_EQ(caps.value("browserName", ""), "firefox");
  // The session runs over a WebSocket, yet its address is kept out of the capabilities a caller
  // sees.
  EXPECT_FALSE(caps.contains("webSocketUrl"));
  EXPECT_FALSE(driver().is_remote());
  EXPECT_GT(driver().driver_pid(), 0);
  EXPECT_EQ(driver().title(), "BiDi fixture");
  EXPECT_NE(driver().current_url().find("page.html"), std::string::npos);
  EXPECT_NE(driver().page_source().find("Fixture <b>page</b>"), std::string::npos);
  // From here the history is [page, second]. back() and forward() move between the two, and
  // refresh() must stay on the second entry rather than add or drop one.
  driver().get(page("second.html"));
  EXPECT_EQ(driver().title(), "Second page");
  driver().back();
  EXPECT_EQ(driver().title(), "BiDi fixture");
  driver().forward();
  EXPECT_EQ(driver().title(), "Second page");
  driver().refresh();
  EXPECT_EQ(driver().title(), "Second page");
  // A file: page may not open a data: address itself; history still has
  // the two pages next to each other.
  driver().get(kt::data_url("<title>Data page</title>"));
  EXPECT_EQ(driver().title(), "Data page");
  driver().back();
  EXPECT_EQ(driver().title(), "Second page");
  driver().forward();
  EXPECT_EQ(driver().title(), "Data page");
  // A path that no command matches must come back as a typed error, the same way a failed command
  // does.
  EXPECT_THROW(raw(HttpMethod::Get, "/no/such/command"), UnknownCommandException);
}

TEST_F(Firefox, FindsByEveryStrategyAndReadsElements) {
  struct Case {
    By by;
    std::string text;
  };
  // The expected texts are rendered text, not markup: a hidden element gives an empty string
  // instead of an error, and a select gives its options one per line.
  const Case cases[] = {
      {By::id("lines"), "first line\nsecond line"},
      {By::css_selector("h1"), "Fixture page"},
      {By::xpath("//p[@id='spaced']"), "two words here"},
      {By::link_text("Go to the second page"), "Go to the second page"},
      {By::partial_link_text("second"), "Go to the second page"},
      {By::tag_name("h1"), "Fixture page"},
      {By::id("hidden"), ""},
      {By::id("fruit"), "Apple\nBanana"},
      {By::id("area"), "line"},
  };
  for (const auto& c : cases) EXPECT_EQ(driver().find_element(c.by).text(), c.text) << c.by.strategy << " " << c.by.value;
  EXPECT_EQ(driver().find_elements(By::tag_name("option")).size(), 2u);
  // The plural find reports nothing found as an empty list, while the singular one below throws
  // for the same locator.
  EXPECT_TRUE(driver().find_elements(By::id("missing")).empty());
  EXPECT_THROW(driver().find_element(By::id("missing")), NoSuchElementException);
  EXPECT_THROW(driver().find_element(By::xpath("//*[")), InvalidSelectorException);
  // This XPath is well formed, unlike the one above, but it selects text nodes. A result that is
  // not an element counts as an invalid selector, not as a missing element.
  EXPECT_THROW(driver().find_element(By::xpath("//p/text()")), InvalidSelectorException);
  const WebElement select = driver().find_element(By::id("fruit"));
  EXPECT_EQ(select.find_element(By::css_selector("option")).attribute("value"), "a");
  // The element with this id is on the page, as the first case shows, but not inside the select. A
  // search from an element must stay within its descendants.
  EXPECT_THROW(select.find_element(By::id("lines")), NoSuchElementException);

  // Displayedness by the rules drivers use.
  const std::pair<const char*, bool> shown[] = {
      {"lines", true},   {"hidden", false},  {"invisible", false}, {"clear-box", false},
      {"clipped", false}, {"hidden-input", false}, {"far-button", true},
  };
  // The same on a page that took away the browser's visibility check.
  for (const bool replaced : {false, true}) {
    // The replacement lasts until the next page load, so the untouched pass has to come first. The
    // next test's SetUp loads the page again and brings the method back.
    if (replaced) driver().execute_script("Element.prototype.checkVisibility = undefined");
    for (const auto& [id, expected] : shown)
      EXPECT_EQ(driver().find_element(By::id(id)).is_displayed(), expected) << id << (replaced ? " (replaced)" : "");
    EXPECT_TRUE(driver().find_element(By::css_selector("#fruit option")).is_displayed());
  }

  const WebElement name = driver().find_element(By::id("name"));
  EXPECT_EQ(name.tag_name(), "input");
  EXPECT_EQ(name.attribute("value"), "Ann");
  EXPECT_EQ(name.property("value"), "Ann");
  // An absent attribute is nullopt, which a caller can tell from an attribute that is present but
  // empty.
  EXPECT_EQ(name.attribute("missing"), std::nullopt);
  // A boolean attribute reads as the string "true" when it is set, whatever the markup holds for
  // it.
  EXPECT_EQ(driver().find_element(By::id("check")).attribute("checked"), "true");
  EXPECT_TRUE(driver().find_element(By::id("check")).is_selected());
  EXPECT_FALSE(driver().find_element(By::id("off")).is_enabled());
  EXPECT_TRUE(name.is_enabled());
  EXPECT_EQ(driver().find_element(By::id("invisible")).css_value("visibility"), "hidden");
  // The rectangle is measured from the top of the document: a y above 2000 could not come from
  // coordinates clipped to the 900 pixel window.
  const Rect r = driver().find_element(By::id("far-button")).rect();
  EXPECT_GT(r.y, 2000);
  EXPECT_GT(r.width, 0);
}

TEST_F(Firefox, ClickHitTestsAndWaitsForTheNavigation) {
  // An overlay over the button: the click must not land on it.
  try {
    driver().find_element(By::id("covered")).click();
    FAIL() << "a covered element was clicked";
  } catch (const ElementClickInterceptedException& e) {
    // The message has to name the element that would have received the click, so a reader of the
    // failure learns what is in the way.
    EXPECT_NE(std::string(e.what()).find("id=\"overlay\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(driver().title(), "BiDi fixture");
  // An element that is not shown has no point to hit, so the error differs from the covered
  // button's: not interactable instead of intercepted.
  EXPECT_THROW(driver().find_element(By::id("hidden")).click(), ElementNotInteractableException);
  EXPECT_THROW(driver().find_element(By::id("invisible")).click(), ElementNotInteractableException);

  // Far below the window: scrolled into view first.
  const WebElement far = driver().find_element(By::id("far-button"));
  far.click();
  EXPECT_EQ(far.text(), "pressed");

  // An option is chosen in the page, with the page's change event.
  driver().find_element(By::css_selector("#fruit option[value=b]")).click();
  EXPECT_EQ(driver().title(), "fruit b");

  // A link: the click returns once the next page has loaded.
  const WebElement link = driver().find_element(By::id("next"));
  link.click();
  // The implicit wait is 0 ms here, so this find gets a single attempt. It would fail if click()
  // came back before the second page was there.
  EXPECT_EQ(driver().find_element(By::id("here")).text(), "second");
  // The old page's element is stale, not missing.
  EXPECT_THROW(link.click(), StaleElementReferenceException);
  EXPECT_THROW((void)link.text(), StaleElementReferenceException);
}

TEST_F(Firefox, StaleAfterRemovalFromThePage) {
  // Here the document stays and just the element goes, unlike the link test above, where the whole
  // page was replaced. The reference must be reported as stale in both situations.
  const WebElement lines = driver().find_element(By::id("lines"));
  driver().execute_script("arguments[0].remove()", Json::array({lines}));
  EXPECT_THROW((void)lines.is_displayed(), StaleElementReferenceException);
}

// The page nests three levels, top, outer and inner, and each has its own element with the id
// "where". Reading that text after each switch tells which document the commands now reach.
TEST_F(Firefox, FramesAreBrowsingContexts) {
  driver().get(page("frames.html"));
  driver().switch_to_frame(driver().find_element(By::id("outer")));
  EXPECT_EQ(driver().find_element(By::id("where")).text(), "outer");
  // The index counts the frames of the current context, not of the whole page: 0 from inside outer
  // selects inner.
  raw(HttpMethod::Post, "/frame", Json{{"id", 0}});
  EXPECT_EQ(driver().find_element(By::id("where")).text(), "inner");
  const WebElement button = driver().find_element(By::id("inner-button"));
  button.click();
  EXPECT_EQ(button.text(), "clicked in the frame");
  driver().find_element(By::id("inner-input")).send_keys("abc");
  EXPECT_EQ(driver().find_element(By::id("inner-input")).property("value"), "abc");
  driver().switch_to_parent_frame();
  EXPECT_EQ(driver().find_element(By::id("where")).text(), "outer");
  driver().switch_to_default_content();
  EXPECT_EQ(driver().find_element(By::id("where")).text(), "top");
  // A frame reference from one script is that frame's window to the next,
  // from the top as from inside the frame.
  const Json frame = driver().execute_script("return window.frames[0]").json();
  // This key is the W3C standard's marker for a frame reference. It is asserted before the
  // reference is used, since the scripts below depend on it being turned back into a window.
  ASSERT_EQ(frame.begin().key(), "frame-075b-4da1-b6ba-e579c2d3230a");
  const char* where = "return arguments[0].document.getElementById('where').textContent";
  EXPECT_EQ(driver().execute_script(where, Json::array({frame})).json(), "outer");
  driver().switch_to_frame(driver().find_element(By::id("outer")));
  // Seen from inside the frame, the same reference must resolve to the script's own window object.
  EXPECT_EQ(driver().execute_script("return arguments[0] === window", Json::array({frame})).json(), true);
  driver().switch_to_default_content();
  // An index past the last frame and an element that is not a frame both end in the same error,
  // and the session stays in the top document.
  EXPECT_THROW(raw(HttpMethod::Post, "/frame", Json{{"id", 5}}), NoSuchFrameException);
  EXPECT_THROW(driver().switch_to_frame(driver().find_element(By::id("where"))), NoSuchFrameException);
  // An element of the frame is not one of the top document.
  driver().switch_to_frame(driver().find_element(By::id("outer")));
  const WebElement outer_p = driver().find_element(By::id("where"));
  driver().switch_to_default_content();
  // The top document has an element with the same id, so a lookup by id would wrongly succeed. The
  // reference belongs to the frame's document and is stale from here, although its element still
  // exists.
  EXPECT_THROW((void)outer_p.text(), StaleElementReferenceException);
}

TEST_F(Firefox, PromptsExpectedAndUnexpected) {
  driver().get(page("prompts.html"));
  struct Case {
    const char* button;
    bool accept;
    const char* keys;
    const char* result;
  };
  // A null in keys means that nothing is typed before the answer. The last row shows what a
  // dismissed prompt hands to the page: null, not an empty string.
  const Case cases[] = {
      {"alert", true, nullptr, "alert done"},
      {"confirm", true, nullptr, "confirm true"},
      {"confirm", false, nullptr, "confirm false"},
      {"prompt", true, "Zoe", "prompt Zoe"},
      {"prompt", false, nullptr, "prompt null"},
  };
  for (const auto& c : cases) {
    driver().find_element(By::id(c.button)).click();
    // There is no wait between the click and this switch, so the click must not return before the
    // prompt is known to the session.
    Alert alert = driver().switch_to_alert();
    EXPECT_FALSE(alert.text().empty());
    if (c.keys) alert.send_keys(c.keys);
    if (c.accept) alert.accept(); else alert.dismiss();
    EXPECT_EQ(driver().find_element(By::id("result")).text(), c.result) << c.button;
  }
  EXPECT_THROW(driver().switch_to_alert(), NoAlertPresentException);
  driver().find_element(By::id("alert")).click();
  // An alert has no text field, so typing is refused. The refusal leaves the alert open, and it is
  // this one that the title() call below runs into.
  EXPECT_THROW(driver().switch_to_alert().send_keys("x"), ElementNotInteractableException);
  // Nobody answers it: the next command fails and the prompt is dismissed.
  try {
    (void)driver().title();
    FAIL() << "an unexpected alert went unnoticed";
  } catch (const UnexpectedAlertPresentException& e) {
    EXPECT_NE(std::string(e.what()).find("Hello from the page"), std::string::npos) << e.what();
  }
  // The failed call has already dismissed the prompt, so the same command now succeeds.
  EXPECT_EQ(driver().title(), "Prompts");
  EXPECT_THROW(driver().switch_to_alert(), NoAlertPresentException);
  // A script that opens one returns, and the prompt is there to answer.
  driver().execute_script("alert('from a script')");
  EXPECT_EQ(driver().switch_to_alert().text(), "from a script");
  driver().switch_to_alert().accept();
  // The answer to one prompt opens the next at once: the command right
  // after the answer must see it, every time.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    driver().find_element(By::id("twice")).click();
    driver().switch_to_alert().accept();
    // The call can throw here just when the second prompt is already known. It also dismisses that
    // prompt, which lets the script on the next line run.
    EXPECT_THROW((void)driver().title(), UnexpectedAlertPresentException);
    EXPECT_EQ(driver().execute_script("return window.answer").json(), true);
  }
}

TEST_F(Firefox, TypingSpecialKeysFilesAndClear) {
  const WebElement name = driver().find_element(By::id("name"));
  name.send_keys("bel");
  EXPECT_EQ(name.property("value"), "Annbel");  // the caret goes to the end
  name.send_keys("\xee\x80\x83");               // Backspace
  EXPECT_EQ(name.property("value"), "Annbe");
  // The literal is split because a hex escape takes in as many hex digits as follow: "\x88ab"
  // would be one escape. The first key is U+E008, Shift, so "ab" arrives as "AB"; U+E000 then
  // releases it and "c" stays small.
  name.send_keys("\xee\x80\x88" "ab" "\xee\x80\x80" "c");  // Shift held until U+E000
  EXPECT_EQ(name.property("value"), "AnnbeABc");
  name.clear();
  EXPECT_EQ(name.property("value"), "");
  // The page's own key log must show the modifier on the event. A capital letter in the field
  // would not prove that Shift was held.
  EXPECT_NE(driver().find_element(By::id("keys")).text().find("A+shift"), std::string::npos);

  const WebElement area = driver().find_element(By::id("area"));
  area.send_keys("\nnext");
  EXPECT_EQ(area.property("value"), "line\nnext");
  const WebElement editable = driver().find_element(By::id("editable"));
  editable.send_keys(" more");
  EXPECT_EQ(editable.text(), "edit more");
  // Typing into a disabled field is not interactable, while clearing an element that cannot be
  // edited is an invalid state: two causes with two error classes.
  EXPECT_THROW(driver().find_element(By::id("off")).send_keys("x"), ElementNotInteractableException);
  EXPECT_THROW(driver().find_element(By::id("lines")).clear(), InvalidElementStateException);

  kt::TempDir dir("korvane-bidi-files");
  const auto a = dir.path() / "a.txt", b = dir.path() / "b.txt";
  // The stream is a temporary, destroyed at the end of the statement, so the file is written and
  // closed before its path is sent.
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  // Several files go to a file input as one text with a newline between the paths; the page then
  // sees the bare names in that order.
  driver().find_element(By::id("files")).send_keys(a.string() + "\n" + b.string());
  EXPECT_EQ(driver().execute_script("return Array.from(arguments[0].files).map(f => f.name)",
                                    Json::array({driver().find_element(By::id("files"))}))
                .json(),
            Json::array({"a.txt", "b.txt"}));
  // An input that takes one file refuses two, and below it a path with no file behind it is
  // refused as well, instead of reaching the page.
  EXPECT_THROW(driver().find_element(By::id("one-file")).send_keys(a.string() + "\n" + b.string()),
               InvalidArgumentException);
  EXPECT_THROW(driver().find_element(By::id("one-file")).send_keys((dir.path() / "none.txt").string()),
               InvalidArgumentException);
}

TEST_F(Firefox, ScriptsPassElementsBothWays) {
  const WebElement h1 = driver().find_element(By::tag_name("h1"));
  // One call covers both directions: an element and a nested object go in; a string, a number, an
  // element and an object holding a null come out.
  const ScriptResult r = driver().execute_script(
      "return [arguments[0].tagName, arguments[1].x, document.getElementById('name'), {n: null, list: [1.5, 'x']}]",
      Json::array({h1, {{"x", 7}}}));
  EXPECT_EQ(r[0].get<std::string>(), "H1");
  EXPECT_EQ(r[1].get<int>(), 7);
  EXPECT_EQ(r[2].as_element().attribute("id"), "name");
  EXPECT_EQ(r[3].json(), (Json{{"n", nullptr}, {"list", {1.5, "x"}}}));
  EXPECT_EQ(driver().execute_script("return document.querySelectorAll('option')").elements().size(), 2u);
  EXPECT_TRUE(driver().execute_script("return undefined").is_null());
  // A returned promise is awaited, and its settled value is the result: 41 + 1 gives 42.
  EXPECT_EQ(driver().execute_script("return Promise.resolve(41).then(v => v + 1)").get<int>(), 42);
  EXPECT_EQ(driver().execute_async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done('later'), 20)")
                .get<std::string>(),
            "later");
  try {
    driver().execute_script("throw new Error('boom')");
    FAIL() << "a thrown error went unnoticed";
  } catch (const JavascriptException& e) {
    EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos) << e.what();
  }
  // An object that contains itself has no JSON form, so it must end in an error rather than in
  // endless recursion.
  EXPECT_THROW(driver().execute_script("const o = {}; o.self = o; return o"), JavascriptException);
  // The next script does not call back, so this bounds the test's delay to 200 ms instead of
  // SetUp's 30 s.
  driver().set_timeouts({.script = 200ms});
  EXPECT_THROW(driver().execute_async_script("/* never calls back */"), ScriptTimeoutException);
  const Json window = driver().execute_script("return window").json();
  EXPECT_EQ(window.begin().key(), "window-fcc6-11e5-b4f8-330a88ab9d7f");
  // A window reference goes back to a script as that window.
  EXPECT_EQ(driver().execute_script("return arguments[0] === window && arguments[1].w === window",
                                    Json::array({window, {{"w", window}}}))
                .json(),
            true);
  // An id that names no window is an error of its own; the object is not handed to the script as
  // plain data.
  EXPECT_THROW(driver().execute_script("return 1", Json::array({{{"window-fcc6-11e5-b4f8-330a88ab9d7f", "none"}}})),
               NoSuchWindowException);
}

TEST_F(Firefox, ImplicitWaitFindsALateElement) {
  // With a wait of 0 ms the find fails at once, which shows that the element is not there yet and
  // that the next find succeeds by waiting.
  EXPECT_THROW(driver().find_element(By::id("late")), NoSuchElementException);
  driver().set_timeouts({.implicit_wait = 5s});
  EXPECT_EQ(driver().find_element(By::id("late")).text(), "late");
  const auto start = std::chrono::steady_clock::now();
  driver().set_timeouts({.implicit_wait = 300ms});
  EXPECT_THROW(driver().find_element(By::id("never")), NoSuchElementException);
  // This is a lower bound alone: the find may not give up before its 300 ms are over, and slow
  // machines may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The page moves on while the find waits: the wait goes on in the next one.
  driver().set_timeouts({.implicit_wait = 10s});
  driver().get(page("moving.html"));
  EXPECT_EQ(driver().find_element(By::id("here")).text(), "second");
}

TEST_F(Firefox, CookiesOfThePage) {
  // Cookies belong to a host, so this test serves its page over HTTP. The response sets one cookie
  // itself, and its Content-Length is computed from the body.
  kt::CannedHttpPeer server([] {
    const std::string body = "<!doctype html><title>Cookies</title><p>cookies</p>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: from_server=1; Path=/\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  });
  driver().get(server.base() + "/");
  // No domain is given, so the cookie takes the page's host; the read below expects 127.0.0.1.
  raw(HttpMethod::Post, "/cookie", Json{{"cookie", {{"name", "mine"}, {"value", "v 1"}, {"sameSite", "Lax"}}}});
  const Json mine = raw(HttpMethod::Get, "/cookie/mine");
  EXPECT_EQ(mine["value"], "v 1");
  EXPECT_EQ(mine["domain"], "127.0.0.1");
  EXPECT_EQ(mine["sameSite"], "Lax");
  // The two are the server's from_server and the added one, so a list covers cookies from either
  // source.
  EXPECT_EQ(raw(HttpMethod::Get, "/cookie").size(), 2u);
  EXPECT_EQ(driver().execute_script("return document.cookie").get<std::string>().find("mine=v 1") != std::string::npos, true);
  raw(HttpMethod::Delete, "/cookie/mine");
  EXPECT_THROW(raw(HttpMethod::Get, "/cookie/mine"), NoSuchCookieException);
  EXPECT_THROW(raw(HttpMethod::Post, "/cookie", Json{{"cookie", {{"name", "x"}, {"value", "y"}, {"domain", "example.org"}}}}),
               InvalidCookieDomainException);
  raw(HttpMethod::Delete, "/cookie");
  EXPECT_TRUE(raw(HttpMethod::Get, "/cookie").empty());
}

TEST_F(Firefox, WindowsActionsAndScreenshots) {
  const std::string first = driver().window_handle();
  // Opening a tab does not move the session to it; the explicit switch below does.
  const Json created = raw(HttpMethod::Post, "/window/new", Json{{"type", "tab"}});
  const std::string second = created["handle"];
  EXPECT_EQ(driver().window_handles().size(), 2u);
  driver().switch_to_window(second);
  driver().get(page("second.html"));
  EXPECT_EQ(driver().title(), "Second page");
  driver().close_window();
  // Closing the current tab does not select another one, so commands fail until the session
  // switches to a window that exists.
  EXPECT_THROW((void)driver().title(), NoSuchWindowException);
  driver().switch_to_window(first);
  EXPECT_EQ(driver().title(), "BiDi fixture");

  // Actions do not scroll: the target is brought into view first.
  const WebElement far = driver().find_element(By::id("far-button"));
  driver().execute_script("arguments[0].scrollIntoView()", Json::array({far}));
  ActionChains(driver()).double_click(far).perform();
  EXPECT_EQ(driver().find_element(By::id("far-button")).text(), "pressed");
  driver().release_actions();

  const auto png = driver().screenshot_png();
  // This must hold before the bytes are indexed. The second byte of a PNG signature is the letter
  // P.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png[1], 'P');
  const auto element_png = driver().find_element(By::tag_name("h1")).screenshot_png();
  EXPECT_EQ(element_png[1], 'P');
  EXPECT_LT(element_png.size(), png.size());
  // SetUp does not restore the window size, so a test placed after this one would start with the
  // smaller window.
  driver().set_window_size(800, 600);
  EXPECT_GT(driver().window_rect().width, 0);
}

// A plain click or type step's calls, as the step runtime makes them: the
// title held for the find, the find with the red border (or the focus for
// the keys), the screenshot, and for a click the clickable check.
TEST(FirefoxRoundTrips, PlainClickAndTypeStepsTakeAtMostFour) {
  // A browser of its own keeps the trips of other tests out of the counter.
  auto driver = start_firefox();
  driver->get(page("page.html"));
  const auto trips = [&] { return driver->round_trips().total(); };
  // The class is removed before counting starts, so the measured step is a plain click.
  driver->execute_script("document.getElementById('far-button').classList.remove('far')");

  auto before = trips();
  // Asks for the title to travel with the next command and returns a function that reads it later.
  // The reading is left until after the trips are counted.
  auto title = driver->title_with_next_call();
  bool done = false;
  // The border is drawn in the same call as the find, and done tells whether that happened.
  const WebElement button = driver->find_element_then(By::id("far-button"), {AfterFind::MarkRed, {}}, done);
  EXPECT_TRUE(done);
  (void)driver->screenshot_png();
  EXPECT_TRUE(button.is_displayed());
  EXPECT_TRUE(button.is_enabled());
  button.click();
  // Five calls were made since the counter was read: find, screenshot, displayed, enabled and
  // click. A limit of four therefore holds only if at least one of them is answered without a trip
  // of its own.
  const auto click = trips() - before;
  EXPECT_EQ(title(), "BiDi fixture");
  EXPECT_EQ(button.text(), "pressed");
  EXPECT_NE(button.attribute("style")->find("red"), std::string::npos);

  before = trips();
  title = driver->title_with_next_call();
  const WebElement name = driver->find_element_then(By::id("name"), {AfterFind::FocusForTyping, "xy"}, done);
  EXPECT_TRUE(done);
  name.send_keys("xy");
  // Here the border is a separate script. With the find, the typing and the screenshot that makes
  // four calls, which is the whole allowance.
  driver->execute_script("arguments[0].style.border='3px solid red'", Json::array({name}));
  (void)driver->screenshot_png();
  const auto type = trips() - before;
  EXPECT_EQ(title(), "BiDi fixture");
  EXPECT_EQ(name.property("value"), "Annxy");
  std::cout << "round trips: click step " << click << ", type step " << type << "\n";
  EXPECT_LE(click, 4u);
  EXPECT_LE(type, 4u);

  // A link's click still returns once the next page has loaded.
  before = trips();
  driver->find_element(By::id("next")).click();
  EXPECT_EQ(driver->title(), "Second page");
}

TEST(FirefoxLifetime, AbortEndsABlockedCommandAtOnce) {
  auto driver = start_firefox();
  // Read before abort(), so the last check can ask whether that very process is gone.
  const auto pid = driver->driver_pid();
  std::thread blocked([&] {
    EXPECT_THROW(driver->execute_async_script("/* never */"), WebDriverException);
  });
  // Gives the other thread time to get into its script, so that abort() meets a command already
  // waiting for its answer.
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  driver->abort();
  blocked.join();
  // The clock started just before abort(), so the bound covers both the abort and the blocked
  // thread's return with an exception.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(platform::process_exists(pid));
}
