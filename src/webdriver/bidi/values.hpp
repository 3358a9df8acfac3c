#pragma once
// W3C JSON values and BiDi's script values, both ways. Element references
// are BiDi shared ids on both sides: the W3C element reference
// {"element-6066-…": id} is the node {"sharedId": id}, and so is a shadow
// root's. A window or frame the page returns becomes a W3C window or frame
// reference holding its browsing context id.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "webdriver/capabilities.hpp"

namespace korvane::webdriver::bidi {

inline constexpr std::string_view kShadowKey = "shadow-6066-11e4-a52e-4f735466cecf";
inline constexpr std::string_view kWindowKey = "window-fcc6-11e5-b4f8-330a88ab9d7f";
inline constexpr std::string_view kFrameKey = "frame-075b-4da1-b6ba-e579c2d3230a";

/// The LocalValue that stands for the window or frame whose browsing context
/// is `context` (`frame` for a frame reference).
using WindowArgument = std::function<Json(const std::string& context, bool frame)>;

/// A W3C script argument as a BiDi LocalValue; window and frame references
/// through `window` (InvalidArgumentException for them without one).
Json to_local_value(const Json& w3c, const WindowArgument& window = {});
/// The browsing contexts of the window and frame references in a W3C value.
void window_references(const Json& w3c, std::vector<std::string>& contexts);
/// The LocalValue of a node known by its shared id.
Json node_argument(std::string_view shared_id);

/// A BiDi RemoteValue as W3C JSON. `is_top_level` tells whether a browsing
/// context is a window (else a frame). JavascriptException for a cyclic value.
Json to_w3c_value(const Json& remote, const std::function<bool(const std::string&)>& is_top_level);

}  // namespace korvane::webdriver::bidi
