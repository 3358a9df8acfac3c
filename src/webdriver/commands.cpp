/*
 * Holds the protocol table and turns its rows into request parts. A caller looks up a command's
 * row, takes the HTTP method text from it and fills the row's path template with the session,
 * element or name values, which are percent-encoded on the way. The lookup is a plain array index,
 * so the table must follow the enum exactly; compile-time checks stop the build when it does not.
 * Apart from that constant table nothing is shared, and no function here sends anything.
 */
#include "webdriver/commands.hpp"

#include <array>
#include <cstdio>

#include "webdriver/errors.hpp"

namespace korvane::webdriver {
namespace {

using enum Command;
// Upper-case aliases keep the methods apart from the commands: the using-declaration above already
// makes Get mean Command::Get, the navigation command, so the HttpMethod enumerators cannot be
// brought in the same way.
constexpr auto GET = HttpMethod::Get;
constexpr auto POST = HttpMethod::Post;
constexpr auto DELETE = HttpMethod::Delete;

// The last column is the idempotent flag. It is true for the GET rows and for the POST rows that
// give the same end state or answer when repeated, such as setting time-outs or finding elements.
// SwitchToWindow names its target outright and may be repeated, but SwitchToFrame works from the
// current frame, so sending index 0 twice could go down two levels. Several rows share a path and
// differ by method alone: /session/{sessionId}/window reads the handle with GET, switches with
// POST and closes with DELETE.
constexpr std::array kCommands{
    CommandRoute{Status, "status", GET, "/status", true},
    CommandRoute{NewSession, "newSession", POST, "/session", false},
    CommandRoute{DeleteSession, "deleteSession", DELETE, "/session/{sessionId}", false},
    CommandRoute{SetTimeouts, "setTimeouts", POST, "/session/{sessionId}/timeouts", true},
    CommandRoute{GetTimeouts, "getTimeouts", GET, "/session/{sessionId}/timeouts", true},
    CommandRoute{Get, "get", POST, "/session/{sessionId}/url", false},
    CommandRoute{GetCurrentUrl, "getCurrentUrl", GET, "/session/{sessionId}/url", true},
    CommandRoute{Back, "back", POST, "/session/{sessionId}/back", false},
    CommandRoute{Forward, "forward", POST, "/session/{sessionId}/forward", false},
    CommandRoute{Refresh, "refresh", POST, "/session/{sessionId}/refresh", false},
    CommandRoute{GetTitle, "getTitle", GET, "/session/{sessionId}/title", true},
    CommandRoute{GetPageSource, "getPageSource", GET, "/session/{sessionId}/source", true},
    CommandRoute{GetWindowHandle, "getWindowHandle", GET, "/session/{sessionId}/window", true},
    CommandRoute{GetWindowHandles, "getWindowHandles", GET, "/session/{sessionId}/window/handles", true},
    CommandRoute{CloseWindow, "closeWindow", DELETE, "/session/{sessionId}/window", false},
    CommandRoute{SwitchToWindow, "switchToWindow", POST, "/session/{sessionId}/window", true},
    CommandRoute{NewWindow, "newWindow", POST, "/session/{sessionId}/window/new", false},
    CommandRoute{SwitchToFrame, "switchToFrame", POST, "/session/{sessionId}/frame", false},
    CommandRoute{SwitchToParentFrame, "switchToParentFrame", POST, "/session/{sessionId}/frame/parent", false},
    CommandRoute{GetWindowRect, "getWindowRect", GET, "/session/{sessionId}/window/rect", true},
    CommandRoute{SetWindowRect, "setWindowRect", POST, "/session/{sessionId}/window/rect", true},
    CommandRoute{MaximizeWindow, "maximizeWindow", POST, "/session/{sessionId}/window/maximize", true},
    CommandRoute{MinimizeWindow, "minimizeWindow", POST, "/session/{sessionId}/window/minimize", true},
    CommandRoute{FullscreenWindow, "fullscreenWindow", POST, "/session/{sessionId}/window/fullscreen", true},
    CommandRoute{FindElement, "findElement", POST, "/session/{sessionId}/element", true},
    CommandRoute{FindElements, "findElements", POST, "/session/{sessionId}/elements", true},
    CommandRoute{FindChildElement, "findChildElement", POST, "/session/{sessionId}/element/{elementId}/element", true},
    CommandRoute{FindChildElements, "findChildElements", POST, "/session/{sessionId}/element/{elementId}/elements",
                true},
    CommandRoute{GetActiveElement, "getActiveElement", GET, "/session/{sessionId}/element/active", true},
    CommandRoute{IsElementSelected, "isElementSelected", GET, "/session/{sessionId}/element/{elementId}/selected", true},
    CommandRoute{IsElementDisplayed, "isElementDisplayed", GET, "/session/{sessionId}/element/{elementId}/displayed",
                true},
    CommandRoute{IsElementEnabled, "isElementEnabled", GET, "/session/{sessionId}/element/{elementId}/enabled", true},
    CommandRoute{GetElementAttribute, "getElementAttribute", GET,
                "/session/{sessionId}/element/{elementId}/attribute/{name}", true},
    CommandRoute{GetElementProperty, "getElementProperty", GET,
                "/session/{sessionId}/element/{elementId}/property/{name}", true},
    CommandRoute{GetElementCssValue, "getElementCssValue", GET, "/session/{sessionId}/element/{elementId}/css/{name}",
                true},
    CommandRoute{GetElementText, "getElementText", GET, "/session/{sessionId}/element/{elementId}/text", true},
    CommandRoute{GetElementTagName, "getElementTagName", GET, "/session/{sessionId}/element/{elementId}/name", true},
    CommandRoute{GetElementRect, "getElementRect", GET, "/session/{sessionId}/element/{elementId}/rect", true},
    CommandRoute{ElementClick, "elementClick", POST, "/session/{sessionId}/element/{elementId}/click", false},
    CommandRoute{ElementClear, "elementClear", POST, "/session/{sessionId}/element/{elementId}/clear", false},
    CommandRoute{ElementSendKeys, "elementSendKeys", POST, "/session/{sessionId}/element/{elementId}/value", false},
    CommandRoute{ExecuteScript, "executeScript", POST, "/session/{sessionId}/execute/sync", false},
    CommandRoute{ExecuteAsyncScript, "executeAsyncScript", POST, "/session/{sessionId}/execute/async", false},
    CommandRoute{PerformActions, "performActions", POST, "/session/{sessionId}/actions", false},
    CommandRoute{ReleaseActions, "releaseActions", DELETE, "/session/{sessionId}/actions", false},
    CommandRoute{DismissAlert, "dismissAlert", POST, "/session/{sessionId}/alert/dismiss", false},
    CommandRoute{AcceptAlert, "acceptAlert", POST, "/session/{sessionId}/alert/accept", false},
    CommandRoute{GetAlertText, "getAlertText", GET, "/session/{sessionId}/alert/text", true},
    CommandRoute{SendAlertText, "sendAlertText", POST, "/session/{sessionId}/alert/text", false},
    CommandRoute{TakeScreenshot, "takeScreenshot", GET, "/session/{sessionId}/screenshot", true},
    CommandRoute{TakeElementScreenshot, "takeElementScreenshot", GET,
                "/session/{sessionId}/element/{elementId}/screenshot", true},
    CommandRoute{ExecuteCdpCommand, "executeCdpCommand", POST, "/session/{sessionId}/goog/cdp/execute", false},
    CommandRoute{UploadFile, "uploadFile", POST, "/session/{sessionId}/se/file", false},
};

// The enum and the table are kept in the same order so a lookup is an index.
constexpr bool table_in_enum_order() {
  // A row left out or swapped in the middle shows up here: if row 5 were missing, the command
  // numbered 6 would sit at index 5 and the comparison would fail.
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    if (static_cast<std::size_t>(kCommands[i].command) != i) return false;
  return true;
}
static_assert(table_in_enum_order(), "command table out of enum order");
// Catches rows missing at the end, which the order check cannot see. It relies on UploadFile being
// the last enumerator, so a command appended after it must take its place in this line.
static_assert(kCommands.size() == static_cast<std::size_t>(UploadFile) + 1, "command missing a row");

// Letters, digits and - . _ ~ are the characters RFC 3986 lets stand unencoded. The explicit
// ranges do not depend on the locale, as isalnum would.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Works byte by byte, so a two-byte UTF-8 character gives two escapes: é becomes %C3%A9. A slash
// becomes %2F and cannot split the value into two path segments.
void append_encoded(std::string& out, std::string_view value) {
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // Room for the percent sign, two hex digits and the terminating null, which the append of 3
      // leaves behind.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out.append(buf, 3);
    }
  }
}

}  // namespace

// Bounds-checked, so a number cast to Command from outside the enum throws std::out_of_range
// instead of reading past the table. The reference stays valid for the whole run, as the table has
// static storage.
const CommandRoute& route_of(Command command) { return kCommands.at(static_cast<std::size_t>(command)); }

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

// Copies literal text and replaces placeholders from left to right. With sessionId "ab c",
// "/session/{sessionId}/url" has its braces at 9 and 19: "/session/" is copied, "ab%20c" appended,
// and the scan goes on at 20 with "/url". Pairs the template does not mention are ignored.
std::string fill_path(std::string_view path_template, PathParams params) {
  std::string out;
  out.reserve(path_template.size() + 64);
  std::size_t pos = 0;
  while (pos < path_template.size()) {
    const std::size_t open = path_template.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(path_template.substr(pos));
      break;
    }
    out.append(path_template.substr(pos, open - pos));
    const std::size_t close = path_template.find('}', open);
    if (close == std::string_view::npos) throw InvalidArgumentException("unterminated placeholder in path template");
    const std::string_view key = path_template.substr(open + 1, close - open - 1);
    bool filled = false;
    for (const auto& [name, value] : params) {
      if (name == key) {
        // An empty value counts as missing, because it would yield a path such as "/session//url"
        // that names a different resource. The first pair with the name decides; later duplicates
        // are not consulted.
        if (value.empty()) break;
        append_encoded(out, value);
        filled = true;
        break;
      }
    }
    if (!filled)
      throw InvalidArgumentException("no value for {" + std::string(key) + "} in " + std::string(path_template));
    // The search continues in the template, not in the output, so braces inside a value are never
    // taken for a placeholder.
    pos = close + 1;
  }
  return out;
}

}  // namespace korvane::webdriver
