/*
 * Writes owner-only files, warns about folders others can reach, and deletes old screenshots in
 * the background. ScreenshotRetention starts a thread that alternates between a sweep and a timed
 * wait; stop() sets stopping_ under mutex_, wakes that wait and joins the thread.
 */
#include "browser/local_files.hpp"

#include "browser/file_upload.hpp"
#include "browser/screenshots.hpp"
#include "common/clock.hpp"
#include "platform/key_file.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

namespace korvane::browser {

namespace fs = std::filesystem;

void ensure_private_directory(const fs::path& dir) { platform::create_owner_only_directories(dir); }

void write_private_file(const fs::path& file, std::string_view bytes) {
  platform::OwnerOnlyFile out(file);
  out.write(bytes);
  out.close();
}

void warn_about_shared_folders(logging::Logger& log) {
  const std::pair<const char*, fs::path> folders[] = {{"Screenshot", screenshot_directory()},
                                                      {"Download", file_upload::download_directory()}};
  for (const auto& [what, dir] : folders) {
    std::error_code ec;
    // With an error code, a missing folder simply reads as no directory: no exception and no
    // warning.
    if (fs::is_directory(dir, ec) && !platform::is_owner_only(dir)) {
      log.warning(std::string(what) + " folder " + dir.string() +
                  " can be reached by other users; it is used as it is (the agent creates its folders owner-only).");
    }
  }
}

std::size_t remove_screenshots_older_than(const fs::path& dir, std::chrono::seconds age, fs::file_time_type now) {
  std::size_t removed = 0;
  // An error in ec ends the whole loop, so a missing folder gives 0; entry_ec concerns one file
  // and only skips it.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end{}; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry.path().extension() != ".png") continue;
    const auto written = entry.last_write_time(entry_ec);
    // A file exactly `age` old is kept, and so is one dated in the future, whose difference is
    // negative.
    if (entry_ec || now - written <= age) continue;
    if (fs::remove(entry.path(), entry_ec)) ++removed;
  }
  return removed;
}

ScreenshotRetention::ScreenshotRetention(long long days) {
  if (days <= 0) return;
  // The cap also prevents overflow: 36,600 days are 3,162,240,000 seconds, while an unbounded day
  // count could overflow the multiplication below.
  const long long kept = std::min(days, 100LL * 366);  // beyond a century is "forever"
  thread_ = std::thread([this, age = std::chrono::seconds(kept * 24 * 3600)] { run(age); });
}

ScreenshotRetention::~ScreenshotRetention() { stop(); }

void ScreenshotRetention::stop() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the sweep thread's
    // check of stopping_ and its sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // After the first join, or when no thread was started, this is false, which makes repeated calls
  // harmless.
  if (thread_.joinable()) thread_.join();
}

void ScreenshotRetention::run(std::chrono::seconds age) {
  auto& log = logging::get_logger("browser.local_files");
  // The one-second floor keeps a very small sleep scale from turning the loop into constant disk
  // scans.
  const auto day = std::max<std::chrono::milliseconds>(clock::scaled(24.0 * 3600), std::chrono::seconds(1));
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Unlocked during the sweep so that stop() can set its flag meanwhile; its join still waits
    // for the sweep to finish.
    lock.unlock();
    const auto dir = screenshot_directory();
    const std::size_t removed = remove_screenshots_older_than(dir, age);
    if (removed > 0) {
      log.info("Removed " + std::to_string(removed) + " screenshot(s) older than " +
               std::to_string(age.count() / (24 * 3600)) + " day(s) from " + dir.string());
    }
    lock.lock();
    wake_.wait_for(lock, day, [&] { return stopping_; });
  }
}

}  // namespace korvane::browser
