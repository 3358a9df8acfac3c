/*
 * Converts script arguments from W3C JSON to BiDi's typed values, and script results back. Both
 * directions recurse over the value with a depth count that the public functions start at 0, and
 * both refuse what nests too deep. Element, shadow root, window and frame references change their
 * shape on the way; what a window id stands for is left to callbacks from the caller. A separate
 * walk over the arguments only collects the window and frame ids in them.
 */
#include "webdriver/bidi/values.hpp"

#include <cmath>
#include <limits>

#include "webdriver/errors.hpp"
#include "webdriver/session.hpp"

namespace korvane::webdriver::bidi {

namespace {

// Scripts can hand back values nested deeper than anything a test needs;
// past this the value is refused rather than recursed into.
constexpr int kMaxDepth = 500;

Json to_local(const Json& v, int depth, const WindowArgument& window) {
  if (depth > kMaxDepth) throw InvalidArgumentException("a script argument nests deeper than " + std::to_string(kMaxDepth));
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {{"type", "null"}};
    case Json::value_t::boolean:
      return {{"type", "boolean"}, {"value", v}};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return {{"type", "number"}, {"value", v}};
    case Json::value_t::string:
      return {{"type", "string"}, {"value", v}};
    case Json::value_t::array: {
      Json items = Json::array();
      for (const auto& item : v) items.push_back(to_local(item, depth + 1, window));
      return {{"type", "array"}, {"value", std::move(items)}};
    }
    case Json::value_t::object: {
      // Only an object with a single member can be a reference; with a second member beside the
      // key it is sent as a plain object.
      if (v.size() == 1) {
        for (const std::string_view key : {kElementKey, kShadowKey}) {
          if (const auto it = v.find(key); it != v.end() && it->is_string()) return node_argument(it->get<std::string>());
        }
        for (const std::string_view key : {kWindowKey, kFrameKey}) {
          const auto it = v.find(key);
          if (it == v.end()) continue;
          // Stricter than for elements: an element key whose value is no string falls through to a
          // plain object, while a window or frame key is refused.
          if (!it->is_string() || !window) throw InvalidArgumentException("a window or frame reference that names no window");
          return window(it->get<std::string>(), key == kFrameKey);
        }
      }
      // BiDi writes members as pairs, so {"a": 1} becomes [["a", {"type": "number", "value": 1}]].
      Json members = Json::array();
      for (const auto& [key, value] : v.items()) members.push_back(Json::array({key, to_local(value, depth + 1, window)}));
      return {{"type", "object"}, {"value", std::move(members)}};
    }
    case Json::value_t::binary:
      break;
  }
  throw InvalidArgumentException("a script argument of an unknown kind");
}

// Ids are added in the order they are met, and one that occurs twice is listed twice. The
// single-member rule is the same as in to_local(), so that both agree on what is a reference.
void window_references(const Json& w3c, std::vector<std::string>& contexts, int depth) {
  if (depth > kMaxDepth) return;  // refused when converted
  if (w3c.is_array()) {
    for (const auto& item : w3c) window_references(item, contexts, depth + 1);
  } else if (w3c.is_object()) {
    for (const std::string_view key : {kWindowKey, kFrameKey}) {
      const auto it = w3c.find(key);
      if (w3c.size() == 1 && it != w3c.end() && it->is_string()) {
        contexts.push_back(it->get<std::string>());
        return;
      }
    }
    for (const auto& [key, value] : w3c.items()) window_references(value, contexts, depth + 1);
  }
}

// BiDi sends the numbers that JSON cannot hold as strings, such as "NaN" or "-Infinity".
Json number_of(const Json& value) {
  if (value.is_number()) return value;
  // NaN and the infinities have no JSON form; -0 is 0.
  if (value == "-0") return 0;
  return nullptr;
}

Json to_w3c(const Json& rv, const std::function<bool(const std::string&)>& is_top_level, int depth) {
  if (depth > kMaxDepth) throw JavascriptException("the script's result nests deeper than " + std::to_string(kMaxDepth));
  if (!rv.is_object()) return nullptr;
  const std::string type = rv.value("type", std::string());
  const auto value = rv.find("value");
  const bool has_value = value != rv.end();
  if (type == "undefined" || type == "null") return nullptr;
  if (type == "string" || type == "boolean") return has_value ? *value : Json(nullptr);
  if (type == "number") return has_value ? number_of(*value) : Json(nullptr);
  if (type == "bigint") {
    // A bigint arrives as decimal text and leaves as a double, so "12" gives 12.0. Text that is no
    // number, or is too large for a double, makes std::stod throw and gives null.
    try {
      return has_value && value->is_string() ? Json(std::stod(value->get<std::string>())) : Json(nullptr);
    } catch (const std::exception&) {
      return nullptr;
    }
  }
  if (type == "date") return has_value ? *value : Json(nullptr);
  if (type == "node") {
    const std::string id = rv.value("sharedId", std::string());
    // These are the DOM's nodeType numbers: 1 is an element, 11 a document fragment, the kind a
    // shadow root is.
    const int node_type = has_value && value->is_object() ? value->value("nodeType", 0) : 0;
    if (id.empty()) return Json::object();
    if (node_type == 11) return Json{{std::string(kShadowKey), id}};
    if (node_type == 1) return Json{{std::string(kElementKey), id}};
    return Json::object();  // a document or text node has no W3C reference
  }
  if (type == "window") {
    const std::string context = has_value && value->is_object() ? value->value("context", std::string()) : "";
    return Json{{std::string(is_top_level(context) ? kWindowKey : kFrameKey), context}};
  }
  const bool list = type == "array" || type == "set" || type == "nodelist" || type == "htmlcollection";
  const bool map = type == "object" || type == "map";
  // After `const a = {}; a.self = a`, the inner `a` comes without a value but with the internalId
  // of the outer one. A container that lacks both is answered as empty.
  if ((list || map) && !has_value) {
    // Seen before on the way down: W3C serialisation refuses cycles.
    if (rv.contains("internalId")) throw JavascriptException("the script's result is a cyclic object value");
    return list ? Json::array() : Json::object();
  }
  if (list) {
    Json out = Json::array();
    if (value->is_array())
      for (const auto& item : *value) out.push_back(to_w3c(item, is_top_level, depth + 1));
    return out;
  }
  if (map) {
    Json out = Json::object();
    if (value->is_array()) {
      for (const auto& pair : *value) {
        if (!pair.is_array() || pair.size() != 2) continue;
        std::string key;
        if (pair[0].is_string()) {
          key = pair[0].get<std::string>();
        } else {
          // JSON keys must be strings, so other Map keys are converted and written as JSON text:
          // the key 1 becomes "1". Should two keys end up with the same text, the later entry
          // replaces the earlier one.
          const Json k = to_w3c(pair[0], is_top_level, depth + 1);
          key = k.is_string() ? k.get<std::string>() : k.dump();
        }
        out[key] = to_w3c(pair[1], is_top_level, depth + 1);
      }
    }
    return out;
  }
  return Json::object();  // functions, regular expressions, errors, promises, ...
}

}  // namespace

Json node_argument(std::string_view shared_id) { return Json{{"sharedId", std::string(shared_id)}}; }

Json to_local_value(const Json& w3c, const WindowArgument& window) { return to_local(w3c, 0, window); }

void window_references(const Json& w3c, std::vector<std::string>& contexts) {
  window_references(w3c, contexts, 0);
}

Json to_w3c_value(const Json& remote, const std::function<bool(const std::string&)>& is_top_level) {
  return to_w3c(remote, is_top_level, 0);
}

}  // namespace korvane::webdriver::bidi
