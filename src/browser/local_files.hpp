#pragma once
// The files the agent keeps on the tester's disk: step screenshots (kept in
// the agent's own execution type) and the file-upload step's downloads. The
// folders the agent creates are owner-only and so are the files it writes
// there; screenshots older than the retention setting are removed, so an
// agent that runs suites every day does not fill the disk.

#include "common/logging.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

namespace korvane::browser {

/// Creates the folder (and missing parents) owner-only when it is missing;
/// an existing folder is used as it is. Throws std::system_error.
void ensure_private_directory(const std::filesystem::path& dir);

/// Writes `bytes` as a new owner-only file. Throws std::system_error.
void write_private_file(const std::filesystem::path& file, std::string_view bytes);

/// One warning for each of the agent's folders that exists and others can
/// reach; the agent goes on using it.
void warn_about_shared_folders(logging::Logger& log);

/// Removes the screenshots (".png" files directly in `dir`) last written
/// more than `age` before `now`; the number removed. Nothing else is touched,
/// and a file that cannot be removed is skipped.
std::size_t remove_screenshots_older_than(const std::filesystem::path& dir, std::chrono::seconds age,
                                          std::filesystem::file_time_type now =
                                              std::filesystem::file_time_type::clock::now());

/// Applies the retention of KORVANE_SCREENSHOT_RETENTION_DAYS (0 keeps
/// everything) to the screenshot folder: at once, then once a day (scaled by
/// KORVANE_SLEEP_SCALE), on a thread of its own until stopped.
class ScreenshotRetention {
 public:
  explicit ScreenshotRetention(long long days);
  ~ScreenshotRetention();
  ScreenshotRetention(const ScreenshotRetention&) = delete;
  ScreenshotRetention& operator=(const ScreenshotRetention&) = delete;

  /// Ends the daily sweep (at once, not after the day); idempotent.
  void stop();

 private:
  void run(std::chrono::seconds age);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace korvane::browser
