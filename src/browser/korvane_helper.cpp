#include "browser/korvane_helper.hpp"

#include "browser/agent_mode.hpp"
#include "browser/browser_plan.hpp"
#include "browser/browser_slots.hpp"
#include "browser/firefox_engine.hpp"
#include "browser/local_drivers.hpp"
#include "browser/macos_browser_helper.hpp"
#include "browser/webkit_engine.hpp"
#include "common/clock.hpp"
#include "common/env.hpp"
#include "common/proxy.hpp"
#include "config/settings.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace korvane::browser {

// A backend-mode session's owner: alive as long as the helper that made it.
struct KorvaneHelper::Claim {};

namespace {

struct SharedSlot {
  std::mutex mutex;  // check-and-replace of the handle
  DriverPtr session;
  std::weak_ptr<void> owner;  // the claim of the attempt that created it

  // The agent lease: one attempt at a time drives the one visible browser.
  std::mutex lease_mutex;
  std::condition_variable lease_cv;
  std::thread::id lease_thread;
  int lease_count = 0;
};

SharedSlot& slot() {
  static SharedSlot s;
  return s;
}

logging::Logger& helper_logger() {
  static logging::Logger& logger = [] () -> logging::Logger& {
    auto& l = logging::get_logger("helpers.korvane_helper");
    l.set_level(logging::Level::INFO);
    return l;
  }();
  return logger;
}

std::string hub_url_setting() { return config::get_settings().SELENIUM_HUB_URL.value_or("None"); }

// safaridriver takes its port as "--port N".
DriverPtr start_safaridriver(const webdriver::BrowserOptions& options) {
  webdriver::ServiceOptions service;
  service.executable = webdriver::locate_driver("safaridriver", "Safari");
  service.port_flag = "--port";
  service.shutdown_path.clear();
  return std::make_shared<webdriver::WebDriver>(std::make_unique<webdriver::DriverService>(service), options);
}

// WebKit through the system's WebKitWebDriver (never fetched): everything
// that could only make the session hang is refused before anything starts.
DriverPtr start_webkit(webdriver::BrowserOptions options, logging::Logger& logger) {
  const auto conditions = WebKitConditions::current();
  webdriver::ServiceOptions service;
  service.environment = webkit_environment(conditions);
  service.executable = webdriver::locate_driver(kWebKitDriverName, "WebKit (Safari platform)");
  service.shutdown_path.clear();  // the driver serves none; it is terminated after the session is deleted
  options.binary = find_webkit_browser().string();
  for (const auto& [name, value] : service.environment)
    if (name == "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS")
      logger.warning("⚠️ WebKit runs without its sandbox (root, KORVANE_WEBKIT_NO_SANDBOX=1)");
  return std::make_shared<webdriver::WebDriver>(std::make_unique<webdriver::DriverService>(service), options);
}

// chromedriver's and msedgedriver's answer when the browser moved on under
// them ("This version of ChromeDriver only supports Chrome version 114").
bool refuses_browser_version(const std::string& message) {
  return message.find("only supports") != std::string::npos && message.find("version") != std::string::npos;
}

// A local session on the driver that fits the installed browser, which is
// also the browser the driver is told to start. When the driver refuses the
// browser's version (the browser updated itself since it was matched), the
// versions are read again and the start is tried once more. A cached driver
// that cannot even run (a damaged file) would fail every start until removed
// by hand: it is removed, and the start tried once more with a fresh fetch.
DriverPtr start_managed(webdriver::DriverKind kind, const webdriver::BrowserOptions& options, bool has_shutdown,
                        const std::optional<std::string>& search_path = {}) {
  for (int attempt = 0;; ++attempt) {
    const auto resolved = resolve_local_driver(kind, search_path);
    webdriver::BrowserOptions o = options;
    if (o.binary.empty() && !resolved.browser.empty()) o.binary = resolved.browser.string();
    webdriver::ServiceOptions service;
    service.executable = resolved.driver;
    service.search_path = search_path;
    if (!has_shutdown) service.shutdown_path.clear();
    const auto retry = [&](const std::exception& e) {
      if (attempt > 0 || resolved.from == webdriver::ResolvedDriver::From::setting) return false;
      if (refuses_browser_version(e.what())) {
        helper_logger().warning(std::string("🔁 ") + resolved.driver.string() +
                                " refused the browser's version; matching the driver again: " + e.what());
        webdriver::DriverManager::forget_versions();
        return true;
      }
      return driver_manager().discard_if_broken(resolved);
    };
    try {
      return std::make_shared<webdriver::WebDriver>(std::make_unique<webdriver::DriverService>(service), o);
    } catch (const webdriver::SessionNotCreatedException& e) {
      if (!retry(e)) throw;
    } catch (const webdriver::DriverNotFoundException& e) {
      if (!retry(e)) throw;
    }
  }
}

}  // namespace

KorvaneHelper::KorvaneHelper() : logger_(helper_logger()) {}

KorvaneHelper::~KorvaneHelper() { release(); }

void KorvaneHelper::release() {
  claim_.reset();
  if (holds_slot_) {
    holds_slot_ = false;
    BrowserSlots::local().release();
  }
  if (!holds_lease_) return;
  holds_lease_ = false;
  auto& s = slot();
  {
    std::lock_guard lock(s.lease_mutex);
    if (--s.lease_count == 0) s.lease_thread = {};
  }
  s.lease_cv.notify_all();
}

void KorvaneHelper::acquire_agent_lease() {
  if (holds_lease_) return;
  auto& s = slot();
  std::unique_lock lock(s.lease_mutex);
  const auto me = std::this_thread::get_id();
  // A thread already driving the browser through another helper shares its lease.
  const auto free = [&] { return s.lease_count == 0 || s.lease_thread == me; };
  if (!deadline_) {
    s.lease_cv.wait(lock, free);
  } else if (!s.lease_cv.wait_until(lock, *deadline_, free)) {
    throw AttemptDeadlineError(
        "Agent mode: the browser stayed busy with another run past this attempt's deadline (KORVANE_ATTEMPT_TIMEOUT)");
  }
  s.lease_thread = me;
  ++s.lease_count;
  holds_lease_ = true;
}

DriverPtr KorvaneHelper::driver() const {
  if (driver_) return driver_;
  return shared_driver();
}

DriverPtr KorvaneHelper::shared_driver() {
  auto& s = slot();
  std::lock_guard lock(s.mutex);
  return s.session;
}

void KorvaneHelper::reset_shared_driver() {
  auto& s = slot();
  DriverPtr old;
  {
    std::lock_guard lock(s.mutex);
    old = std::move(s.session);
    s.owner.reset();
  }
  if (old) {
    try {
      old->quit();
    } catch (...) {
    }
  }
}

bool KorvaneHelper::is_agent_mode() const {
  const bool agent = detect_agent_mode();
  logger_.info(std::string("Agent mode detected: ") + (agent ? "True" : "False"));
  return agent;
}

bool KorvaneHelper::is_driver_alive() const {
  const DriverPtr session = shared_driver();
  if (!session) return false;
  try {
    (void)session->window_handle();
    logger_.info("✅ Driver session is alive");
    return true;
  } catch (const std::exception& e) {
    logger_.info(std::string("❌ Driver session check failed: ") + e.what());
    return false;
  }
}

void KorvaneHelper::dismiss_leftover_dialog() const {
  const DriverPtr session = shared_driver();
  if (!session) return;
  try {
    const auto alert = session->switch_to_alert();
    std::string text;
    try {
      text = alert.text();
    } catch (const std::exception&) {
    }
    alert.dismiss();
    logger_.warning("🔄 Agent mode: dismissed a dialog an earlier run left open: " + text);
  } catch (const webdriver::NoAlertPresentException&) {
    // the usual case: nothing left open
  } catch (const std::exception& e) {
    logger_.warning(std::string("🔄 Agent mode: could not answer a dialog an earlier run left open: ") + e.what());
  }
}

void KorvaneHelper::adopt(DriverPtr session) {
  session->use_devtools_screenshots(fast_path_enabled());
  session->use_fast_route(fast_path_enabled());
  auto& s = slot();
  if (!claim_) claim_ = std::make_shared<Claim>();
  std::lock_guard lock(s.mutex);
  s.session = session;
  s.owner = claim_;
  driver_ = std::move(session);
}

void KorvaneHelper::prepare_web_driver(const std::string& platform, const std::string& /*hub_url*/) {
  std::string lower = platform;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  logger_.info("Preparing web driver for platform: " + platform);

  const bool agent = is_agent_mode();
  auto& s = slot();
  if (!agent) {
    logger_.info("🤖 Backend mode: Creating fresh driver for each test");
    DriverPtr previous;
    bool orphaned = false;
    {
      std::lock_guard lock(s.mutex);
      previous = std::move(s.session);
      orphaned = s.owner.expired();
      s.owner.reset();
    }
    if (previous && (orphaned || previous == driver_)) {
      try {
        previous->quit();
        logger_.info("Previous backend driver closed");
      } catch (const std::exception& e) {
        logger_.warning(std::string("Error closing previous backend driver: ") + e.what());
      }
    } else if (previous) {
      // Another attempt is still driving it; that attempt quits it when it ends.
      logger_.info("Previous backend driver still in use by another run; left to that run");
    }
    driver_.reset();
  } else {
    acquire_agent_lease();
    // The lease makes this attempt the only one looking at the handle now.
    if (shared_driver()) {
      if (is_driver_alive()) {
        dismiss_leftover_dialog();
        logger_.info("🔄 Agent mode: Using existing driver session");
        return;
      }
      logger_.info("🔄 Agent mode: Driver session dead, creating new driver");
      std::lock_guard lock(s.mutex);
      s.session.reset();  // a dead session is dropped, not quit
      s.owner.reset();
      driver_.reset();
    }
  }

  const auto choice = choose_session(platform, agent, hub_url_setting());
  if (choice.log_line) {
    if (choice.log_as_warning)
      logger_.warning(*choice.log_line);
    else
      logger_.info(*choice.log_line);
  }
  bool took_slot = false;
  if (!agent && choice.kind != SessionKind::RemoteChrome && !holds_slot_) {
    auto& slots = BrowserSlots::local();
    if (slots.in_use() >= slots.capacity()) {
      logger_.info("Waiting for a free browser slot (" + std::to_string(slots.capacity()) + " in use)");
    }
    slots.acquire();
    holds_slot_ = took_slot = true;
  }
  try {
    switch (choice.kind) {
      case SessionKind::LocalChrome: prepare_chrome_driver(); break;
      case SessionKind::LocalEdge: prepare_edge_driver(); break;
      case SessionKind::LocalSafari: prepare_safari_driver(); break;
      case SessionKind::LocalFirefox: prepare_firefox_driver(); break;
      case SessionKind::RemoteChrome: prepare_remote_driver(hub_url_setting()); break;
    }
  } catch (...) {
    // No session started: the slot goes back now, not when the attempt ends.
    if (took_slot) {
      holds_slot_ = false;
      BrowserSlots::local().release();
    }
    throw;
  }
}

void KorvaneHelper::prepare_chrome_driver() {
  const bool macos = MacOSBrowserHelper::is_macos();
  const auto plan = plan_session(SessionKind::LocalChrome, is_agent_mode(), macos);
  logger_.info(plan.mode_line);
  if (macos) {
    MacOSBrowserHelper::setup_macos_environment();
    MacOSBrowserHelper::check_permissions();
  }
  try {
    adopt(start_managed(webdriver::DriverKind::chromedriver, plan.options, true, MacOSBrowserHelper::driver_search_path()));
  } catch (const webdriver::DriverNotFoundException& e) {
    std::printf("Error occurred while starting Chrome driver: %s\n", e.what());
    if (macos) {
      std::puts("🍎 This might be a macOS permission issue.");
      MacOSBrowserHelper::grant_accessibility_permission();
    }
    std::fflush(stdout);
    throw;
  }
}

void KorvaneHelper::prepare_edge_driver() {
  const auto plan = plan_session(SessionKind::LocalEdge, is_agent_mode(), false);
  logger_.info(plan.mode_line);
  adopt(start_managed(webdriver::DriverKind::msedgedriver, plan.options, true));
}

void KorvaneHelper::prepare_firefox_driver() {
  const auto plan = plan_session(SessionKind::LocalFirefox, is_agent_mode(), false);
  logger_.info(plan.mode_line);
  // Firefox speaks WebDriver BiDi itself: no driver program is looked for
  // or fetched unless one is asked for or the Firefox is too old for it.
  const auto choice = choose_firefox_route();
  if (choice.route == FirefoxRoute::geckodriver) {
    logger_.info("🦊 Firefox through geckodriver: " + choice.reason);
    adopt(start_managed(webdriver::DriverKind::geckodriver, plan.options, false));
    return;
  }
  adopt(start_firefox_bidi(plan.options, choice.browser));
}

void KorvaneHelper::prepare_safari_driver() {
  const bool macos = MacOSBrowserHelper::is_macos();
  auto plan = plan_session(SessionKind::LocalSafari, is_agent_mode(), macos);
  logger_.info(plan.mode_line);
  if (macos) {
    adopt(start_safaridriver(plan.options));
    return;
  }
  adopt(start_webkit(plan.options, logger_));
}

void KorvaneHelper::prepare_remote_driver(const std::string& hub_url) {
  const auto plan = plan_session(SessionKind::RemoteChrome, is_agent_mode(), false);
  logger_.info(plan.mode_line);
  try {
    logger_.info("🌐 Connecting to Selenium Hub: " + hub_url);
    // A busy Grid keeps the new-session request in its queue (300 s by
    // default): the agent waits longer than that, so the Grid's own answer
    // (a session, or its time-out message) is what the attempt gets.
    webdriver::TransportOptions transport;
    // A Grid takes seconds to start a browser even when its queue is empty,
    // so a small sleep scale leaves the request a minute at least.
    constexpr double kHubSessionFloorSeconds = 60;
    transport.request_timeout =
        clock::scaled_limit(env::number_or("KORVANE_HUB_SESSION_TIMEOUT", 330), kHubSessionFloorSeconds);
    if (const auto via = proxy::process_policy().for_url(hub_url)) {
      transport.proxy = via->url();
      transport.proxy_username = via->username;
      transport.proxy_password = via->password;
    }
    adopt(webdriver::WebDriver::remote(hub_url, plan.options, transport));
    logger_.info("✅ Remote driver created successfully");
  } catch (const std::exception& e) {
    logger_.error(std::string("❌ Failed to create remote driver: ") + e.what());
    auto& s = slot();
    {
      std::lock_guard lock(s.mutex);
      if (s.session == driver_) s.session.reset();
    }
    driver_.reset();
    throw;
  }
}

}  // namespace korvane::browser
