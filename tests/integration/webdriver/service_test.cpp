// Driver programs: start and stop chromedriver, a hub-style remote session,
// and a driver that is not installed.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "support/chromium_support.hpp"
#include "webdriver/errors.hpp"
#include "webdriver/drivers/service.hpp"
#include "webdriver/web_driver.hpp"

using namespace korvane::webdriver;
namespace kt = korvane::testing;
namespace fs = std::filesystem;

namespace {

// Signal 0 delivers nothing and only asks whether the pid can be signalled. An exited child that
// nobody has waited for still counts as present, so a false result after a stop means the process
// was also reaped.
bool pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// find_chromedriver() returns an empty path when it finds nothing. That becomes an exception here,
// so the calling test fails with the reason instead of trying to start an empty program name.
ServiceOptions chromedriver_options() {
  ServiceOptions so;
  so.executable = kt::find_chromedriver();
  if (so.executable.empty()) throw std::runtime_error("chromedriver is not installed");
  return so;
}

// The profile path ends up in the browser's --user-data-dir argument, which is how the tests later
// find that browser among the running processes. Declare the TempDir before the driver, so the
// directory is removed only after the browser has been told to quit.
BrowserOptions test_browser(const kt::TempDir& profile) {
  BrowserOptions o;
  o.arguments = kt::chromium_test_arguments(profile.path());
  return o;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers pass string
  // literals.
  const char* name_;
  // Empty optional means the variable was not set before, which the destructor restores with
  // unsetenv. A variable that was set to an empty string is put back as such.
  std::optional<std::string> old_;
};

}  // namespace

TEST(DriverService, StartsOnAFreePortAndLeavesNoProcess) {
  kt::TempDir profile("korvane-wd-svc");
  // Declared outside the block so the pid can still be checked after the driver and its service
  // are destroyed.
  pid_t driver_pid = -1;
  {
    auto service = std::make_unique<DriverService>(chromedriver_options());
    // Moving the unique_ptr hands over ownership without relocating the service, so this pointer
    // stays usable while the new owner keeps it. It must not be used after the block.
    DriverService* raw = service.get();
    WebDriver driver(std::move(service), test_browser(profile));
    driver_pid = raw->pid();
    EXPECT_GT(raw->port(), 0);
    EXPECT_TRUE(pid_alive(driver_pid));
    EXPECT_TRUE(kt::process_with_argument_alive(profile.path().string()));
    driver.get(kt::data_url("<title>up</title>"));
    EXPECT_EQ(driver.title(), "up");
  }                                     // destruction quits the session and stops the driver
  EXPECT_FALSE(pid_alive(driver_pid));  // reaped, not a zombie
  // The driver's pid is checked once, but the browser's processes may take a moment to exit, so
  // they are polled. The mkdtemp suffix in the profile path keeps other browsers from matching.
  EXPECT_TRUE(kt::no_process_with_argument_within(profile.path().string(), std::chrono::seconds(15)))
      << "the browser is still running";
}

TEST(DriverService, StopIsIdempotentAndCommandsFailAsTransportErrors) {
  kt::TempDir profile("korvane-wd-svc");
  auto service = std::make_unique<DriverService>(chromedriver_options());
  DriverService* raw = service.get();
  WebDriver driver(std::move(service), test_browser(profile));
  // Fetched while the driver still runs, so the later body.text() has a valid element and can fail
  // only on the lost connection.
  const WebElement body = driver.find_element(By::tag_name("body"));
  raw->stop();
  raw->stop();
  EXPECT_FALSE(raw->running());
  EXPECT_THROW(driver.title(), DriverUnreachableException);
  EXPECT_THROW(body.text(), DriverUnreachableException);
  // quit() still succeeds in stopping (nothing left) and reports the lost session.
  EXPECT_THROW(driver.quit(), DriverUnreachableException);
  // The session counts as quit although quit() threw, which is why the second call has nothing to
  // report.
  EXPECT_TRUE(driver.has_quit());
  EXPECT_NO_THROW(driver.quit());
}

// A driver program that is killed leaves its browser in its process group;
// once the service notices the driver is gone, the browser goes too, not
// left open with nothing to drive it.
TEST(DriverService, ADriverThatDiedTakesItsBrowserAlongOnceNoticed) {
  kt::TempDir profile("korvane-wd-svc");
  auto service = std::make_unique<DriverService>(chromedriver_options());
  DriverService* raw = service.get();
  WebDriver driver(std::move(service), test_browser(profile));
  // Without this check the final one would pass even if no browser had ever been seen.
  ASSERT_TRUE(kt::process_with_argument_alive(profile.path().string()));
  ::kill(raw->pid(), SIGKILL);
  // SIGKILL takes effect asynchronously, so running() is polled up to 500 times at 10 ms, about 5
  // seconds of sleeping, and the loop ends at the first false.
  for (int i = 0; i < 500 && raw->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(raw->running());
  EXPECT_TRUE(kt::no_process_with_argument_within(profile.path().string(), std::chrono::seconds(15)))
      << "the dead driver's browser is still running";
}

TEST(DriverService, MissingProgramIsAClearError) {
  ServiceOptions so;
  so.executable = "/nonexistent/chromedriver";
  // Constructed outside the try block: a missing program has to surface from start(), not from the
  // constructor.
  DriverService service(so);
  try {
    service.start();
    FAIL();
  } catch (const DriverNotFoundException& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent/chromedriver"), std::string::npos);
  }
}

TEST(DriverService, ProgramThatNeverGetsReadyIsStoppedAndReported) {
  kt::TempDir dir("korvane-wd-fake");
  const fs::path fake = dir.path() / "fakedriver";
  // exec replaces the shell, so the started pid is the sleep itself and stopping it leaves no
  // child behind. The temporary stream closes at the end of the statement; Linux refuses to
  // execute a file still open for writing.
  std::ofstream(fake) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(fake, fs::perms::owner_all);
  ServiceOptions so;
  so.executable = fake;
  // The message check below expects this same number, so change both together.
  so.start_timeout = std::chrono::milliseconds(300);
  so.stop_timeout = std::chrono::milliseconds(300);
  so.shutdown_path.clear();
  DriverService service(so);
  try {
    service.start();
    FAIL();
  } catch (const SessionNotCreatedException& e) {
    EXPECT_NE(std::string(e.what()).find("was not ready within 300 ms"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(service.running());
}

// A stand-in driver that records its arguments, answers /status and leaves
// on /shutdown, for driver programs that are not installed here.
constexpr const char* kFakeDriver = R"(#!/usr/bin/python3
import sys, http.server
args = sys.argv[1:]
open(sys.argv[0] + ".args", "w").write(" ".join(args))
port = int(args[args.index("--port") + 1]) if "--port" in args else int(next(a for a in args if a.startswith("--port="))[7:])
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = b'{"value": {"ready": true, "message": "fake"}}'
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
        if self.path == "/shutdown":
            self.wfile.flush(); sys.exit(0)
s = http.server.HTTPServer(("127.0.0.1", port), H)
while True: s.handle_request()
)";

TEST(DriverService, PortFlagStylesAndGracefulShutdown) {
  kt::TempDir dir("korvane-wd-fake");
  const fs::path fake = dir.path() / "fakedriver";
  std::ofstream(fake) << kFakeDriver;
  fs::permissions(fake, fs::perms::owner_all);
  // A flag ending in "=" is joined with the port into one argument, otherwise the port follows as
  // its own. For port 12345 the script records "--port=12345 --verbose" or "--port 12345
  // --verbose".
  struct Case {
    std::string flag;
    std::string expected_prefix;
  };
  for (const Case& c : {Case{"--port=", "--port="}, Case{"--port", "--port "}}) {
    ServiceOptions so;
    so.executable = fake;
    so.port_flag = c.flag;
    so.extra_arguments = {"--verbose"};
    DriverService service(so);
    service.start();
    std::string args;
    // The script writes this file before it binds its port, so once start() has seen it answer,
    // the arguments are there. Each run overwrites the file, so the second case reads its own.
    std::getline(std::ifstream(fake.string() + ".args"), args);
    EXPECT_EQ(args, c.expected_prefix + std::to_string(service.port()) + " --verbose");
    const auto start = std::chrono::steady_clock::now();
    service.stop();  // answered /shutdown: no need to wait for the terminate step
    EXPECT_LT(std::chrono::steady_clock::now() - start, so.stop_timeout);
    EXPECT_FALSE(service.running());
  }
}

TEST(DriverService, DriversStartedTogetherEachGetTheirOwnPort) {
  // Two quick free-port picks can return the same port; the second driver
  // then dies on bind while the first answers its readiness probe, and its
  // sessions end when the first driver's run stops it.
  kt::TempDir dir("korvane-wd-fake");
  const fs::path fake = dir.path() / "fakedriver";
  std::ofstream(fake) << kFakeDriver;
  fs::permissions(fake, fs::perms::owner_all);
  constexpr int kDrivers = 12;
  std::vector<std::unique_ptr<DriverService>> services;
  for (int i = 0; i < kDrivers; ++i) {
    ServiceOptions so;
    so.executable = fake;
    // Every service is built before any thread starts, so the start() calls overlap as much as
    // possible.
    services.push_back(std::make_unique<DriverService>(so));
  }
  std::vector<std::thread> threads;
  // Each lambda refers to an element of the vector, which must not change until the threads are
  // joined.
  for (auto& s : services) threads.emplace_back([&s] { s->start(); });
  for (auto& t : threads) t.join();
  std::set<int> ports;
  for (auto& s : services) {
    EXPECT_TRUE(s->running());
    ports.insert(s->port());
  }
  // The set drops duplicates: if two of the 12 running drivers shared a port, it would hold at
  // most 11.
  EXPECT_EQ(ports.size(), static_cast<size_t>(kDrivers));
}

TEST(DriverLocator, FindsOnPathThenInTheCacheElseNamesWhatIsMissing) {
  kt::TempDir cache("korvane-wd-cache");
  kt::TempDir empty_path("korvane-wd-path");
  // Hides drivers installed on the machine. It is declared after the temporary directories, so
  // PATH is restored before they are removed.
  ScopedEnv path("PATH", empty_path.path().string());
  try {
    locate_driver("geckodriver", "Firefox", cache.path());
    FAIL();
  } catch (const DriverNotFoundException& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("geckodriver (the Firefox driver) was not found"), std::string::npos) << text;
    EXPECT_NE(text.find(cache.path().string()), std::string::npos) << text;
  }
  const fs::path cached = cache.path() / "msedgedriver";
  std::ofstream(cached) << "#!/bin/sh\n";
  fs::permissions(cached, fs::perms::owner_all);
  EXPECT_EQ(locate_driver("msedgedriver", "Edge", cache.path()), cached);
  // The cached copy is still there, so getting this path back shows that PATH wins over the cache.
  const fs::path on_path = empty_path.path() / "msedgedriver";
  std::ofstream(on_path) << "#!/bin/sh\n";
  fs::permissions(on_path, fs::perms::owner_all);
  EXPECT_EQ(locate_driver("msedgedriver", "Edge", cache.path()), on_path);

  ScopedEnv xdg("XDG_CACHE_HOME", "/x/cache");
  EXPECT_EQ(default_driver_cache_dir(), fs::path("/x/cache/korvane/drivers"));
}

TEST(RemoteSession, HubStyleUrlBase) {
  kt::TempDir profile("korvane-wd-hub");
  ServiceOptions so = chromedriver_options();
  so.url_base = "/wd/hub";
  DriverService hub(so);
  hub.start();
  ASSERT_NE(hub.url().find("/wd/hub"), std::string::npos);
  {
    // The extra slash checks that a base address ending in one still works.
    auto driver = WebDriver::remote(hub.url() + "/", test_browser(profile));
    driver->get(kt::data_url("<title>remote</title><p id='p'>hi</p>"));
    EXPECT_EQ(driver->title(), "remote");
    EXPECT_EQ(driver->find_element(By::id("p")).text(), "hi");
    EXPECT_EQ(driver->capabilities().value("browserName", ""), "chrome") << driver->capabilities().dump();
    driver->quit();
    // The hub is still up and answers for a session it no longer knows, hence a different
    // exception than for a stopped driver.
    EXPECT_THROW(driver->title(), InvalidSessionIdException);
  }
  // The port answers but the path lies outside the url_base, so this is an error from a reachable
  // server; after hub.stop() below, the connection itself fails.
  EXPECT_THROW(WebDriver::remote("http://127.0.0.1:" + std::to_string(hub.port()) + "/wrong", test_browser(profile)),
               WebDriverException);
  hub.stop();
  EXPECT_THROW(WebDriver::remote(hub.url(), test_browser(profile)), DriverUnreachableException);
}

TEST(VisibleBrowser, RunsUnderXvfb) {
  kt::XvfbDisplay display;
  // The browser takes DISPLAY from the environment it is started with, so this must precede the
  // driver. Destruction runs in reverse: driver first, then the variable, and the X server last.
  ScopedEnv env("DISPLAY", display.display());
  kt::TempDir profile("korvane-wd-xvfb");
  BrowserOptions o;
  o.arguments = kt::chromium_test_arguments(profile.path(), /*headless=*/false);
  WebDriver driver(std::make_unique<DriverService>(chromedriver_options()), o);
  driver.get(kt::data_url("<title>visible</title>"));
  EXPECT_EQ(driver.title(), "visible");
  EXPECT_EQ(driver.capabilities().value("browserName", ""), "chrome");
}
