#pragma once
// Typed WebDriver errors. Every W3C error string maps to exactly one exception
// type through one table (errors.cpp), used to raise what a driver answered and
// to find the wire code of a caught exception. The driver's own message text is
// kept unchanged as what().

#include <stdexcept>
#include <string>
#include <string_view>

namespace korvane::webdriver {

class WebDriverException : public std::runtime_error {
 public:
  WebDriverException(std::string message, std::string stacktrace = {})
      : std::runtime_error(std::move(message)), stacktrace_(std::move(stacktrace)) {}
  /// The driver-side stack trace when the driver sent one.
  const std::string& stacktrace() const { return stacktrace_; }
  /// The W3C error code of this exception's type ("no such element", ...).
  std::string_view error() const;
  /// The HTTP status a driver answers with for this error.
  int http_status() const;

 private:
  std::string stacktrace_;
};

#define KORVANE_WEBDRIVER_ERROR(Name)             \
  class Name : public WebDriverException {        \
   public:                                        \
    using WebDriverException::WebDriverException; \
  }

KORVANE_WEBDRIVER_ERROR(ElementClickInterceptedException);
KORVANE_WEBDRIVER_ERROR(ElementNotInteractableException);
KORVANE_WEBDRIVER_ERROR(InsecureCertificateException);
KORVANE_WEBDRIVER_ERROR(InvalidArgumentException);
KORVANE_WEBDRIVER_ERROR(InvalidCookieDomainException);
KORVANE_WEBDRIVER_ERROR(InvalidElementStateException);
KORVANE_WEBDRIVER_ERROR(InvalidSelectorException);
KORVANE_WEBDRIVER_ERROR(InvalidSessionIdException);
KORVANE_WEBDRIVER_ERROR(JavascriptException);
KORVANE_WEBDRIVER_ERROR(MoveTargetOutOfBoundsException);
KORVANE_WEBDRIVER_ERROR(NoAlertPresentException);
KORVANE_WEBDRIVER_ERROR(NoSuchCookieException);
KORVANE_WEBDRIVER_ERROR(NoSuchElementException);
KORVANE_WEBDRIVER_ERROR(NoSuchFrameException);
KORVANE_WEBDRIVER_ERROR(NoSuchWindowException);
KORVANE_WEBDRIVER_ERROR(NoSuchShadowRootException);
KORVANE_WEBDRIVER_ERROR(ScriptTimeoutException);
KORVANE_WEBDRIVER_ERROR(SessionNotCreatedException);
KORVANE_WEBDRIVER_ERROR(StaleElementReferenceException);
KORVANE_WEBDRIVER_ERROR(DetachedShadowRootException);
KORVANE_WEBDRIVER_ERROR(TimeoutException);
KORVANE_WEBDRIVER_ERROR(UnableToSetCookieException);
KORVANE_WEBDRIVER_ERROR(ScreenshotException);
KORVANE_WEBDRIVER_ERROR(UnexpectedAlertPresentException);
KORVANE_WEBDRIVER_ERROR(UnknownCommandException);
KORVANE_WEBDRIVER_ERROR(UnknownMethodException);
KORVANE_WEBDRIVER_ERROR(UnsupportedOperationException);

/// The driver could not be reached or hung up (refused, reset, timed out):
/// nothing came back, so there is no W3C code. error() answers "transport".
KORVANE_WEBDRIVER_ERROR(DriverUnreachableException);
/// A driver program (chromedriver, geckodriver, ...) could not be found or
/// started. error() answers "session not created", which is what a client
/// sees from a hub in the same situation.
KORVANE_WEBDRIVER_ERROR(DriverNotFoundException);

#undef KORVANE_WEBDRIVER_ERROR

/// Throws the exception type that `error` maps to, carrying `message`.
/// An unrecognised code raises a plain WebDriverException (the "unknown
/// error" type) whose message names the code.
[[noreturn]] void raise_error(std::string_view error, std::string message, std::string stacktrace = {});

/// HTTP status that belongs to a W3C error code (500 for unknown codes).
int http_status_of(std::string_view error);

/// True when `error` is one of the W3C codes in the table.
bool is_known_error(std::string_view error);

}  // namespace korvane::webdriver
