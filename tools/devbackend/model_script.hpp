#pragma once
// Scripted replies of the reference backend's generateContent endpoint: a
// test plays a model by rules. A rule's reply is chosen when the prompt
// contains the rule's text (first matching rule wins, every time); otherwise
// the next of the in-order replies is handed out (each once). A reply may
// stall before it is sent, so a client's time limit can be tried. Every
// prompt received is kept, in order.
//
// Rules file (JSON):
//   {"rules":   [{"contains": "Giriş", "reply": "{\"action\": \"click\", ...}", "stall_seconds": 0}],
//    "replies": ["first reply", {"reply": "second reply", "stall_seconds": 2}]}

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::devbackend {

struct ModelReply {
  std::string text;
  double stall_seconds = 0;
};

class ModelScript {
 public:
  /// Reads a rules file; throws std::runtime_error naming the file when it
  /// cannot be read or has the wrong shape.
  static ModelScript from_file(const std::filesystem::path& file);
  /// The same from parsed JSON.
  static ModelScript from_json(const nlohmann::ordered_json& rules);

  ModelScript() = default;
  ModelScript(const ModelScript& other);
  ModelScript& operator=(const ModelScript& other);

  /// A reply for every prompt that contains `text`.
  void add_rule(std::string text, ModelReply reply);
  /// The next reply for a prompt no rule matches.
  void add_reply(ModelReply reply);
  /// Drops rules, replies and received prompts.
  void clear();

  /// Notes the prompt and picks its reply; nothing when no rule matches and
  /// the in-order replies have run out.
  std::optional<ModelReply> answer(const std::string& prompt);
  /// Every prompt received so far.
  std::vector<std::string> prompts() const;

  /// The prompt text of a generateContent request body: the text parts of all
  /// contents, joined; empty when the body carries none.
  static std::string prompt_of(const std::string& request_body);

 private:
  struct Rule {
    std::string contains;
    ModelReply reply;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<ModelReply> replies_;
  std::size_t next_ = 0;
  std::vector<std::string> prompts_;
};

}  // namespace korvane::devbackend
