/*
 * Posts a screenshot to the CDN and turns the reply into an address, in a fixed order: check the
 * file, send it, check the status, check the shape of the JSON, then delete the file. A step that
 * fails is logged and then ends the call with an exception. A 200 reply without an address is the
 * case in between: it returns empty text and leaves the file in place.
 */
#include "reporting/cdn_service.hpp"

#include "common/peer_json.hpp"
#include "common/python_json.hpp"
#include "config/settings.hpp"
#include "reporting/request_limits.hpp"

#include <chrono>
#include <exception>
#include <system_error>

namespace korvane::reporting {
namespace {

using Json = python_json::Json;

std::optional<std::string> settings_cdn_base_url() { return config::get_settings().CDN_BASE_URL; }

}  // namespace

CdnService::CdnService() : CdnService(settings_cdn_base_url()) {}

// A missing base URL is accepted here and reported only when an upload is tried.
CdnService::CdnService(std::optional<std::string> base_url, http::Options options)
    : cdn_base_url(std::move(base_url)), logger_(logging::get_logger(kLoggerName)), options_(std::move(options)) {}

http::Options CdnService::default_options() {
  return request_limits([](const config::Settings& s) { return s.CDN_UPLOAD_TIMEOUT; }, 60);
}

std::string CdnService::upload_screenshot(const std::string& company_id, const std::string& project_id,
                                          const std::filesystem::path& screenshot_file) const {
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of a throw, so a missing path
  // and a directory both end as FileNotFoundError.
  if (!std::filesystem::is_regular_file(screenshot_file, ec)) {
    const std::string message = "Screenshot file not found: " + screenshot_file.string();
    logger_.error(message);
    throw FileNotFoundError(message);
  }

  // The segments come from step data: each stays one path segment.
  const std::string address = cdn_base_url.value_or("None") + "/" + http::encode_path_segment(company_id) + "/" +
                              http::encode_path_segment(project_id);
  logger_.info("Starting upload to CDN. URL: " + address + ", File: " + screenshot_file.string());

  http::Response response;
  try {
    // Thrown inside the try so that a missing base URL is logged and rethrown as CdnUploadError
    // like a failed request; the address starting with "None/" is then only logged.
    if (!cdn_base_url) throw http::HttpError("CDN_BASE_URL is not set");
    response = http::post_file(address, "file", screenshot_file, screenshot_file.filename().string(), "image/png",
                               options_);
  } catch (const std::exception& e) {
    const std::string message = std::string("CDN upload request failed. Error: ") + e.what();
    logger_.error(message);
    throw CdnUploadError(message);
  }
  logger_.info("CDN upload request completed. Status Code: " + std::to_string(response.status));

  // Other success codes, such as 201 or 204, count as failures too.
  if (response.status != 200) {
    const std::string message =
        "CDN upload failed. Status Code: " + std::to_string(response.status) + ", Message: " + response.body;
    logger_.error(message);
    throw CdnUploadError(message);
  }

  Json reply;
  try {
    reply = peer_json::parse<Json>(response.body);
  } catch (const Json::parse_error& e) {
    logger_.error(std::string("Failed to parse CDN response JSON. Error: ") + e.what() + ", Response: " +
                  response.body);
    throw CdnUploadError(std::string("Failed to parse CDN response JSON. Error: ") + e.what());
  }
  // Always throws, so the code after each check can rely on the shape it tested.
  auto reject = [&](const std::string& why) {
    const std::string message = "Unexpected CDN response (" + why + "): " + response.body;
    logger_.error(message);
    throw CdnUploadError(message);
  };
  if (!reply.is_object()) reject("not a JSON object");
  // Read in place: a copy of a member recurses once per level of it.
  const auto data = reply.find("data");
  // A reply without "data" passes and ends in the empty-address case below, while "data": null is
  // refused here.
  if (data != reply.end() && !data->is_object()) reject("'data' is not an object");
  std::string cdn_url;
  if (data != reply.end()) {
    if (const auto url = data->find("cdnUrl"); url != data->end()) {
      if (!url->is_string() && !url->is_null()) reject("'cdnUrl' is not text");
      if (url->is_string()) cdn_url = url->get<std::string>();
    }
  }

  if (cdn_url.empty()) {
    logger_.warning("Response status is 200, but 'cdnUrl' field is missing.");
    return {};
  }
  logger_.info("Successfully uploaded to CDN. CDN_URL: " + cdn_url);
  // Reached only with an address in hand; the error_code form reports a failed delete through ec
  // instead of throwing.
  std::filesystem::remove(screenshot_file, ec);
  if (ec) {
    // The upload itself succeeded; a leftover file must not fail the step.
    logger_.warning("Uploaded screenshot could not be removed: " + screenshot_file.string() + ": " + ec.message());
  }
  return cdn_url;
}

}  // namespace korvane::reporting
