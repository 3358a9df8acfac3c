#include "browser/file_upload.hpp"

#include "browser/agent_mode.hpp"
#include "browser/locator.hpp"
#include "browser/local_files.hpp"
#include "browser/screenshots.hpp"
#include "browser/step_report.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/uuid.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace korvane::browser::file_upload {
namespace {

namespace fs = std::filesystem;
using Part = StepReport::Part;

const char* const kDefaultDownloadDirectory = "/opt/velmora/python/downloads";
constexpr double kDownloadTimeoutSeconds = 600;
constexpr double kDownloadMaxBytes = 1024.0 * 1024 * 1024;

// The downloaded file could not be written (raised inside the download, so
// that it is told apart from the request's own failures).
class WriteFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The way an OS error reads in the agent's messages: "[Errno 13] Permission denied: '/path'".
std::string os_error_text(int error, const fs::path& path) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + path.string() + "'";
}

// The last segment of the URL's path, as written in the URL.
std::string last_path_segment(std::string_view url) {
  std::size_t start = 0;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    start = url.find_first_of("/?#", scheme + 3);
    if (start == std::string_view::npos || url[start] != '/') return {};
  }
  const std::string_view path = url.substr(start, url.find_first_of("?#", start) - start);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Streams the body into `target` in pieces of 8192 bytes. The file is created
// only once the answer is known to be a success.
void download(const std::string& url, const fs::path& target) {
  std::ofstream out;
  // Safety limits: scaled, but a small sleep scale leaves a slow server 5 s
  // without a byte and a whole download a minute.
  const auto limit = clock::scaled_limit(60, 5);
  // A body that trickles in or never ends must not hold the step forever or
  // fill the disk.
  const http::StreamOptions options{
      .connect_timeout = limit,
      .stall_timeout = limit,
      .total_timeout = clock::scaled_limit(env::number_or("KORVANE_DOWNLOAD_TIMEOUT", kDownloadTimeoutSeconds), 60),
      .max_bytes = static_cast<std::uint64_t>(env::number_or("KORVANE_DOWNLOAD_MAX_BYTES", kDownloadMaxBytes)),
      .chunk_size = 8192};
  http::get_streamed(
      url, options,
      [&] {
        // Created owner-only before anything is written into it.
        try {
          write_private_file(target, {});
        } catch (const std::system_error& e) {
          throw WriteFailure(os_error_text(e.code().value(), target));
        }
        errno = 0;
        out.open(target, std::ios::binary | std::ios::trunc);
        if (!out) throw WriteFailure(os_error_text(errno ? errno : EIO, target));
      },
      [&](std::string_view chunk) {
        errno = 0;
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw WriteFailure(os_error_text(errno ? errno : EIO, target));
      });
  errno = 0;
  out.close();
  if (!out) throw WriteFailure(os_error_text(errno ? errno : EIO, target));
}

}  // namespace

fs::path download_directory() {
  const auto configured = env::get("KORVANE_DOWNLOAD_DIR");
  return configured && !configured->empty() ? fs::path(*configured) : fs::path(kDefaultDownloadDirectory);
}

std::string temporary_file_name(const std::string& file_url) {
  const std::string segment = last_path_segment(file_url);
  const std::string decoded = http::percent_decode(segment);
  // Only a plain name stays inside the download directory.
  const bool plain = !decoded.empty() && decoded != "." && decoded != ".." &&
                     decoded.find_first_of(std::string("/\\\0", 3)) == std::string::npos &&
                     segment.find('\\') == std::string::npos;
  return uuid::uuid4() + "_" + (plain ? segment : uuid::uuid4() + ".tmp");
}

std::string shown_file_name(const std::string& file_url) {
  const auto slash = file_url.rfind('/');
  return slash == std::string::npos ? file_url : file_url.substr(slash + 1);
}

void file_upload(const StepContext& ctx, const StepId& step_id, const Locator& where, const StepTexts& texts,
                 const std::optional<std::string>& file_url) {
  StepReport report(ctx, step_id);
  auto& log = *ctx.logger;
  const std::string id = report.step_id_text();
  const StepReport::Target target{"1", id};
  const fs::path directory = download_directory();
  ensure_private_directory(directory);
  const fs::path temporary = fs::absolute(directory / temporary_file_name(file_url.value_or("")));
  bool downloaded = false;
  std::optional<webdriver::WebElement> element;
  std::exception_ptr failure;
  // The report of a failed check or download is complete before its error is raised.
  const auto prepared = [&](const std::string& message) {
    report.status = "ERROR";
    report.message = message;
    log.error(message);
    report.screenshot = take_screenshot_driver(ctx);
  };
  try {
    report.check_page();
    const bool http_url = file_url && (file_url->starts_with("http://") || file_url->starts_with("https://"));
    if (!http_url) {
      prepared("Yapılandırma Hatası: Adım " + id + " için geçerli bir dosya URL'si sağlanmadı ('" +
               text_or_none(file_url) + "'). " + texts.error_message);
      // Only the backend's runs get this screenshot on the CDN; the agent's keep no reference.
      if (!detect_agent_mode())
        report.reference = ctx.services->upload_screenshot(target.company, target.project,
                                                           report.screenshot.value_or(""));
      throw FileUrlError(report.message);
    }
    log.info("Adım " + id + ": Dosya indiriliyor: '" + *file_url + "'");
    try {
      download(*file_url, temporary);
    } catch (const WriteFailure& io_err) {
      prepared("Geçici dosya yazılırken hata oluştu (Yol: " + temporary.string() + "): " + io_err.what() + ". " +
               texts.error_message);
      report.resolve_reference(target);
      throw FileWriteError(report.message);
    } catch (const http::HttpError& req_err) {
      prepared("Dosya indirilirken hata oluştu (URL: " + *file_url + "): " + req_err.what() + ". " +
               texts.error_message);
      report.resolve_reference(target);
      throw FileDownloadError(report.message);
    }
    downloaded = true;
    log.info("Adım " + id + ": Dosya başarıyla geçici olarak indirildi: '" + temporary.string() + "'");
    element = wait_for_element(ctx, where.by, where.value, where.action_params, 10);
    // A browser on a Grid's node cannot see this machine's disk: the file
    // goes to the node first, and its path there is what gets typed.
    const std::string typed = ctx.driver->is_remote() ? ctx.driver->upload_to_node(temporary) : temporary.string();
    log.info("Adım " + id + ": Geçici dosya yolu elemente gönderiliyor: " + text_or_none(where.by) + "='" +
             text_or_none(where.value) + "' -> '" + typed + "'");
    element->send_keys(typed);
    report.message = "'" + shown_file_name(*file_url) + "' dosyası (CDN'den indirilip) '" + texts.step_name +
                     "' elementi kullanılarak yüklenmek üzere başarıyla seçildi. " + texts.success_message;
    log.info(report.message);
    report.screenshot = take_screenshot(ctx, *element);
    report.resolve_reference(target);
  } catch (const FileUrlError&) {
    failure = std::current_exception();
  } catch (const FileDownloadError&) {
    failure = std::current_exception();
  } catch (const FileWriteError&) {
    failure = std::current_exception();
  } catch (const std::exception& e) {
    failure = std::current_exception();
    report.reference.reset();
    report.fail("ERROR", "Dosya yükleme sırasında hata (element " + text_or_none(where.by) + "='" +
                             text_or_none(where.value) + "' (" + texts.step_name + ")), dosya: '" +
                             (downloaded ? temporary.string() : text_or_none(file_url)) + "'. " +
                             texts.error_message + "\nDetay: " + e.what());
    try {
      report.screenshot = element ? take_screenshot(ctx, *element) : take_screenshot_driver(ctx);
      // This one goes to the CDN whatever the execution type.
      if (report.screenshot)
        report.reference = ctx.services->upload_screenshot(target.company, target.project, *report.screenshot);
    } catch (const std::exception& ss_error) {
      log.error("Hata sırasında ekran görüntüsü alınamadı (Adım " + id + "): " + ss_error.what());
    }
  }
  std::error_code ec;
  if (fs::exists(temporary, ec)) {
    if (fs::remove(temporary, ec) && !ec) {
      log.info("Adım " + id + ": Geçici dosya başarıyla silindi: '" + temporary.string() + "'");
    } else {
      log.error("Adım " + id + ": Geçici dosya silinirken hata oluştu '" + temporary.string() + "': " + ec.message());
    }
  }
  report.epilogue({Part::Status, Part::Detail}, {Part::Detail});
  if (failure) std::rethrow_exception(failure);
}

}  // namespace korvane::browser::file_upload
