/*
 * Translates between the error codes a driver sends and C++ exception types, using one table read
 * in both directions. An incoming code is looked up by its text and its row throws the matching
 * type; an exception already in hand is looked up by its dynamic type to give its code and HTTP
 * status. Whatever the table lacks ends up as "unknown error" with status 500.
 */
#include "webdriver/errors.hpp"

#include <array>
#include <typeindex>
#include <typeinfo>

namespace korvane::webdriver {
namespace {

struct ErrorRow {
  std::string_view code;
  int status;
  // Compared for exact equality, so a class derived from a listed exception does not match its
  // base's row.
  std::type_index type;
  // Throws the row's exception type and never returns, which lets a run-time code pick a
  // compile-time type.
  void (*raise)(std::string message, std::string stacktrace);
};

template <class E>
void raise_as(std::string message, std::string stacktrace) {
  throw E(std::move(message), std::move(stacktrace));
}

template <class E>
ErrorRow row(std::string_view code, int status) {
  return ErrorRow{code, status, std::type_index(typeid(E)), &raise_as<E>};
}

// The one mapping between wire codes and exception types; both directions
// read it. Statuses are the ones the W3C protocol assigns to each code.
const std::array kErrors{
    row<ElementClickInterceptedException>("element click intercepted", 400),
    row<ElementNotInteractableException>("element not interactable", 400),
    row<InsecureCertificateException>("insecure certificate", 400),
    row<InvalidArgumentException>("invalid argument", 400),
    row<InvalidCookieDomainException>("invalid cookie domain", 400),
    row<InvalidElementStateException>("invalid element state", 400),
    row<InvalidSelectorException>("invalid selector", 400),
    row<InvalidSessionIdException>("invalid session id", 404),
    row<JavascriptException>("javascript error", 500),
    row<MoveTargetOutOfBoundsException>("move target out of bounds", 500),
    row<NoAlertPresentException>("no such alert", 404),
    row<NoSuchCookieException>("no such cookie", 404),
    row<NoSuchElementException>("no such element", 404),
    row<NoSuchFrameException>("no such frame", 404),
    row<NoSuchWindowException>("no such window", 404),
    row<NoSuchShadowRootException>("no such shadow root", 404),
    row<ScriptTimeoutException>("script timeout", 500),
    row<SessionNotCreatedException>("session not created", 500),
    row<StaleElementReferenceException>("stale element reference", 404),
    row<DetachedShadowRootException>("detached shadow root", 404),
    row<TimeoutException>("timeout", 500),
    row<UnableToSetCookieException>("unable to set cookie", 500),
    row<ScreenshotException>("unable to capture screen", 500),
    row<UnexpectedAlertPresentException>("unexpected alert open", 500),
    row<UnknownCommandException>("unknown command", 404),
    row<WebDriverException>("unknown error", 500),
    row<UnknownMethodException>("unknown method", 405),
    row<UnsupportedOperationException>("unsupported operation", 500),
    // Not W3C codes: failures on our side of the wire.
    row<DriverUnreachableException>("transport", 503),
    row<DriverNotFoundException>("session not created", 500),
};

// The first match wins. "session not created" stands in two rows, so that code raises
// SessionNotCreatedException, while a DriverNotFoundException still finds its own row by type.
const ErrorRow* find_by_code(std::string_view code) {
  for (const auto& r : kErrors)
    if (r.code == code) return &r;
  return nullptr;
}

const ErrorRow& find_by_type(const std::type_info& type) {
  const std::type_index wanted(type);
  for (const auto& r : kErrors)
    if (r.type == wanted) return r;
  // The dereference relies on the table keeping its "unknown error" row; without it this would be
  // a null pointer.
  return *find_by_code("unknown error");
}

}  // namespace

// The view points at a string literal in the table, so it outlives the exception.
std::string_view WebDriverException::error() const { return find_by_type(typeid(*this)).code; }

int WebDriverException::http_status() const { return find_by_type(typeid(*this)).status; }

void raise_error(std::string_view error, std::string message, std::string stacktrace) {
  // Some drivers (WebKit's) leave the message empty: the code is then the
  // only text a step's report could show.
  if (message.empty()) message = std::string(error);
  if (error != "transport") {  // never let a peer claim our own transport failure
    if (const ErrorRow* r = find_by_code(error)) r->raise(std::move(message), std::move(stacktrace));
  }
  // Reached only when no row has thrown. The exception's own code is then "unknown error", so the
  // received code survives only in the text: "foo" with message "bar" gives "foo: bar".
  throw WebDriverException(std::string(error) + ": " + message, std::move(stacktrace));
}

// Unlike raise_error, this accepts "transport" and answers 503.
int http_status_of(std::string_view error) {
  const ErrorRow* r = find_by_code(error);
  return r ? r->status : 500;
}

bool is_known_error(std::string_view error) { return error != "transport" && find_by_code(error) != nullptr; }

}  // namespace korvane::webdriver
