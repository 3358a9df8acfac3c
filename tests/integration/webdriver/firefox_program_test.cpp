// Firefox started with no driver program: it gives a WebDriver BiDi address,
// reaches no host on its own, and leaves no process or profile behind after
// stop(), after a failed start, or when its owner is killed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "support/chromium_support.hpp"
#include "webdriver/bidi/firefox_program.hpp"
#include "webdriver/drivers/driver_manager.hpp"
#include "webdriver/errors.hpp"

using namespace korvane::webdriver;
using korvane::webdriver::bidi::FirefoxOptions;
using korvane::webdriver::bidi::FirefoxProgram;
namespace kt = korvane::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts Firefox through FirefoxProgram and checks it from outside: by connecting to its port, by
// reading its profile, and by looking for processes that carry its folder's path in their
// arguments. Each test works in a temporary folder of its own and is skipped when no Firefox is
// found. Folder and port have to be noted while Firefox runs or read from the object afterwards,
// since the checks for leftovers come after the end of the process.
fs::path installed_firefox() {
  for (const auto& candidate : browser_candidates(DriverKind::geckodriver, std::nullopt))
    if (fs::exists(candidate)) return candidate;
  return {};
}

FirefoxOptions options_in(const kt::TempDir& dir) {
  FirefoxOptions o;
  o.binary = installed_firefox();
  o.temp_dir = dir.path();
  return o;
}

// A listening loopback socket; answers nothing, counts who came.
class Listener {
 public:
  // The port is left at 0, so the system picks a free one and getsockname() reads it back. The
  // socket is made non-blocking so that accepted() can return when nobody is waiting.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Empties the queue of waiting connections, so each call counts only those since the last. The
  // kernel completes connections without accept(), so those made while the test sleeps are still
  // found here.
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int port_of(const std::string& ws_url) { return std::stoi(ws_url.substr(ws_url.rfind(':') + 1)); }

// Waits until the folder is gone and no process has its path in an argument. The profile lies
// inside the folder, so a Firefox started on that profile is found by the folder's path too.
bool gone_within(const fs::path& folder, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fs::exists(folder) || kt::process_with_argument_alive(folder.string())) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class FirefoxProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so the bodies can rely on a Firefox
    // being there.
    if (installed_firefox().empty()) GTEST_SKIP() << "Firefox is not installed";
  }
  kt::TempDir dir_{"korvane-ff-program"};
};

}  // namespace

TEST_F(FirefoxProgramTest, GivesALoopbackAddressOnAPrivateProfileAndLeavesNothingAfterStop) {
  auto o = options_in(dir_);
  // Holds both kinds of quotes: in user.js the double ones must be escaped and the single one left
  // alone.
  o.preferences = {{"korvane.test.marker", "it's \"quoted\""}};
  auto firefox = FirefoxProgram::start(o);
  ASSERT_TRUE(firefox->running());
  EXPECT_GT(firefox->pid(), 0);
  EXPECT_EQ(firefox->ws_url().rfind("ws://127.0.0.1:", 0), 0u) << firefox->ws_url();
  EXPECT_TRUE(accepts_connections(port_of(firefox->ws_url())));

  const fs::path folder = firefox->folder();
  EXPECT_EQ(folder.parent_path(), dir_.path());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder holds the profile and the downloads, so no other user may enter it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(firefox->profile().parent_path(), folder);
  EXPECT_EQ(firefox->downloads().parent_path(), folder);
  EXPECT_TRUE(fs::is_directory(firefox->downloads()));
  std::ifstream user_js(firefox->profile() / "user.js");
  const std::string prefs((std::istreambuf_iterator<char>(user_js)), {});
  EXPECT_NE(prefs.find("user_pref(\"browser.download.dir\", \"" + firefox->downloads().string() + "\");"),
            std::string::npos);
  // The caller's own come last and are written as literals Firefox reads back.
  EXPECT_NE(prefs.find("user_pref(\"korvane.test.marker\", \"it's \\\"quoted\\\"\");\n"), std::string::npos) << prefs;
  EXPECT_TRUE(kt::process_with_argument_alive(firefox->profile().string()));

  firefox->stop();
  EXPECT_FALSE(firefox->running());
  EXPECT_EQ(firefox->pid(), -1);
  EXPECT_TRUE(gone_within(folder, 5s));
  // The address can still be read after stop(), but nothing may listen there any more.
  EXPECT_FALSE(accepts_connections(port_of(firefox->ws_url())));
  firefox->stop();  // a second stop does nothing
}

TEST_F(FirefoxProgramTest, ReachesNoHostOfItsOwnAccord) {
  // Every request Firefox makes goes to this proxy: updates, telemetry,
  // remote settings, safe browsing and first-run pages would all show here.
  Listener proxy;
  auto o = options_in(dir_);
  // Type 1 selects the proxy set by hand. The list of exceptions is emptied so that no host is
  // reached around the proxy.
  o.preferences = {{"network.proxy.type", 1},
                   {"network.proxy.http", "127.0.0.1"},
                   {"network.proxy.http_port", proxy.port()},
                   {"network.proxy.ssl", "127.0.0.1"},
                   {"network.proxy.ssl_port", proxy.port()},
                   {"network.proxy.no_proxies_on", ""}};
  auto firefox = FirefoxProgram::start(o);
  // Left alone, Firefox tried within the first seconds, and again and again.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(proxy.accepted(), 0);
  // A Firefox that had ended would also make no connections, so the zero above counts only if it
  // is still running.
  EXPECT_TRUE(firefox->running());
}

TEST_F(FirefoxProgramTest, NothingIsLeftWhenItsOwnerIsKilled) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    // The owner: guarded as the agent is, it starts Firefox, says where, and waits to be killed.
    ::close(channel[0]);
    // Called before Firefox is started, so the guard is in place from the first moment there is
    // something to clean up.
    korvane::platform::guard_trees_after_exit();
    try {
      auto firefox = FirefoxProgram::start(options_in(dir_));
      const std::string line = firefox->folder().string() + "\n";
      (void)!::write(channel[1], line.data(), line.size());
      // Gives up ownership, so that no destructor here stops Firefox and the cleanup is left to
      // the guard.
      firefox.release();
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(channel[1]);
  // Reading ends at the newline or when the pipe closes. The parent has closed its own writing
  // end, so an owner that fails early leaves the text empty and does not block the test.
  std::string folder;
  char c;
  while (::read(channel[0], &c, 1) == 1 && c != '\n') folder.push_back(c);
  ::close(channel[0]);
  ASSERT_FALSE(folder.empty()) << "the owner could not start Firefox";
  ASSERT_TRUE(kt::process_with_argument_alive(folder));

  ::kill(owner, SIGKILL);
  int status = 0;
  ::waitpid(owner, &status, 0);
  // SIGKILL cannot be caught, so the owner itself had no chance to tidy up.
  EXPECT_TRUE(gone_within(folder, 15s)) << folder;
}

TEST_F(FirefoxProgramTest, AStartThatFailsSaysWhyAndLeavesNothing) {
  const fs::path fake = dir_.path() / "firefox";
  // The stream closes at the end of this statement; Linux refuses to execute a file that is still
  // open for writing.
  std::ofstream(fake) << "#!/bin/sh\necho 'Error: no DISPLAY environment variable specified' >&2\nexit 3\n";
  fs::permissions(fake, fs::perms::owner_all);
  auto o = options_in(dir_);
  o.binary = fake;
  try {
    FirefoxProgram::start(o);
    FAIL() << "a Firefox that ends at once started";
  } catch (const SessionNotCreatedException& e) {
    // The message has to carry both the exit code and what the program wrote to its error output.
    EXPECT_NE(std::string(e.what()).find("exit code 3"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("no DISPLAY environment variable"), std::string::npos) << e.what();
  }
  o.binary = dir_.path() / "missing";
  // A missing program is a different error from one that starts and ends: here the exception is
  // DriverNotFoundException, not SessionNotCreatedException.
  EXPECT_THROW(FirefoxProgram::start(o), DriverNotFoundException);
  // Only the fake program is left in the temporary folder.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"firefox"});
}
