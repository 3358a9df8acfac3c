#pragma once
// The key events a W3C driver sends for typing a text, as DevTools input
// commands: what the fast route types itself.

#include <string>
#include <vector>

#include "webdriver/devtools/devtools.hpp"

namespace korvane::webdriver {

/// The key events of typing `text`; none when the route does not type it
/// (bad UTF-8, control characters and the W3C key codes such as Enter, Tab
/// or the arrows, which are keys with rules of their own: the driver types them).
std::vector<DevToolsConnection::Command> key_events_of(const std::string& text);

/// How many key releases `events` holds: the page's last one ends the typing.
int key_ups(const std::vector<DevToolsConnection::Command>& events);

}  // namespace korvane::webdriver
