#pragma once
// The backend's REST API for test logs and project global parameters.
//
// Four stateless operations; each request is one JSON body on its own
// connection. None of them throws for network, HTTP or body failures: they
// log through the "testsuite" logger (so the lines also reach the broker's
// log queue) and return nothing. The step-level post also prints its
// diagnostics to standard output.
//
// Time limits: every request may take 10 s to connect and API_TIMEOUT
// seconds (default 30) in all, so a silent backend costs a step at most that.

#include "common/http_client.hpp"
#include "common/python_json.hpp"
#include "model/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::reporting {

using Json = python_json::Json;

class TestLogService {
 public:
  static constexpr const char* kTestLogPath = "/api/test-logs/save";
  static constexpr const char* kTestLogDetailPath = "/api/test-logs/detail/save";
  static constexpr const char* kGlobalParamUpdatePath = "/api/project-global-params/update";
  static constexpr const char* kGlobalParamReadPath = "/api/project-global-params/project/";

  /// Requests go to `base_url` followed directly by the path. An unset base
  /// URL makes every request fail (and be logged) rather than guess a host.
  explicit TestLogService(std::optional<std::string> base_url, http::Options options = default_options());

  /// The process-wide service; its base URL is API_BASE_URL of the shared
  /// settings, fixed at the first call.
  static const TestLogService& instance();
  /// 10 s to connect, API_TIMEOUT seconds in all.
  static http::Options default_options();

  std::optional<Json> map_and_post_test_log(const model::TestLog& test_log) const;
  std::optional<Json> map_and_post_test_log_detail(const model::TestLogDetail& test_log_detail) const;
  std::optional<Json> map_and_post_global_param(const model::ProjectGlobalParamDTO& project_global_param) const;
  /// GET .../project/{project_id}/key/{key}, each inserted as one
  /// percent-encoded path segment, so any key reads exactly that key.
  std::optional<Json> get_param_by_project_id_and_key(std::int64_t project_id, const std::string& key) const;

  const std::optional<std::string>& base_url() const { return base_url_; }

 private:
  std::string url(const std::string& path) const;

  std::optional<std::string> base_url_;
  http::Options options_;
  http::Options record_options_;  // the same, sent at most once
};

// The same four operations on TestLogService::instance().
std::optional<Json> map_and_post_test_log(const model::TestLog& test_log);
std::optional<Json> map_and_post_test_log_detail(const model::TestLogDetail& test_log_detail);
std::optional<Json> map_and_post_global_param(const model::ProjectGlobalParamDTO& project_global_param);
std::optional<Json> get_param_by_project_id_and_key(std::int64_t project_id, const std::string& key);

}  // namespace korvane::reporting
