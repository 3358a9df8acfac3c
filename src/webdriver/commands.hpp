#pragma once
// The protocol as data: every command the client speaks is one row (name, HTTP
// method, path template, whether a failed attempt may be sent again). Adding a
// command is adding a row here and in commands.cpp.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace korvane::webdriver {

enum class Command {
  Status,
  NewSession,
  DeleteSession,
  SetTimeouts,
  GetTimeouts,
  Get,
  GetCurrentUrl,
  Back,
  Forward,
  Refresh,
  GetTitle,
  GetPageSource,
  GetWindowHandle,
  GetWindowHandles,
  CloseWindow,
  SwitchToWindow,
  NewWindow,
  SwitchToFrame,
  SwitchToParentFrame,
  GetWindowRect,
  SetWindowRect,
  MaximizeWindow,
  MinimizeWindow,
  FullscreenWindow,
  FindElement,
  FindElements,
  FindChildElement,
  FindChildElements,
  GetActiveElement,
  IsElementSelected,
  IsElementDisplayed,
  IsElementEnabled,
  GetElementAttribute,
  GetElementProperty,
  GetElementCssValue,
  GetElementText,
  GetElementTagName,
  GetElementRect,
  ElementClick,
  ElementClear,
  ElementSendKeys,
  ExecuteScript,
  ExecuteAsyncScript,
  PerformActions,
  ReleaseActions,
  DismissAlert,
  AcceptAlert,
  GetAlertText,
  SendAlertText,
  TakeScreenshot,
  TakeElementScreenshot,
  // Chromium's driver only: one DevTools command, {"cmd": ..., "params": {...}}.
  ExecuteCdpCommand,
  // A Selenium Grid's own: one file sent to the session's node, {"file":
  // base64 of a zip holding it}; answers the file's path on the node.
  UploadFile,
};

enum class HttpMethod { Get, Post, Delete };

struct CommandRoute {
  Command command;
  std::string_view name;
  HttpMethod method;
  /// Path below the server URL; {sessionId}, {elementId} and {name} are filled in.
  std::string_view path;
  /// Reads and pure settings may be sent again after a lost connection;
  /// clicks, typing, navigation, scripts and session changes never are.
  bool idempotent;
};

const CommandRoute& route_of(Command command);
std::string_view method_name(HttpMethod method);

using PathParams = std::initializer_list<std::pair<std::string_view, std::string_view>>;

/// Fills a path template. Values are percent-encoded as one path segment;
/// a placeholder without a value is an InvalidArgumentException.
std::string fill_path(std::string_view path_template, PathParams params);

/// What the fast route may do to the element a find finds, in the same call
/// to the page: draw a step's red border ("3px solid red", as the step's own
/// script does); draw it for a click step, reading with it what the click
/// asks next (displayed, enabled, where it lands) and taking the viewport
/// screenshot right after it (the step's next reads and its screenshot then
/// need no call of their own); or focus a text field for typing `text` (the
/// keys then follow without a call of their own). The driver's route does
/// nothing.
struct AfterFind {
  enum Kind { Nothing, MarkRed, MarkRedToClick, FocusForTyping } kind = Nothing;
  std::string text;
};

}  // namespace korvane::webdriver
