/*
 * Turns a language model's answer into a checked decision about one browser action. The reply's
 * code fence can be stripped from its text; the parsed JSON then goes through shape, action and
 * locator checks in turn, and the first that fails throws AnswerRejected. Missing, null and empty
 * members are treated alike throughout, through a shared null value and a Python-like truth test.
 * Text is cut by code points rather than bytes, and numbers given as JSON values or strings are
 * reduced to whole seconds.
 */
#include "ai/model_answer.hpp"

#include "common/python_json.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace korvane::ai {
namespace {

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Names not in this set count as needing a locator, unknown ones included, so a new action without
// an element must be added here or its answers are rejected.
bool needs_locator(const std::string& action) {
  static const std::set<std::string> without = {"get_page", "accept_alert", "dismiss_alert",
                                                "commands", "javascript",   "wait"};
  return !without.contains(action);
}

// ---- slicing UTF-8 text by characters --------------------------------------------

// One code point of UTF-8 text. A byte that starts no complete sequence
// (text from elsewhere than a JSON string need not be valid) is one
// character of its own that is never a space, so it cannot swallow the
// bytes after it.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  if (i >= s.size()) return false;
  const auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the sequence length; 0 marks a byte that cannot start one,
  // such as a stray continuation byte.
  const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  constexpr char32_t kInvalid = 0xFFFD;
  if (len == 0 || len > s.size() - i) {
    cp = kInvalid;
    ++i;
    return true;
  }
  // The mask keeps the payload bits of the first byte. For "ü", bytes C3 BC, the length is 2 and
  // the mask 0x1F, leaving 3; the loop then makes (3 << 6) | 0x3C, which is 0xFC.
  char32_t value = len == 1 ? b : b & (0x3F >> (len - 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    // Only the first byte is consumed here, so the byte that broke the sequence is read afresh on
    // the next call.
    if ((c & 0xC0) != 0x80) {
      cp = kInvalid;
      ++i;
      return true;
    }
    value = (value << 6) | (c & 0x3F);
  }
  cp = value;
  i += len;
  return true;
}

}  // namespace

// The limit counts code points after stripping, so "üa" cut to 1 keeps the two bytes of "ü". A
// limit of npos only strips.
std::string strip_and_cut(std::string_view text, std::size_t limit) {
  const std::string_view kept = python_json::py_strip(text);
  std::size_t count = 0, i = 0;
  char32_t cp = 0;
  while (count < limit && next_code_point(kept, i, cp)) ++count;
  return std::string(kept.substr(0, std::min(i, kept.size())));
}

std::string str_of(const Json& v) { return python_json::str(v); }

// Follows Python's truth rules: null, false, zero, "" and empty containers are false, while the
// strings "0" and "false" are true.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// A missing key gives a reference to one shared null, so callers can test the result directly.
// Otherwise the reference points into the object and is valid only as long as that is.
const Json& member(const Json& object, const char* key) {
  static const Json absent;
  auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

std::string strip_reply_fence(std::string reply) {
  if (starts_with(reply, "```json")) reply.erase(0, 7);
  // The length test comes first because size() - 3 would wrap around for a shorter reply, such as
  // the empty one left when the text was only "```json".
  if (reply.size() >= 3 && reply.compare(reply.size() - 3, 3, "```") == 0) reply.erase(reply.size() - 3);
  return strip_and_cut(reply, std::string::npos);
}

// Translates the prompt's short names into WebDriver's, so "CSS" becomes "css selector".
// Lowercasing covers ASCII letters only and does not depend on the locale.
std::optional<std::string> ai_locator_strategy(const std::string& name) {
  static const std::map<std::string, std::string> table = {
      {"id", "id"},         {"name", "name"},         {"xpath", "xpath"},
      {"css", "css selector"}, {"link_text", "link text"}, {"partial_link_text", "partial link text"},
      {"tag_name", "tag name"}, {"class_name", "class name"}};
  std::string lower = name;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = table.find(lower);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// ---- the interpreter's decision --------------------------------------------------

AiDecision decide_ai_action(const Json& answer, const std::string& error_message,
                            const std::function<void(const AiDecision&)>& on_action) {
  // The decision copies some members, and a copy recurses once per level.
  if (python_json::value_deeper_than(answer))
    throw AnswerRejected("AI yanıtı " + std::to_string(python_json::kMaxDepth) +
                         " seviyeden derin iç içe geçmiş. " + error_message);
  // Must follow the depth check, since repr() walks the whole value to quote it.
  if (!answer.is_object())
    throw AnswerRejected("AI yanıtı bir JSON nesnesi değil: " + python_json::repr(answer) + ". " + error_message);
  AiDecision d;
  const Json& action = member(answer, "action");
  d.strategy = member(answer, "locator_strategy");
  d.locator = member(answer, "locator_value");
  d.value = member(answer, "value");
  // A refusing model can put its explanation in "value", so that member is read beforehand and
  // quoted here.
  if (!truthy(action) || action == "error")
    throw AnswerRejected("AI bir eylem belirleyemedi veya hata döndürdü: '" +
                           (truthy(d.value) ? str_of(d.value) : std::string("Belirtilmedi")) + "'. " + error_message);
  d.action = str_of(action);
  const bool locator_needed = needs_locator(d.action);
  if (locator_needed && (!truthy(d.strategy) || !truthy(d.locator)))
    throw AnswerRejected("AI '" + d.action +
                           "' eylemi için geçerli bir locator ('locator_strategy' ve 'locator_value') döndürmedi. " +
                           error_message);
  // Runs before the strategy is mapped, so the callback also sees decisions that are rejected just
  // below for an unknown strategy name.
  if (on_action) on_action(d);
  if (locator_needed) {
    d.mapped_strategy = ai_locator_strategy(str_of(d.strategy));
    if (!d.mapped_strategy)
      throw AnswerRejected("AI tarafından döndürülen '" + str_of(d.strategy) + "' locator stratejisi geçersiz. " +
                             error_message);
  }
  return d;
}

// Fractions are cut toward zero, so -2.7 gives -2, and booleans count as 1 and 0. Strings may hold
// only a sign and digits: "2.5" gives nothing.
std::optional<long long> whole_seconds(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting NaN, infinity or a value outside the range of long long is undefined behaviour,
    // so such values are refused before the cast.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = strip_and_cut(value.get<std::string>(), std::string::npos);
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) negative = text[i++] == '-';
  // A lone sign is refused, and fifteen digits at most keep n * 10 from overflowing. "-42" passes
  // with two digits, n goes 4, 42, and the result is -42.
  if (i == text.size() || text.size() - i > 15) return std::nullopt;
  long long n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return negative ? -n : n;
}

}  // namespace korvane::ai
