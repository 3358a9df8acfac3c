// What the model service answers, read the way the AI steps read it. The
// first byte picks the entry: the whole generateContent body (its text is
// then read on as a reply), or the reply text itself, so that the
// interpreter's decision is reached without a body around it.
#include "ai/gemini_service.hpp"
#include "ai/model_answer.hpp"
#include "common/peer_json.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace {

namespace ai = korvane::ai;
using ai::Json;

bool is_space_at_edge(const std::string& text) {
  // Only the ASCII spaces are checked here; the rest are multi-byte.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\x1c' || c == '\x1d' ||
                                         c == '\x1e' || c == '\x1f'; };
  return !text.empty() && (space(text.front()) || space(text.back()));
}

void read_reply(const std::string& reply) {
  const std::string stripped = ai::strip_and_cut(reply, std::string::npos);
  // strip() of a stripped text changes nothing.
  if (ai::strip_and_cut(stripped, std::string::npos) != stripped) __builtin_trap();
  if (is_space_at_edge(stripped)) __builtin_trap();
  // A cut never grows the text.
  if (ai::strip_and_cut(reply, 3).size() > stripped.size()) __builtin_trap();

  const std::string cleaned = ai::strip_reply_fence(stripped);
  if (is_space_at_edge(cleaned)) __builtin_trap();
  Json answer;
  try {
    answer = Json::parse(cleaned);
  } catch (const Json::exception&) {
    // What the step reads as "not JSON": a syntax error or a number out of range.
    return;
  }
  try {
    bool seen = false;
    const auto decision = ai::decide_ai_action(answer, "E", [&](const ai::AiDecision& d) {
      seen = true;
      (void)ai::str_of(d.strategy), (void)ai::str_of(d.locator), (void)ai::str_of(d.value);
    });
    // An accepted answer names an action, was announced, and has a strategy
    // wherever it has a locator to use.
    if (!seen || decision.action.empty()) __builtin_trap();
    if (decision.mapped_strategy && !ai::truthy(decision.locator)) __builtin_trap();
    (void)ai::whole_seconds(decision.value);
  } catch (const ai::AnswerRejected& e) {
    // Every refusal ends with the step's error message.
    const std::string_view text = e.what();
    if (text.empty() || text.back() != 'E') __builtin_trap();
  } catch (const std::invalid_argument&) {
    // The answer nests deeper than the writers go; the step reports it.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    // Read as the model client reads it: too deep or malformed is no reply.
    auto body = korvane::peer_json::parse_or_discarded<nlohmann::json>(rest);
    if (body.is_discarded()) return 0;
    std::string reply;
    try {
      reply = ai::GenerateContentResponse(std::move(body)).text();
    } catch (const ai::GeminiError&) {
      return 0;
    }
    read_reply(reply);
  } else {
    read_reply(rest);
  }
  return 0;
}
