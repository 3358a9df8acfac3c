/*
 * Keeps scripted model replies behind a mutex, so several threads can use one script. Rules and
 * in-order replies come in through from_file and from_json or through the add methods, and answer
 * picks from them, rules first. prompt_of works apart from that state: it only draws the prompt
 * text out of a request body.
 */
#include "devbackend/model_script.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvane::devbackend {
namespace {

using Json = nlohmann::ordered_json;

// Takes both forms of a reply: a bare string stalls for 0 seconds, an object for its own
// "stall_seconds" or 0. from_json passes whole rule objects too, whose "contains" member is
// ignored here.
ModelReply reply_of(const Json& entry) {
  if (entry.is_string()) return {entry.get<std::string>(), 0};
  if (!entry.is_object() || !entry.contains("reply") || !entry["reply"].is_string())
    throw std::runtime_error("a model reply must be a text or an object with a \"reply\" text");
  // A "stall_seconds" that is not a number makes value() throw the JSON library's own type error.
  const double stall = entry.value("stall_seconds", 0.0);
  if (stall < 0) throw std::runtime_error("\"stall_seconds\" must not be negative");
  return {entry["reply"].get<std::string>(), stall};
}

}  // namespace

// A mutex cannot be copied, so the new script gets its own and only the source is locked while its
// members are read.
ModelScript::ModelScript(const ModelScript& other) {
  std::lock_guard lock(other.mutex_);
  rules_ = other.rules_;
  replies_ = other.replies_;
  next_ = other.next_;
  prompts_ = other.prompts_;
}

ModelScript& ModelScript::operator=(const ModelScript& other) {
  if (this == &other) return *this;
  // Copying first means the two mutexes are never held together, so a = b and b = a on two threads
  // cannot deadlock.
  ModelScript copy(other);
  std::lock_guard lock(mutex_);
  rules_ = std::move(copy.rules_);
  replies_ = std::move(copy.replies_);
  next_ = copy.next_;
  prompts_ = std::move(copy.prompts_);
  return *this;
}

ModelScript ModelScript::from_json(const Json& rules) {
  if (!rules.is_object()) throw std::runtime_error("model script: the top level must be an object");
  ModelScript script;
  if (auto it = rules.find("rules"); it != rules.end()) {
    if (!it->is_array()) throw std::runtime_error("model script: \"rules\" must be a list");
    for (const auto& rule : *it) {
      if (!rule.is_object() || !rule.contains("contains") || !rule["contains"].is_string())
        throw std::runtime_error("model script: every rule needs a \"contains\" text");
      script.add_rule(rule["contains"].get<std::string>(), reply_of(rule));
    }
  }
  if (auto it = rules.find("replies"); it != rules.end()) {
    if (!it->is_array()) throw std::runtime_error("model script: \"replies\" must be a list");
    for (const auto& entry : *it) script.add_reply(reply_of(entry));
  }
  return script;
}

ModelScript ModelScript::from_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read model script " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, bad text gives a discarded value, which the next line reports with the
  // file's name.
  Json rules = Json::parse(text.str(), nullptr, false);
  if (rules.is_discarded()) throw std::runtime_error("model script " + file.string() + " is not JSON");
  try {
    return from_json(rules);
  } catch (const std::exception& e) {
    throw std::runtime_error(file.string() + ": " + e.what());
  }
}

void ModelScript::add_rule(std::string text, ModelReply reply) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(text), std::move(reply)});
}

void ModelScript::add_reply(ModelReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void ModelScript::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  replies_.clear();
  // Must go back to 0 with the list: after three replies were handed out, a new first reply would
  // otherwise be skipped.
  next_ = 0;
  prompts_.clear();
}

// With a rule for "Login" and replies A and B, the prompts "Login page", "x", "y", "z" get the
// rule's reply, A, B and nothing. A rule with an empty text matches every prompt. The stall is
// only returned, not waited for, so the lock is held briefly.
std::optional<ModelReply> ModelScript::answer(const std::string& prompt) {
  std::lock_guard lock(mutex_);
  prompts_.push_back(prompt);
  for (const auto& rule : rules_)
    if (prompt.find(rule.contains) != std::string::npos) return rule.reply;
  if (next_ < replies_.size()) return replies_[next_++];
  return std::nullopt;
}

std::vector<std::string> ModelScript::prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

// Lenient by design of its checks: members of the wrong shape are skipped, and texts are joined
// without a separator, so "a" and "b" give "ab".
std::string ModelScript::prompt_of(const std::string& request_body) {
  const Json body = Json::parse(request_body, nullptr, false);
  std::string prompt;
  if (!body.is_object() || !body.contains("contents") || !body["contents"].is_array()) return prompt;
  for (const auto& content : body["contents"]) {
    if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) continue;
    for (const auto& part : content["parts"])
      if (part.is_object() && part.contains("text") && part["text"].is_string())
        prompt += part["text"].get<std::string>();
  }
  return prompt;
}

}  // namespace korvane::devbackend
