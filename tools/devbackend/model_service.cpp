// The generative-model service: generateContent with scripted replies and
// the service's own error bodies.
#include "devbackend/server.hpp"

#include <algorithm>
#include <tuple>

namespace korvane::devbackend {

namespace {

// These names go into the "status" member beside the numeric code; a code not listed still gets a
// name, "UNKNOWN".
std::string google_status_name(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 500: return "INTERNAL";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: return "UNKNOWN";
  }
}

Json google_error(int status, const std::string& message) {
  return Json{{"error", Json{{"code", status}, {"message", message}, {"status", google_status_name(status)}}}};
}

}  // namespace

// Nothing means the path belongs to another service; a path under the prefix is answered here,
// even if only with an error.
std::optional<Response> DevBackend::Impl::route_model(const Request& req, const std::string& path,
                                                      const std::optional<ModelReply>& scripted) {
  auto rest = after_prefix(path, "/v1beta/models/");
  if (!rest) return std::nullopt;
  if (req.method() != http::verb::post) return method_not_allowed(req, "POST");
  return generate(req, *rest, scripted);
}

// Checks run in the order path, key, body, so a request with several mistakes is answered for the
// first of them.
Response DevBackend::Impl::generate(const Request& req, std::string_view rest, const std::optional<ModelReply>& scripted) {
  constexpr std::string_view kSuffix = ":generateContent";
  // "m:generateContent" passes; the suffix alone does not, because the size test demands at least
  // one character of model name before it.
  if (rest.size() <= kSuffix.size() || rest.substr(rest.size() - kSuffix.size()) != kSuffix ||
      rest.find('/') != std::string_view::npos)
    return json(req, 404, google_error(404, "Method not found."));
  // A missing header reads as an empty string, so it gets the same 403 as an empty key.
  std::string key(req["x-goog-api-key"]);
  if (key.empty())
    return json(req, 403,
                google_error(403, "Method doesn't allow unregistered callers (callers without established "
                                  "identity). Please use API Key or other form of API consumer identity to call "
                                  "this API."));
  if (!opts.model_api_keys.empty() &&
      std::find(opts.model_api_keys.begin(), opts.model_api_keys.end(), key) == opts.model_api_keys.end())
    return json(req, 400, google_error(400, "API key not valid. Please pass a valid API key."));
  // Unparsable text becomes a discarded value, which is no object and so ends in the 400 below.
  Json body = Json::parse(req.body(), nullptr, false);
  bool valid = body.is_object() && body.contains("contents") && body["contents"].is_array() &&
               !body["contents"].empty();
  // One content without a non-empty "parts" list spoils the whole request.
  if (valid)
    for (const auto& content : body["contents"])
      valid = valid && content.is_object() && content.contains("parts") && content["parts"].is_array() &&
              !content["parts"].empty();
  if (!valid) return json(req, 400, google_error(400, "Invalid JSON payload received."));

  // Mode, status and reply are taken in one locked call so that they belong together; the response
  // is built afterwards from these copies.
  auto [mode, status, text] = locked([&] {
    std::string reply;
    // A scripted reply wins over the queued ones and leaves the queue where it was. In the other
    // modes neither is used.
    if (model_mode_ == ModelMode::normal && scripted) {
      reply = scripted->text;
    } else if (model_mode_ == ModelMode::normal && !model_replies_.empty()) {
      // The last queued reply repeats: with A and B queued, the calls get A, B, B, B, as
      // model_next_ stops at 2 and the index is capped at 1. With no reply at all the text stays
      // empty and the answer is still a 200.
      reply = model_replies_[std::min(model_next_, model_replies_.size() - 1)];
      if (model_next_ < model_replies_.size()) ++model_next_;
    }
    return std::tuple{model_mode_, model_status_, reply};
  });
  switch (mode) {
    case ModelMode::error_status:
      return json(req, status, google_error(status, "The model is overloaded. Please try again later."));
    case ModelMode::empty_candidates: return json(req, 200, Json{{"candidates", Json::array()}});
    case ModelMode::blocked: return json(req, 200, Json{{"promptFeedback", Json{{"blockReason", "SAFETY"}}}});
    case ModelMode::normal: break;
  }
  Json candidate{{"content", Json{{"role", "model"}, {"parts", Json::array({Json{{"text", text}}})}}},
                 {"finishReason", "STOP"}};
  return json(req, 200, Json{{"candidates", Json::array({candidate})}});
}

}  // namespace korvane::devbackend
