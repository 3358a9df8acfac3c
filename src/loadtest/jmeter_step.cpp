/*
 * Carries one JMeter step from its settings to its closing. run_jmeter_test prepares a run
 * directory, checks and downloads the plan, runs JMeter through run_child, then looks for the HTML
 * report. Failures inside that sequence travel as exceptions, and the handlers at its end turn
 * each kind into a status and a log message. Whichever way it went, the outcome is then handed to
 * the closing callback. The small helpers above it decide names, limits and which addresses are
 * accepted.
 */
#include "loadtest/jmeter_step.hpp"

#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/http_client.hpp"
#include "common/python_json.hpp"
#include "common/uuid.hpp"
#include "loadtest/child_run.hpp"
#include "platform/local_time.hpp"
#include "reporting/step_log_context.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

namespace korvane::loadtest {
namespace {

namespace fs = std::filesystem;

// Safety limits, scaled by KORVANE_SLEEP_SCALE but never below their floor:
// a small scale must not stop a plan download or a load test at once.
constexpr double kDownloadLimitSeconds = 60;
constexpr double kDownloadFloorSeconds = 5;
constexpr double kRunLimitSeconds = 600;  // KORVANE_JMETER_TIMEOUT; 0: no limit
constexpr double kRunFloorSeconds = 60;

std::chrono::milliseconds run_limit() {
  const double seconds = env::number_or("KORVANE_JMETER_TIMEOUT", kRunLimitSeconds);
  // run_child always takes a limit, so 365 days stand in for "no limit" when the setting is zero
  // or negative.
  if (seconds <= 0) return std::chrono::hours(24 * 365);
  return clock::scaled_limit(seconds, kRunFloorSeconds);
}
constexpr std::size_t kStderrShown = 500;  // characters of JMeter's error output in the failure message

// The kinds of failure the step tells apart; anything else is unexpected.
struct ConfigurationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct DownloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Local time to the second. Two runs within one second get the same stamp, so the caller adds a
// random short id to keep their directories apart.
std::string run_stamp() {
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return buf;
}

// A text id is used as it is, without the quotes its JSON form would have.
std::string id_text(const nlohmann::ordered_json& id) {
  if (id.is_string()) return id.get<std::string>();
  return python_json::str(id);
}

bool holds_separator(std::string_view name) {
  // The length 3 is given explicitly because the set contains a NUL, at which a view built from
  // the bare literal would end.
  return name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

/// The plan's address as an http(s) URL; anything else is a configuration error.
boost::urls::url_view checked_url(const std::string& jmx_url) {
  // The returned view points into jmx_url and is valid only as long as that string. The step calls
  // this just for its exceptions.
  const auto parsed = boost::urls::parse_uri(jmx_url);
  if (!parsed) throw ConfigurationError("Geçersiz JMX adresi: " + jmx_url + " (" + parsed.error().message() + ")");
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    throw ConfigurationError("Geçersiz JMX adresi (yalnızca http ve https): " + jmx_url);
  // An address can parse with an http scheme and still name no host, for example when nothing
  // stands between the second and third slash.
  if (parsed->encoded_host().empty()) throw ConfigurationError("Geçersiz JMX adresi (sunucu yok): " + jmx_url);
  return *parsed;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A plan over plain http from a host other than the backend's.
bool plain_http_from_elsewhere(const std::string& jmx_url) {
  const auto plan = boost::urls::parse_uri(jmx_url);
  if (!plan || plan->scheme_id() != boost::urls::scheme::http) return false;
  const auto backend_url = env::get("API_BASE_URL");
  // With no backend address to compare with, or one that does not parse, a plain http plan counts
  // as coming from elsewhere.
  if (!backend_url) return true;
  const auto backend = boost::urls::parse_uri(*backend_url);
  // Only the hosts are compared, ignoring ASCII case; a different port on the same host still
  // counts as the backend.
  return !backend || lower(backend->encoded_host()) != lower(plan->encoded_host());
}

bool unsafe_name(std::string_view name) { return name == "." || name == ".." || holds_separator(name); }

}  // namespace

std::string plan_file_name(std::string_view jmx_url, const std::string& short_id) {
  // The name as the address writes it (logs and the summary show it so);
  // its decoded form only decides whether it is safe, since whatever serves
  // the reports decodes it.
  const std::string_view address = jmx_url.substr(0, jmx_url.find('?'));
  // Without any slash rfind returns npos, and npos + 1 wraps to 0, so the whole address is taken
  // as the name.
  const std::string_view last = address.substr(address.rfind('/') + 1);
  bool safe = !unsafe_name(last);
  if (safe) {
    if (const auto encoded = boost::urls::make_pct_string_view(last)) {
      // "a%2Fb.jmx" has no separator as written but decodes to "a/b.jmx", so it gets the
      // substitute name.
      safe = !unsafe_name(encoded->decode());
    }
  }
  if (safe && last.ends_with(".jmx")) return std::string(last);
  return "testplan_" + short_id + ".jmx";
}

namespace {

/// The first `n` characters (code points) of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The counter moves on lead bytes only, and the cut falls just before character n + 1. With n
    // = 2, "aéb" stops at "b" (index 3) and returns "aé", both bytes of the é included.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) return text.substr(0, i);
  }
  return text;
}

// For the log line only. The child receives the separate arguments, so spaces in a path need no
// quoting here.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

std::string default_report_base_url() { return std::string("https://") + KORVANE_JMETER_REPORT_HOST + "/jmeter_reports"; }

void run_jmeter_test(const reporting::ContextualLoggerAdapter& logger, const JmeterStep& step, const Closing& close) {
  JmeterOutcome outcome;
  outcome.start = reporting::epoch_seconds_now();
  const std::string& name = step.step_name;
  const std::string& error_message = step.errorMessage;
  const std::string step_id = id_text(step.stepId);
  outcome.status = "ERROR";
  std::string message = "Adım " + step_id + " (" + name + "): JMeter testi başlatılıyor.";
  // Stays in the record when the step ends before the report has been looked for.
  std::string summary = "<h3>JMeter Raporlama Bilgisi Bulunamadı</h3>";

  const fs::path executable = fs::path(env::get_or("JMETER_HOME", kDefaultJmeterHome)) / "bin" / "jmeter";
  const fs::path reports_dir = env::get_or("JMETER_REPORTS_DIR", kDefaultReportsDir);
  std::string base_url = env::get_or("JMETER_REPORT_BASE_URL", default_report_base_url());
  while (base_url.ends_with('/')) base_url.pop_back();
  const std::string short_id = uuid::uuid4().substr(0, 8);
  // Names both the directory on disk and the path segment in the report URL, so the two must stay
  // the same string.
  const std::string run_name = "step_" + step_id + "_" + run_stamp() + "_" + short_id;
  const fs::path run_dir = reports_dir / run_name;

  try {
    logger.info(message);

    // The step id becomes part of a directory name: one that would reach
    // outside the reports directory is refused before anything is created.
    if (holds_separator(step_id)) throw ConfigurationError("Adım kimliği dizin adında kullanılamaz: " + step_id);
    try {
      fs::create_directories(run_dir);
    } catch (const std::exception& e) {
      logger.exception("JMeter rapor dizini (" + run_dir.string() + ") oluşturulamadı: " + e.what() + ". " +
                       error_message);
      // Rethrown after the specific log line, so the general handler at the end still sets the
      // status and message.
      throw;
    }
    logger.info("JMeter rapor dizini (sunucu): " + run_dir.string());

    // The run directory already exists at this point, so a step refused for its address leaves an
    // empty one behind.
    if (step.jmx_url.empty()) throw ConfigurationError("JMX dosyası için URL sağlanmadı.");
    logger.info("JMX dosyası indiriliyor: " + step.jmx_url);
    checked_url(step.jmx_url);
    if (plain_http_from_elsewhere(step.jmx_url)) {
      // A plan can run code on this machine; over plain http anyone on the
      // way can change it.
      logger.warning("JMX dosyası düz http ile backend dışındaki bir sunucudan indiriliyor: " + step.jmx_url +
                     " (bir test planı bu makinede kod çalıştırabilir)");
    }
    http::Response plan;
    try {
      const auto limit = clock::scaled_limit(kDownloadLimitSeconds, kDownloadFloorSeconds);
      plan = http::get(step.jmx_url, {.connect_timeout = limit, .total_timeout = limit, .headers = {}});
      // Kept inside the try so that an HttpError raised for the response's status is reported as a
      // download failure as well.
      http::raise_for_status(plan, step.jmx_url);
    } catch (const http::HttpError& e) {
      throw DownloadError(e.what());
    }

    const fs::path plan_file = run_dir / plan_file_name(step.jmx_url, short_id);
    {
      std::ofstream f(plan_file, std::ios::binary | std::ios::trunc);
      f << plan.body;
      // Closing flushes the buffer, so a full disk may show up only now; testing the stream before
      // the close could miss it.
      f.close();
      if (!f) throw std::runtime_error("cannot write " + plan_file.string());
    }
    logger.info("JMX dosyası kaydedildi: " + plan_file.string());

    // With the short id 1a2b3c4d, "load.jmx" gives "load_1a2b3c4d.jtl".
    const fs::path results_file = run_dir / (plan_file.stem().string() + "_" + short_id + ".jtl");
    // The report URL below repeats this directory name. JMeter wants its report directory absent
    // or empty, which the fresh run directory provides.
    const fs::path report_dir = run_dir / "html_report";
    // -n runs without the user interface, -t names the plan, -l the results file, -e asks for the
    // HTML report after the run and -o says where it goes.
    const std::vector<std::string> command{executable.string(), "-n", "-t", plan_file.string(), "-l",
                                           results_file.string(), "-e", "-o", report_dir.string()};
    logger.info("JMeter komutu çalıştırılacak: " + joined(command));

    const ChildOutput run = run_child(command, run_limit());
    // Decoding drops invalid bytes; first_characters relies on valid UTF-8 when it shortens the
    // error output later.
    const std::string out = python_json::decode_utf8_ignore(run.out);
    const std::string err = python_json::decode_utf8_ignore(run.err);
    if (!out.empty()) logger.info("JMeter STDOUT:\n" + out);
    if (!err.empty()) logger.warning("JMeter STDERR:\n" + err);

    const fs::path index_file = report_dir / "index.html";
    // The index file decides only the link and the summary, not the status: a failed run may carry
    // a report URL and a successful one may lack it.
    if (fs::exists(index_file)) {
      outcome.report_url = base_url + "/" + run_name + "/html_report/";
      logger.info("JMeter HTML Raporu Erişilebilir URL: " + *outcome.report_url);
      summary = "JMeter Raporu Başarıyla OluşturulduHTML Rapor Linki: " + *outcome.report_url + " ";
    } else {
      summary = "<h3>JMeter HTML Raporu Oluşturulamadı (index.html bulunamadı)</h3><p><b>JMX Dosyası:</b> " +
                plan_file.string() + "</p><p><b>JTL Sonuçları:</b> " + results_file.string() +
                "</p><p><b>Hedef HTML Rapor Dizini (Sunucu):</b> " + report_dir.string() + "</p>";
      logger.warning("JMeter HTML raporu (" + index_file.string() + ") bulunamadı.");
    }

    // A run ended by a signal has a negative code and so counts as failed too.
    if (run.exit_code != 0) {
      outcome.status = "FAILED";
      message = "JMeter testi başarısız oldu (return code: " + std::to_string(run.exit_code) + "). " + error_message +
                "\nSTDERR: " + first_characters(err, kStderrShown) + "...";
      logger.error(message);
    } else {
      outcome.status = "SUCCESS";
      message = "JMeter testi '" + name + "' başarıyla çalıştırıldı. Rapor dosyaları '" + run_dir.string() +
                "' dizininde.\n" + step.successMessage;
      logger.info("JMeter testi başarıyla tamamlandı.");
    }
  } catch (const ConfigurationError& e) {
    // The specific handlers must stay ahead of the std::exception one, since all these types
    // derive from it and the first match wins.
    outcome.status = "ERROR";
    message = "JMeter testi yapılandırma hatası (" + name + "): " + e.what() + ". " + error_message;
    logger.error(message);
  } catch (const DownloadError& e) {
    outcome.status = "ERROR";
    message = "JMX dosyası indirilirken hata (" + step.jmx_url + "): " + e.what() + ". " + error_message;
    logger.exception(message);
  } catch (const ProgramNotFound&) {
    outcome.status = "ERROR";
    message = "JMeter çalıştırılabilir dosyası bulunamadı: " + executable.string() + ". " + error_message;
    logger.error(message);
  } catch (const ChildTimeout&) {
    outcome.status = "TIMEOUT";
    message = "JMeter testi zaman aşımına uğradı (" + name + "). " + error_message;
    logger.error(message);
  } catch (const std::exception& e) {
    // FAILED is kept if something after the exit code check throws; a SUCCESS already set turns
    // into ERROR.
    if (outcome.status != "FAILED" && outcome.status != "TIMEOUT") outcome.status = "ERROR";
    message = "JMeter testi sırasında beklenmedik hata (" + name + "). " + error_message + "\nDetay: " + e.what();
    logger.exception(message);
  }

  // The outcome message stays in the log; the record carries the report summary.
  outcome.log = "--- JMeter Rapor Dosyaları ---\n" + summary;
  // Stands outside the try, so an error from the callback is not mistaken for a test failure.
  close(outcome);
}

}  // namespace korvane::loadtest
