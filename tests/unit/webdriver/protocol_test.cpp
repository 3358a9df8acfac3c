// The pure parts of the WebDriver client: command table, locator mapping,
// error table, response decoding, capabilities and base64.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <fstream>

#include <filesystem>

#include "webdriver/by.hpp"
#include "webdriver/capabilities.hpp"
#include "webdriver/commands.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/devtools/fast_route.hpp"
#include "webdriver/drivers/archive.hpp"
#include "webdriver/web_driver.hpp"

using namespace korvane::webdriver;

// The loop casts plain integers to Command, so it relies on the enumerators having no gaps and on
// ExecuteCdpCommand being the last one. A command added after it would not be checked here.
TEST(CommandTable, EveryRowFillsWithItsParameters) {
  for (int i = 0; i <= static_cast<int>(Command::ExecuteCdpCommand); ++i) {
    const CommandRoute& route = route_of(static_cast<Command>(i));
    // A row must carry the command it was looked up by. This catches a table whose rows have
    // fallen out of step with the enum.
    EXPECT_EQ(static_cast<int>(route.command), i);
    // All three parameters are passed whatever the route uses, so fill_path has to accept names
    // that the template does not mention. A route with a placeholder of any other name fails the
    // test.
    const std::string path = fill_path(route.path, {{"sessionId", "s1"}, {"elementId", "e1"}, {"name", "n"}});
    EXPECT_EQ(path.find('{'), std::string::npos) << route.name;
    EXPECT_EQ(path.front(), '/') << route.name;
  }
}

TEST(CommandTable, ValuesAreEncodedAsOnePathSegment) {
  // Letters, digits and the marks . - _ ~ pass through unchanged, while the space, slash and
  // question mark of "data x/y?z" become %20, %2F and %3F. Left as they are, the slash would start
  // another path segment and the question mark a query.
  EXPECT_EQ(fill_path("/session/{sessionId}/element/{elementId}/attribute/{name}",
                      {{"sessionId", "abc"}, {"elementId", "f.1-2_3~"}, {"name", "data x/y?z"}}),
            "/session/abc/element/f.1-2_3~/attribute/data%20x%2Fy%3Fz");
  // A parameter that is missing and one that is empty are both refused. An empty id would
  // otherwise give "/session/", which is a different path from the one meant.
  EXPECT_THROW(fill_path("/session/{sessionId}", {}), InvalidArgumentException);
  EXPECT_THROW(fill_path("/session/{sessionId}", {{"sessionId", ""}}), InvalidArgumentException);
}

// The idempotent flag decides whether the transport may send a command again after a dropped
// connection. The browser may already have acted when the answer is lost, so a second click, key
// press or script run could change the page twice.
TEST(CommandTable, ActionsThatChangeThePageAreNeverRetried) {
  for (Command c : {Command::NewSession, Command::DeleteSession, Command::Get, Command::ElementClick,
                    Command::ElementSendKeys, Command::ElementClear, Command::ExecuteScript, Command::PerformActions,
                    Command::AcceptAlert, Command::DismissAlert, Command::Back, Command::Refresh})
    EXPECT_FALSE(route_of(c).idempotent) << route_of(c).name;
  for (Command c : {Command::GetTitle, Command::FindElement, Command::GetElementText, Command::TakeScreenshot})
    EXPECT_TRUE(route_of(c).idempotent) << route_of(c).name;
  // The route is compared before filling, so the placeholders still stand in the text.
  EXPECT_EQ(route_of(Command::ElementSendKeys).path, "/session/{sessionId}/element/{elementId}/value");
  EXPECT_EQ(route_of(Command::DeleteSession).method, HttpMethod::Delete);
}

// Id, name, class name and tag name are rewritten as CSS, while xpath, css selector and both link
// text forms come back unchanged. Id and name become quoted attribute selectors, which need only
// string escaping; a class has to be a valid CSS identifier.
TEST(Locators, NonW3cStrategiesBecomeEscapedCss) {
  struct Case {
    By in;
    By out;
  };
  // An identifier cannot start with a digit, so "1st" is written as \31, the hex code of the
  // character 1, then a space that ends the escape, then "st". Without that space a following hex
  // digit would be read as part of the code. The same holds for a digit after a leading hyphen,
  // and a hyphen alone is escaped too. The newline in an id becomes \a followed by a space for the
  // same reason. Letters outside ASCII need no escape.
  const Case cases[] = {
      {By::id("main"), By::css_selector(R"([id="main"])")},
      {By::id(R"(a"b\c)"), By::css_selector(R"([id="a\"b\\c"])")},
      {By::id("line\nbreak"), By::css_selector("[id=\"line\\a break\"]")},
      {By::name("user name"), By::css_selector(R"([name="user name"])")},
      {By::class_name("btn-primary"), By::css_selector(".btn-primary")},
      {By::class_name("1st"), By::css_selector(".\\31 st")},
      {By::class_name("a.b:c"), By::css_selector(".a\\.b\\:c")},
      {By::class_name("-"), By::css_selector(".\\-")},
      {By::class_name("-2x"), By::css_selector(".-\\32 x")},
      {By::class_name("çay"), By::css_selector(".çay")},
      {By::tag_name("h1"), By::css_selector("h1")},
      {By::tag_name("*"), By::css_selector("*")},
      {By::xpath("//a[@x='1']"), By::xpath("//a[@x='1']")},
      {By::link_text("Read"), By::link_text("Read")},
      {By::partial_link_text("Re"), By::partial_link_text("Re")},
      {By::css_selector("div > p"), By::css_selector("div > p")},
  };
  // The rows share this one assertion, so the message prints the input to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(to_w3c(c.in), c.out) << c.in.strategy << " " << c.in.value;
}

TEST(Locators, BadStrategiesAndCompoundClassesAreRejected) {
  // An unknown strategy counts as a bad argument, but a bad class name counts as a bad selector.
  // Turned into CSS as it stands, "a b" would become ".a b" and match a b element inside class a.
  EXPECT_THROW(to_w3c(By{"label", "x"}), InvalidArgumentException);
  EXPECT_THROW(to_w3c(By::class_name("a b")), InvalidSelectorException);
  EXPECT_THROW(to_w3c(By::class_name("")), InvalidSelectorException);
  EXPECT_TRUE(is_known_strategy("partial link text"));
  // Strategy names have to be spelled exactly; the upper-case form is not accepted.
  EXPECT_FALSE(is_known_strategy("ID"));
}

// An XPath 1.0 string literal has no escape character. Text with one kind of quote is therefore
// wrapped in the other kind, and text with both kinds has to be put together with concat.
TEST(Locators, XpathLiteralKeepsThePreferredQuoteUnlessTheTextHoldsIt) {
  struct Case {
    std::string text;
    std::string single_preferred, double_preferred;
  };
  // The text is cut at its apostrophe into 'Ayşe', then the apostrophe in double quotes, then 'nin
  // "kitabı"'. The preferred quote makes no difference once both kinds occur.
  const std::string both = "concat('Ayşe', \"'\", 'nin \"kitabı\"')";
  // In the last row the text begins and ends with an apostrophe, so the pieces before the first
  // and after the last are empty and appear as '' in the concat.
  const std::vector<Case> cases = {
      {"plain", "'plain'", "\"plain\""},
      {"", "''", "\"\""},
      {"İstanbul'da", "\"İstanbul'da\"", "\"İstanbul'da\""},
      {"say \"hi\"", "'say \"hi\"'", "'say \"hi\"'"},
      {"Ayşe'nin \"kitabı\"", both, both},
      {"'", "\"'\"", "\"'\""},
      {"'\"'", "concat('', \"'\", '\"', \"'\", '')", "concat('', \"'\", '\"', \"'\", '')"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xpath_literal(c.text), c.single_preferred) << c.text;
    // The second argument is the preferred quote; without it the single quote is used.
    EXPECT_EQ(xpath_literal(c.text, '"'), c.double_preferred) << c.text;
  }
}

template <class E>
void expect_raises_as(std::string_view code) {
  // The handler takes E by reference and so also accepts types derived from it. An exception of an
  // unrelated type is not caught here; it ends the calling test, and the rows after it are not
  // run.
  try {
    raise_error(code, "driver text", "trace");
    FAIL() << "nothing raised for " << code;
  } catch (const E& e) {
    EXPECT_STREQ(e.what(), "driver text");
    EXPECT_EQ(e.stacktrace(), "trace");
    EXPECT_EQ(e.error(), code);  // the table read the other way
  }
}

TEST(ErrorTable, CodesMapToTypesAndBack) {
  expect_raises_as<NoSuchElementException>("no such element");
  expect_raises_as<StaleElementReferenceException>("stale element reference");
  expect_raises_as<ElementClickInterceptedException>("element click intercepted");
  expect_raises_as<ElementNotInteractableException>("element not interactable");
  expect_raises_as<NoAlertPresentException>("no such alert");
  expect_raises_as<TimeoutException>("timeout");
  expect_raises_as<InvalidSelectorException>("invalid selector");
  expect_raises_as<InvalidArgumentException>("invalid argument");
  expect_raises_as<JavascriptException>("javascript error");
  expect_raises_as<NoSuchWindowException>("no such window");
  expect_raises_as<InvalidSessionIdException>("invalid session id");
  expect_raises_as<SessionNotCreatedException>("session not created");
  expect_raises_as<UnexpectedAlertPresentException>("unexpected alert open");
  expect_raises_as<UnknownCommandException>("unknown command");
  expect_raises_as<ScreenshotException>("unable to capture screen");

  // The status is looked up from the error code alone, without an exception object.
  EXPECT_EQ(http_status_of("no such element"), 404);
  EXPECT_EQ(http_status_of("element click intercepted"), 400);
  EXPECT_EQ(http_status_of("unknown method"), 405);
  // Exceptions built directly, not through raise_error, still know their code and status.
  EXPECT_EQ(NoSuchElementException("x").http_status(), 404);
  EXPECT_EQ(WebDriverException("x").error(), "unknown error");
  EXPECT_EQ(DriverUnreachableException("x").error(), "transport");
  // This code is shared with SessionNotCreatedException, so the code alone does not tell the two
  // types apart.
  EXPECT_EQ(DriverNotFoundException("x").error(), "session not created");
}

TEST(ErrorTable, UnknownCodesStayReadable) {
  try {
    // With a code that is not in the table, the type can no longer say what went wrong, so the
    // code is put in front of the message: "brand new error" and "details" give "brand new error:
    // details". For a known code, what() is the message alone.
    raise_error("brand new error", "details");
    FAIL();
  } catch (const NoSuchElementException&) {
    // The specific handler has to stand before the general one, which would otherwise catch this
    // type first.
    FAIL() << "mapped to a wrong type";
  } catch (const WebDriverException& e) {
    EXPECT_STREQ(e.what(), "brand new error: details");
  }
  // A peer must not be able to fake our own transport failure.
  EXPECT_FALSE(is_known_error("transport"));
  // EXPECT_THROW also accepts types derived from the one it names, so the inner handler is what
  // rules out DriverUnreachableException.
  EXPECT_THROW(
      try { raise_error("transport", "x"); } catch (const DriverUnreachableException&) { FAIL(); }, WebDriverException);
}

// WebKit's driver sends some errors without a message: the code stands in.
TEST(ErrorTable, AnEmptyMessageBecomesTheCode) {
  try {
    decode_response(404, R"({"value": {"error": "no such element", "message": ""}})");
    FAIL();
  } catch (const NoSuchElementException& e) {
    EXPECT_STREQ(e.what(), "no such element");
  }
}

TEST(Responses, SuccessErrorAndJunk) {
  // The result is what stands under "value", without the wrapper. A null value and an empty body
  // both come back as null.
  EXPECT_EQ(decode_response(200, R"({"value": {"a": 1}})"), Json({{"a", 1}}));
  EXPECT_TRUE(decode_response(200, R"({"value": null})").is_null());
  EXPECT_TRUE(decode_response(200, "").is_null());
  EXPECT_THROW(decode_response(404, R"({"value": {"error": "no such element", "message": "m", "stacktrace": ""}})"),
               NoSuchElementException);
  // Some remote ends put an error into a 200 answer.
  EXPECT_THROW(decode_response(200, R"({"value": {"error": "no such alert", "message": "m"}})"),
               NoAlertPresentException);
  try {
    // A body that is not JSON, such as a proxy's error page, still has to leave a useful message,
    // so both the status and some of the body's text are expected in it.
    decode_response(502, "<html>Bad Gateway</html>");
    FAIL();
  } catch (const WebDriverException& e) {
    EXPECT_NE(std::string(e.what()).find("HTTP 502"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("Bad Gateway"), std::string::npos);
  }
  // The body is valid JSON, but its value is a string and not an error object. The failing status
  // is enough to make it throw.
  EXPECT_THROW(decode_response(500, R"({"value": "oops"})"), WebDriverException);
  // Refused while parsed: a copy of the value would recurse once per level.
  try {
    // The brackets balance, so the body is well-formed JSON and only its depth can make it fail.
    decode_response(200, R"({"value": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    FAIL();
  } catch (const WebDriverException& e) {
    EXPECT_STREQ(e.what(), "HTTP 200 with a body that nests deeper than 1000 levels");
  }
}

TEST(Capabilities, VendorOptionsPerBrowser) {
  BrowserOptions chrome;
  // add_argument returns the options, which lets calls be chained, and the arguments keep the
  // order in which they were added.
  chrome.add_argument("--start-maximized").add_argument("--headless");
  chrome.binary = "/usr/bin/chromium";
  chrome.prefs = Json{{"download.default_directory", "/tmp/d"}};
  chrome.exclude_switches = {"enable-automation"};
  chrome.page_load_strategy = "normal";
  // Comparing the dumped text also fixes the order of the keys. The single empty object in
  // firstMatch adds no further conditions, so alwaysMatch applies as it stands.
  EXPECT_EQ(new_session_payload(chrome).dump(),
            R"({"capabilities":{"alwaysMatch":{"browserName":"chrome","pageLoadStrategy":"normal",)"
            R"("goog:chromeOptions":{"args":["--start-maximized","--headless"],"binary":"/usr/bin/chromium",)"
            R"("prefs":{"download.default_directory":"/tmp/d"},"excludeSwitches":["enable-automation"]}},)"
            R"("firstMatch":[{}]}})");

  BrowserOptions edge = BrowserOptions::edge();
  edge.arguments = {"--no-sandbox"};
  // to_capabilities gives the inner object without the alwaysMatch wrapper. Options that were not
  // set are left out and not sent as null or as empty lists.
  EXPECT_EQ(to_capabilities(edge).dump(),
            R"({"browserName":"MicrosoftEdge","ms:edgeOptions":{"args":["--no-sandbox"]}})");

  BrowserOptions firefox = BrowserOptions::firefox();
  firefox.arguments = {"--headless"};
  firefox.prefs = Json{{"browser.download.folderList", 2}};
  EXPECT_EQ(
      to_capabilities(firefox).dump(),
      R"({"browserName":"firefox","moz:firefoxOptions":{"args":["--headless"],"prefs":{"browser.download.folderList":2}}})");
  // The object that just passed is used again, so the excluded switches are the only new reason
  // for the throw.
  firefox.exclude_switches = {"x"};
  EXPECT_THROW(to_capabilities(firefox), InvalidArgumentException);

  EXPECT_EQ(to_capabilities(BrowserOptions::safari()).dump(), R"({"browserName":"safari"})");
  BrowserOptions safari = BrowserOptions::safari();
  safari.arguments = {"--headless"};
  // Safari's capabilities carry no vendor object that could hold arguments, so setting any is an
  // error and they are not silently dropped.
  EXPECT_THROW(to_capabilities(safari), InvalidArgumentException);

  BrowserOptions webkit = BrowserOptions::webkitgtk();
  webkit.binary = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  webkit.arguments = {"--automation"};
  EXPECT_EQ(to_capabilities(webkit).dump(),
            R"({"browserName":"MiniBrowser","webkitgtk:browserOptions":{"args":["--automation"],)"
            R"("binary":"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"}})");
  // MiniBrowser's options take arguments and a binary, but preferences are refused.
  webkit.prefs = Json{{"x", 1}};
  EXPECT_THROW(to_capabilities(webkit), InvalidArgumentException);
}

// The fast route reaches a Grid node's page only through the hub it was
// pointed at: a proxy the hub names anywhere else is not used.
TEST(GridProxy, OnlyTheHubsOwnProxyIsUsed) {
  // The host is compared without regard to case and the port has to match, while the hub's own
  // path, such as /wd/hub, plays no part. A proxy without a port does not match a hub on 4444.
  // Only the ws scheme is accepted, so the wss row is refused even against an https hub. In the
  // last row both hosts are empty, and that must not count as equal.
  const struct {
    const char* proxy;
    const char* hub;
    bool used;
  } cases[] = {
      {"ws://127.0.0.1:4444/session/abc/se/cdp", "http://127.0.0.1:4444/wd/hub", true},
      {"ws://Grid.example:4444/session/abc/se/cdp", "http://grid.example:4444", true},
      {"ws://grid.example:4444/session/abc/se/cdp", "http://grid.example:4445", false},
      {"ws://elsewhere.example:4444/session/abc/se/cdp", "http://grid.example:4444", false},
      {"ws://grid.example/session/abc/se/cdp", "http://grid.example:4444", false},
      {"wss://grid.example:4444/session/abc/se/cdp", "https://grid.example:4444", false},
      {"http://grid.example:4444/session/abc/se/cdp", "http://grid.example:4444", false},
      {"", "http://grid.example:4444", false},
      {"ws://", "http://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(grid_proxy_on_hub(c.proxy, c.hub), c.used) << c.proxy << " on " << c.hub;
}

TEST(Base64, DecodesWithAndWithoutPadding) {
  const auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // These eight bytes are the signature at the start of a PNG file. The first is above 127, so it
  // also checks that bytes come back unsigned.
  EXPECT_EQ(base64_decode("iVBORw0KGgo="), std::vector<std::uint8_t>({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
  // Three characters carry 18 bits: two whole bytes and two bits that are dropped. Padding is
  // therefore optional, and a newline at the end is ignored.
  EXPECT_EQ(base64_decode("aGk"), bytes("hi"));
  EXPECT_EQ(base64_decode("aGk=\n"), bytes("hi"));
  EXPECT_EQ(base64_decode(""), bytes(""));
  // The three refusals are a character outside the alphabet, data after padding, and a lone
  // character, whose six bits cannot fill one byte.
  EXPECT_THROW(base64_decode("a$b="), InvalidArgumentException);
  EXPECT_THROW(base64_decode("aG=k"), InvalidArgumentException);
  EXPECT_THROW(base64_decode("a"), InvalidArgumentException);
}

TEST(Base64, EncodingRoundTripsEveryRemainder) {
  // The lengths 0, 1, 2, 3 and 8 cover each remainder of a division by three. The last string is
  // given its length because it starts with a zero byte and would otherwise come out empty.
  for (const std::string& text : std::vector<std::string>{"", "h", "hi", "hi!", "\x89PNG\r\n\x1a\n", std::string("\0\xff\x10", 3)}) {
    const auto decoded = base64_decode(base64_encode(text));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), text);
  }
  EXPECT_EQ(base64_encode("hi"), "aGk=");
  EXPECT_EQ(base64_encode("hi!"), "aGkh");
}

// What a Grid's file endpoint unzips: Python's own zip reader checks the
// archive, its CRC and the name.
TEST(ZipOneFile, IsAnArchiveOtherToolsRead) {
  // The process id in the name keeps test runs that share the temporary directory from overwriting
  // each other's files.
  const auto file = std::filesystem::temp_directory_path() / ("korvane-zip-" + std::to_string(::getpid()) + ".zip");
  // The first line is 12 bytes, so the content is 70,012 bytes long, the number the Java reader
  // below checks. That is also more than a 16-bit length can hold.
  const std::string content = "Grid upload\n" + std::string(70'000, 'x');
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before another process opens it.
  std::ofstream(file, std::ios::binary) << zip_one_file("rapor ş.txt", content);
  // testzip returns None when no entry has a bad CRC. The path is passed as an argument in single
  // quotes, so the script itself does not depend on it.
  const std::string check = "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                            "assert z.testzip() is None; assert z.namelist() == ['rapor \u015f.txt']; "
                            "assert z.read('rapor \u015f.txt') == b'Grid upload\\n' + b'x' * 70000\" '" +
                            file.string() + "'";
  // A machine without python3 fails here, whereas the Java check below is skipped when there is no
  // java command.
  EXPECT_EQ(std::system(check.c_str()), 0);
  // The Grid itself reads it as a stream (Java's ZipInputStream), which
  // refuses a stored entry whose sizes come after its data.
  if (std::system("command -v java >/dev/null 2>&1") == 0) {
    const auto reader = file.parent_path() / ("korvane-zip-" + std::to_string(::getpid()) + ".java");
    std::ofstream(reader) << "import java.util.zip.*; import java.io.*;\n"
                             "public class R { public static void main(String[] a) throws Exception {\n"
                             "  try (ZipInputStream z = new ZipInputStream(new FileInputStream(a[0]))) {\n"
                             "    ZipEntry e = z.getNextEntry(); long n = 0; byte[] b = new byte[8192]; int r;\n"
                             "    while ((r = z.read(b)) > 0) n += r;\n"
                             "    if (n != 70012 || z.getNextEntry() != null) System.exit(3); } } }\n";
    // The reader exits with 3 unless exactly 70,012 bytes come out and no second entry follows. An
    // exception in it also gives a non-zero status.
    EXPECT_EQ(std::system(("java '" + reader.string() + "' '" + file.string() + "'").c_str()), 0);
    std::filesystem::remove(reader);
  }
  std::filesystem::remove(file);
}
