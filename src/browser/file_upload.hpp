#pragma once
// The file upload step: downloads a file from the web (normally the CDN) into
// the download directory, hands its path to a file input as keystrokes, and
// deletes the downloaded file when the step ends, whatever happened.

#include "browser/element_actions.hpp"
#include "browser/step_context.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane::browser {

/// The file's address is missing or not http(s). Reaches a script as ValueError.
class FileUrlError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
/// The download failed (connection, time-out, error status). Reaches a
/// script as ConnectionError.
class FileDownloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
/// The downloaded file could not be written. Reaches a script as OSError.
class FileWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace file_upload {

/// KORVANE_DOWNLOAD_DIR, else the agent's fixed download directory; read on
/// every call.
std::filesystem::path download_directory();

/// The temporary file's name: a fresh UUID, "_" and the last segment of the
/// URL's path. A segment that could name anything but one file in the
/// download directory (empty, "." or "..", or holding "/", "\" or NUL once
/// percent-decoded) gives a second UUID and ".tmp" instead.
std::string temporary_file_name(const std::string& file_url);

/// The file name the success message shows: everything after the URL's last
/// "/", query included.
std::string shown_file_name(const std::string& file_url);

/// Reports every failure as "ERROR" and raises it: FileUrlError,
/// FileDownloadError and FileWriteError carry the reported message; other
/// errors leave unchanged.
void file_upload(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts,
                 const std::optional<std::string>& file_url);

}  // namespace file_upload
}  // namespace korvane::browser
