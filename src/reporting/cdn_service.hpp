#pragma once
// Uploads step screenshots to the CDN: one multipart POST per file to
// "<CDN base URL>/<company>/<project>". The local file is deleted only after
// an upload that returned an address, so nothing is lost when the CDN fails.
//
// Time limits: 10 s to connect, CDN_UPLOAD_TIMEOUT seconds (default 60) in all.

#include "common/http_client.hpp"
#include "common/logging.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::reporting {

/// Any failed upload; the text is the logged failure text.
class CdnUploadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The screenshot to upload does not exist: "Screenshot file not found: {path}".
class FileNotFoundError : public CdnUploadError {
 public:
  using CdnUploadError::CdnUploadError;
};

class CdnService {
 public:
  static constexpr const char* kLoggerName = "business.cdn.cdn_service";

  /// Base URL from CDN_BASE_URL of the shared settings.
  CdnService();
  explicit CdnService(std::optional<std::string> cdn_base_url, http::Options options = default_options());

  /// 10 s to connect, CDN_UPLOAD_TIMEOUT seconds in all.
  static http::Options default_options();

  /// Uploads one PNG; returns its CDN address, or empty text when the CDN
  /// answered 200 without one (the file then stays). Throws FileNotFoundError
  /// or CdnUploadError on every other failure.
  std::string upload_screenshot(const std::string& company_id, const std::string& project_id,
                                const std::filesystem::path& screenshot_file) const;

  const std::optional<std::string> cdn_base_url;

 private:
  logging::Logger& logger_;
  http::Options options_;
};

}  // namespace korvane::reporting
