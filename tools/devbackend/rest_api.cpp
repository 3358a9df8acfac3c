// The backend's REST API: run and step log records, project global parameters.
#include "devbackend/server.hpp"

#include <algorithm>

namespace korvane::devbackend {

// Nothing means the path is not part of this API. A known path with the wrong method is answered
// here with the method it takes.
std::optional<Response> DevBackend::Impl::route_rest_api(const Request& req, const std::string& path) {
  const http::verb method = req.method();
  if (path == "/api/test-logs/save" || path == "/api/test-logs/detail/save") {
    if (method != http::verb::post) return method_not_allowed(req, "POST");
    return save_log(req, path == "/api/test-logs/detail/save");
  }
  if (path == "/api/project-global-params/update") {
    if (method != http::verb::put) return method_not_allowed(req, "PUT");
    return update_param(req);
  }
  if (auto rest = after_prefix(path, "/api/project-global-params/project/")) {
    if (!is_get(req)) return method_not_allowed(req, "GET");
    return read_param(req, *rest);
  }
  return std::nullopt;
}

// Returns the error to send, or nothing once body holds an object; callers must check the result
// before using body. The prefix test lets "application/json; charset=utf-8" through.
std::optional<Response> DevBackend::Impl::require_json_body(const Request& req, Json& body) {
  std::string type(req[http::field::content_type]);
  if (!starts_with_ci(type, "application/json"))
    return json(req, 415, backend_error("Content-Type '" + type + "' is not supported"));
  body = Json::parse(req.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return json(req, 400, backend_error("Malformed JSON request body"));
  return std::nullopt;
}

// Serves both record kinds; detail selects the step lists instead of the run lists.
Response DevBackend::Impl::save_log(const Request& req, bool detail) {
  Json body;
  if (auto error = require_json_body(req, body)) return *error;
  // The id goes only into this copy, which is sent back; the stored record stays as it was
  // received.
  Json saved = body;
  // The record and its arrival time are added in the same change, so equal positions in the two
  // lists belong together. Runs and steps draw their ids from one counter.
  change([&] {
    saved["id"] = next_id_++;
    (detail ? details_ : logs_).push_back(body);
    (detail ? detail_times_ : log_times_).push_back(std::chrono::system_clock::now());
  });
  if (detail) {
    std::string line = "[step] " + text_of(body, "status") + " stepId=" + text_of(body, "testStepId") +
                       " " + shorten(text_of(body, "log"));
    if (body.contains("screenShotPath") && !body["screenShotPath"].is_null())
      line += " screenshot=" + text_of(body, "screenShotPath");
    print(line);
  } else {
    print("[run] " + text_of(body, "status") + " runtimeId=" + text_of(body, "runtimeId") +
          " testSchedulerId=" + text_of(body, "testSchedulerId") + " suiteRuntimeId=" + text_of(body, "suiteRuntimeId"));
  }
  return json(req, 200, Json{{"success", true}, {"message", detail ? "Test log detail saved" : "Test log saved"}, {"data", saved}});
}

Response DevBackend::Impl::update_param(const Request& req) {
  Json body;
  if (auto error = require_json_body(req, body)) return *error;
  // The JSON value is kept for the response, so a number is echoed as a number. The lookup uses
  // text, so 42 and "42" name the same project.
  const Json project = body.contains("projectId") ? body["projectId"] : Json();
  std::string project_id;
  // Other types, such as null, true or 1.5, leave project_id empty and get the 400 below.
  if (project.is_number_integer()) project_id = project.dump();
  else if (project.is_string()) project_id = project.get<std::string>();
  if (project_id.empty()) return json(req, 400, backend_error("projectId is required"));
  if (!body.contains("key") || !body["key"].is_string() || body["key"].get<std::string>().empty())
    return json(req, 400, backend_error("key is required"));
  std::string key = body["key"].get<std::string>();
  // A missing "value" is stored as null, not refused.
  Json value = body.contains("value") ? body["value"] : Json();
  int id = 0;
  change([&] { id = params_.put(project_id, key, value, next_id_); });
  return json(req, 200,
              Json{{"success", true},
                   {"message", "Global parameter updated"},
                   {"data", Json{{"id", id}, {"projectId", project}, {"key", key}, {"value", value}}}});
}

// The rest of the path must look like "42/key/base_url": three segments with "key" in the middle.
Response DevBackend::Impl::read_param(const Request& req, std::string_view rest) {
  auto segments = split(rest, '/');
  if (segments.size() != 3 || segments[1] != "key")
    return json(req, 404, backend_error("No handler found for GET " + std::string(req.target())));
  // Decoded only after the split, so a key sent as "a%2Fb" is looked up as "a/b" and does not
  // count as two segments.
  auto project_id = pct_decode(segments[0]);
  auto key = pct_decode(segments[2]);
  if (!project_id || !key) return json(req, 400, backend_error("Malformed percent-encoding in the path"));
  // The parameter is copied out in the locked call, and the response is built from that copy.
  std::optional<GlobalParam> found = locked([&] { return params_.find(*project_id, *key); });
  if (!found) return json(req, 404, backend_error("Global parameter not found"));
  // Digits become a number in the response, so "42" returns as 42; other ids stay text. At most 18
  // digits are converted, which fits a long long and keeps stoll from throwing on overflow.
  Json project = *project_id;
  if (!project_id->empty() && std::all_of(project_id->begin(), project_id->end(), ::isdigit) && project_id->size() < 19)
    project = std::stoll(*project_id);
  return json(req, 200,
              Json{{"success", true},
                   {"message", "Global parameter found"},
                   {"data", Json{{"id", found->id}, {"projectId", project}, {"key", *key}, {"value", found->value}}}});
}

}  // namespace korvane::devbackend
