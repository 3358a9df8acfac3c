#include "webdriver/bidi/firefox_program.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/executable_lookup.hpp"
#include "webdriver/errors.hpp"

#ifndef _WIN32
#include <stdlib.h>
#endif

namespace korvane::webdriver::bidi {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// name, value (a JSON literal, which Firefox's preference files read as written).
struct Pref {
  const char* name;
  Json value;
};

// Each line keeps Firefox from reaching a host of its own accord, or from
// showing something no test asked for. Remote settings cannot be switched
// off in a release build; its server is pointed at an address that answers
// locally (honoured with MOZ_REMOTE_SETTINGS_DEVTOOLS=1 in the environment).
const std::vector<Pref>& quiet_prefs() {
  static const std::vector<Pref> prefs = {
      // updates: the application, add-ons, system add-ons, media plug-ins, search engines
      {"app.update.disabledForTesting", true},
      {"app.update.auto", false},
      {"app.update.checkInstallTime", false},
      {"extensions.update.enabled", false},
      {"extensions.getAddons.cache.enabled", false},
      {"extensions.blocklist.enabled", false},
      {"extensions.systemAddon.update.enabled", false},
      {"extensions.systemAddon.update.url", ""},
      {"extensions.webservice.discoverURL", ""},
      {"media.gmp-manager.url", ""},
      {"media.gmp-manager.updateEnabled", false},
      {"media.gmp-provider.enabled", false},
      {"media.gmp-gmpopenh264.enabled", false},
      {"media.gmp-widevinecdm.enabled", false},
      {"browser.search.update", false},
      // telemetry, studies, experiments
      {"toolkit.telemetry.enabled", false},
      {"toolkit.telemetry.unified", false},
      {"toolkit.telemetry.archive.enabled", false},
      {"toolkit.telemetry.server", ""},
      {"toolkit.telemetry.reportingpolicy.firstRun", false},
      {"datareporting.policy.dataSubmissionEnabled", false},
      {"datareporting.healthreport.uploadEnabled", false},
      {"app.normandy.enabled", false},
      {"app.normandy.api_url", ""},
      {"app.shield.optoutstudies.enabled", false},
      {"nimbus.rollouts.enabled", false},
      {"messaging-system.rsexperimentloader.enabled", false},
      {"browser.crashReports.unsubmittedCheck.enabled", false},
      // remote settings
      {"services.settings.server", "data:,#remote-settings-off/v1"},
      {"security.remote_settings.crlite_filters.enabled", false},
      {"security.remote_settings.intermediates.enabled", false},
      // safe browsing and tracking-protection lists
      {"browser.safebrowsing.malware.enabled", false},
      {"browser.safebrowsing.phishing.enabled", false},
      {"browser.safebrowsing.downloads.enabled", false},
      {"browser.safebrowsing.downloads.remote.enabled", false},
      {"browser.safebrowsing.blockedURIs.enabled", false},
      {"browser.safebrowsing.update.enabled", false},
      {"privacy.trackingprotection.enabled", false},
      // first-run, welcome and new-tab pages, and what they fetch
      {"browser.shell.checkDefaultBrowser", false},
      {"browser.startup.homepage_override.mstone", "ignore"},
      {"browser.startup.page", 0},
      {"browser.startup.homepage", "about:blank"},
      {"startup.homepage_welcome_url", "about:blank"},
      {"startup.homepage_welcome_url.additional", ""},
      {"browser.aboutwelcome.enabled", false},
      {"browser.newtabpage.enabled", false},
      {"browser.newtab.preload", false},
      {"browser.newtabpage.activity-stream.feeds.system.topstories", false},
      {"browser.newtabpage.activity-stream.feeds.section.topstories", false},
      {"browser.newtabpage.activity-stream.feeds.topsites", false},
      {"browser.newtabpage.activity-stream.showSponsored", false},
      {"browser.newtabpage.activity-stream.showSponsoredTopSites", false},
      {"browser.topsites.contile.enabled", false},
      {"browser.uitour.enabled", false},
      {"browser.discovery.enabled", false},
      {"extensions.pocket.enabled", false},
      {"identity.fxaccounts.enabled", false},
      {"browser.translations.enabled", false},
      {"browser.ml.enable", false},
      {"browser.backup.enabled", false},
      {"browser.backup.scheduled.enabled", false},
      // location, region, connectivity probes, push
      {"browser.region.update.enabled", false},
      {"browser.region.network.url", ""},
      {"geo.provider.network.url", ""},
      {"network.captive-portal-service.enabled", false},
      {"network.connectivity-service.enabled", false},
      {"dom.push.connection.enabled", false},
      {"dom.push.serverURL", ""},
      {"security.OCSP.enabled", 0},
      // guesses ahead of the page: prefetches, speculative connections, DNS over HTTPS
      {"network.prefetch-next", false},
      {"network.dns.disablePrefetch", true},
      {"network.http.speculative-parallel-limit", 0},
      {"browser.urlbar.speculativeConnect.enabled", false},
      {"browser.places.speculativeConnect.enabled", false},
      {"network.trr.mode", 5},
      // a session that ends is not a crash to recover from; nothing asks before closing
      {"browser.sessionstore.resume_from_crash", false},
      {"browser.tabs.warnOnClose", false},
      {"browser.warnOnQuit", false},
      {"browser.pagethumbnails.capturing_disabled", true},
      // pages under test may open windows as they do for a user who clicked
      {"dom.disable_open_during_load", false},
  };
  return prefs;
}

void append_pref(std::string& out, const std::string& name, const Json& value) {
  out += "user_pref(" + Json(name).dump() + ", " + value.dump() + ");\n";
}

// The private folder: only the user may enter it.
fs::path make_private_folder(const fs::path& under) {
  const fs::path base = under.empty() ? fs::temp_directory_path() : under;
#ifndef _WIN32
  std::string templ = (base / "korvane-firefox-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr)
    throw SessionNotCreatedException("cannot make a private folder for Firefox in " + base.string() + ": " +
                                     std::strerror(errno));
  return templ;
#else
  std::random_device rd;
  for (int i = 0; i < 16; ++i) {
    fs::path candidate = base / ("korvane-firefox-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
  }
  throw SessionNotCreatedException("cannot make a private folder for Firefox in " + base.string());
#endif
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw SessionNotCreatedException("cannot write " + file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The address Firefox wrote into the profile once its server listens; empty
// until then (or while the file is still being written).
std::string announced_address(const fs::path& profile) {
  std::error_code ec;
  const fs::path file = profile / "WebDriverBiDiServer.json";
  if (!fs::exists(file, ec)) return {};
  const Json v = Json::parse(read_file(file), nullptr, /*allow_exceptions=*/false);
  if (!v.is_object() || !v.contains("ws_host") || !v.contains("ws_port")) return {};
  if (!v["ws_host"].is_string() || !v["ws_port"].is_number_integer() || v["ws_port"].get<int>() <= 0) return {};
  std::string host = v["ws_host"].get<std::string>();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "ws://" + host + ":" + std::to_string(v["ws_port"].get<int>());
}

// The last lines of Firefox's output, for a failure message.
std::string output_tail(std::istream& log, std::size_t lines = 8) {
  log.clear();
  log.seekg(0);
  std::ostringstream all;
  all << log.rdbuf();
  std::string text = all.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::size_t pos = text.size();
  for (std::size_t n = 0; n < lines && pos != std::string::npos && pos > 0; ++n) pos = text.rfind('\n', pos - 1);
  const std::string tail = pos == std::string::npos ? text : text.substr(pos + 1);
  return tail.empty() ? std::string("(no output)") : tail;
}

#ifndef _WIN32
// Leads Firefox's process tree and outlives Firefox by the moment it takes
// to remove the private folder. A signal to the tree (the owner's stop, the
// agent's stop, the watcher of a killed agent) ends Firefox at once: its
// profile is thrown away anyway, and the watcher kills what is left a
// second later.
constexpr const char* kLeaderScript =
    "dir=$1; shift\n"
    "trap 'stop=1' HUP INT TERM\n"
    "\"$@\" & ff=$!\n"
    "trap 'kill -KILL $ff 2>/dev/null' HUP INT TERM\n"
    "[ -z \"$stop\" ] || kill -KILL $ff 2>/dev/null\n"
    "wait $ff; rc=$?\n"
    "while kill -0 $ff 2>/dev/null; do wait $ff; rc=$?; done\n"
    "rm -rf -- \"$dir\"\n"
    "exit $rc\n";
#endif

}  // namespace

std::string quiet_profile_preferences() {
  std::string out;
  for (const auto& p : quiet_prefs()) append_pref(out, p.name, p.value);
  return out;
}

FirefoxProgram::FirefoxProgram(FirefoxOptions options) : options_(std::move(options)) {}

FirefoxProgram::~FirefoxProgram() { stop(); }

std::unique_ptr<FirefoxProgram> FirefoxProgram::start(FirefoxOptions options) {
  if (!platform::is_executable_file(options.binary))
    throw DriverNotFoundException("Firefox not found or not executable: " + options.binary.string());
  std::unique_ptr<FirefoxProgram> program(new FirefoxProgram(std::move(options)));
  try {
    program->launch();
  } catch (...) {
    program->stop();
    throw;
  }
  return program;
}

void FirefoxProgram::launch() {
  folder_ = make_private_folder(options_.temp_dir);
  profile_ = folder_ / "profile";
  downloads_ = options_.downloads.empty() ? folder_ / "downloads" : options_.downloads;
  std::error_code ec;
  fs::create_directory(profile_, ec);
  if (ec) throw SessionNotCreatedException("cannot make " + profile_.string() + ": " + ec.message());
  fs::create_directories(downloads_, ec);
  if (ec) throw SessionNotCreatedException("cannot make " + downloads_.string() + ": " + ec.message());

  std::string prefs = quiet_profile_preferences();
  append_pref(prefs, "browser.download.dir", downloads_.string());
  append_pref(prefs, "browser.download.folderList", 2);
  append_pref(prefs, "browser.download.useDownloadDir", true);
  append_pref(prefs, "browser.download.always_ask_before_handling_new_types", false);
  append_pref(prefs, "browser.download.manager.showWhenStarting", false);
  if (!options_.preferences.is_object())
    throw InvalidArgumentException("Firefox preferences must be an object of names and values");
  for (const auto& [name, value] : options_.preferences.items()) {
    if (!value.is_string() && !value.is_number() && !value.is_boolean())
      throw InvalidArgumentException("Firefox preference " + name + " must be a string, number or boolean");
    append_pref(prefs, name, value);
  }
  write_file(profile_ / "user.js", prefs);

  std::vector<std::string> firefox_args = {options_.binary.string()};
  if (options_.headless) firefox_args.push_back("--headless");
  firefox_args.insert(firefox_args.end(), {"--no-remote", "--profile", profile_.string(), "--remote-debugging-port", "0"});
  // Headless Firefox takes its window's size from these (it passes over --window-size).
  if (options_.window_width > 0 && options_.window_height > 0)
    firefox_args.insert(firefox_args.end(), {"--width", std::to_string(options_.window_width), "--height",
                                             std::to_string(options_.window_height)});
  firefox_args.insert(firefox_args.end(), options_.arguments.begin(), options_.arguments.end());

  platform::TreeOptions tree;
#ifndef _WIN32
  tree.program = "/bin/sh";
  tree.arguments = {"-c", kLeaderScript, "korvane-firefox", folder_.string()};
  tree.arguments.insert(tree.arguments.end(), firefox_args.begin(), firefox_args.end());
#else
  tree.program = options_.binary;
  tree.arguments.assign(firefox_args.begin() + 1, firefox_args.end());
#endif
  tree.output_file = log_file();
  // Read through a stream opened now: on POSIX the leader removes the folder,
  // log and all, as soon as Firefox has ended.
  write_file(log_file(), "");
  std::ifstream log(log_file(), std::ios::binary);
  tree.search_path = options_.search_path;
  tree.environment = {{"MOZ_REMOTE_SETTINGS_DEVTOOLS", "1"}, {"MOZ_CRASHREPORTER_DISABLE", "1"}};
  tree.environment.insert(tree.environment.end(), options_.environment.begin(), options_.environment.end());
  try {
    std::lock_guard lock(mutex_);
    leader_ = platform::start_tree(tree);
  } catch (const std::system_error& e) {
    throw DriverNotFoundException("cannot run " + options_.binary.string() + ": " + e.what());
  }

  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  for (;;) {
    ws_url_ = announced_address(profile_);
    if (!ws_url_.empty()) return;
    if (!running()) {
      throw SessionNotCreatedException("Firefox (" + options_.binary.string() +
                                       ") ended before it offered WebDriver BiDi (exit code " +
                                       std::to_string(exit_code_.value_or(-1)) + "): " + output_tail(log));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw SessionNotCreatedException("Firefox (" + options_.binary.string() + ") offered no WebDriver BiDi address within " +
                                       std::to_string(options_.start_timeout.count()) + " ms: " + output_tail(log));
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool FirefoxProgram::running() const {
  std::lock_guard lock(mutex_);
  if (leader_ <= 0) return false;
  if (const auto code = platform::try_reap(leader_)) {
    exit_code_ = code;
    // Firefox's helpers (content processes) may outlive its main process by a moment.
    platform::signal_tree(leader_, platform::StopSignal::kill);
    leader_ = -1;
    return false;
  }
  return true;
}

platform::ProcessId FirefoxProgram::pid() const {
  std::lock_guard lock(mutex_);
  return leader_;
}

bool FirefoxProgram::wait_exit(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void FirefoxProgram::stop() noexcept {
  try {
    platform::ProcessId group = -1;
    {
      std::lock_guard lock(mutex_);
      group = leader_;
    }
    if (group > 0) {
      platform::signal_tree(group, platform::StopSignal::terminate);
      if (!wait_exit(options_.stop_timeout)) {
        platform::signal_tree(group, platform::StopSignal::kill);
        wait_exit(std::chrono::hours(1));
      }
    }
  } catch (...) {
  }
  // The leader removes the folder itself; this covers a leader that was
  // killed first, and a start that failed before Firefox ran.
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

}  // namespace korvane::webdriver::bidi
