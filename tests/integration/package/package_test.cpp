// The agent as a tester installs it: the .deb unpacked into a scratch root,
// its agent run against the reference backend in production mode.

#include "devbackend/dev_backend.hpp"
#include "integration/app/agent_process.hpp"
#include "support/chromium_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using korvane::testing::AgentProcess;
using namespace std::chrono_literals;

const std::string kKey = "package-agent-key-31c7e5a0";

/// Standard output of a command built from fixed words and test paths.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string arch = output_of("dpkg --print-architecture");
    deb_ = new fs::path(fs::path(KORVANE_PACKAGE_DIR) /
                        ("korvane-desktop_" + std::string(KORVANE_VERSION) + "_" + arch + ".deb"));
    root_ = new korvane::testing::TempDir("korvane-deb-root");
    if (fs::exists(*deb_)) output_of("dpkg -x " + quoted(*deb_) + " " + quoted(root_->path()));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete deb_;
  }
  void SetUp() override {
    ASSERT_TRUE(fs::exists(*deb_)) << *deb_ << " was not built";
    work_ = std::make_unique<korvane::testing::TempDir>("korvane-deb-run");
  }

  static fs::path agent() { return root_->path() / "usr" / "bin" / "korvane-desktop"; }
  static std::string field(const char* name) { return output_of("dpkg-deb -f " + quoted(*deb_) + " " + name); }
  /// What a tester's shell gives the agent: no terminal, no DISPLAY needed to connect.
  std::map<std::string, std::string> base_env() const {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", work_->path().string()}, {"KORVANE_SLEEP_SCALE", "0.05"}};
  }

  static inline fs::path* deb_ = nullptr;
  static inline korvane::testing::TempDir* root_ = nullptr;
  std::unique_ptr<korvane::testing::TempDir> work_;
};

TEST_F(PackageTest, ControlFieldsAndContents) {
  EXPECT_EQ(field("Package"), "korvane-desktop");
  EXPECT_EQ(field("Version"), KORVANE_VERSION);
  EXPECT_EQ(field("Recommends"), "chromium, chromium-driver");
  // Taken from the libraries the binary links: the embedded interpreter among them.
  const std::string depends = field("Depends");
  for (const char* library : {"libc6", "libpython3", "libcurl", "librabbitmq"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;

  struct stat st{};
  ASSERT_EQ(::stat(agent().c_str(), &st), 0) << "no /usr/bin/korvane-desktop in the package";
  EXPECT_TRUE(st.st_mode & S_IXOTH);
  AgentProcess version(agent(), work_->path(), base_env(), "", {"--version"});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out(), std::string("korvane-desktop ") + KORVANE_VERSION + "\n");
}

TEST_F(PackageTest, ConnectsInProductionModeToWhatTheEnvironmentNamesAndNeverPrompts) {
  korvane::devbackend::DevBackend backend(korvane::devbackend::Options{.api_keys = {kKey}});
  backend.start();
  auto env = base_env();
  // The environment wins over the production defaults built in.
  env["API_BASE_URL"] = backend.http_base_url();
  env["CDN_BASE_URL"] = backend.cdn_base_url();
  env["API_KEY"] = kKey;
  AgentProcess process(agent(), work_->path(), env, "");
  ASSERT_TRUE(backend.wait_for_subscription(60s)) << process.out() << process.err();
  backend.close_link();
  EXPECT_EQ(process.wait(), 0) << process.out() << process.err();

  const std::vector<std::string> expected = {
      "🖥️ Agent mode enabled - browsers will run in visible mode",
      "✅ Production settings applied successfully",
      "Environment loaded: True, Mode: production",
      "🔍 Debug: Starting desktop agent...",
      "🔍 Debug: Backend URL: " + backend.http_base_url(),
      "🔍 Debug: Attempting WebSocket connection...",
  };
  const auto lines = lines_of(process.out());
  ASSERT_GE(lines.size(), expected.size()) << process.out();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
  for (const char* line : {"✅ Debug: WebSocket connected successfully",
                           "🚀 Korvane Desktop ready! Waiting for requests. Press Ctrl+C to quit.",
                           "🔍 Debug: Cleaning up...", "👋 Application finished. Window will close in 3 seconds..."})
    EXPECT_NE(process.out().find(line), std::string::npos) << line << "\n" << process.out();
  for (const char* prompt : {"Please enter your API key", "Press Enter to exit"})
    EXPECT_EQ(process.out().find(prompt), std::string::npos) << prompt;
  EXPECT_EQ(process.out().find(kKey), std::string::npos) << "the key is shown masked only";
  EXPECT_EQ(process.err().find(kKey), std::string::npos);
  EXPECT_EQ(backend.links_opened(), 1);
}

TEST_F(PackageTest, WithoutAKeyOrATerminalItSaysHowToGiveOneAndEnds) {
  AgentProcess process(agent(), work_->path(), base_env(), "");
  EXPECT_EQ(process.wait(), 1);
  const std::vector<std::string> expected = {
      "🖥️ Agent mode enabled - browsers will run in visible mode",
      "✅ Production settings applied successfully",
      "Environment loaded: True, Mode: production",
      "❌ API Key required!",
      "💡 Solution 1: Korvane-Desktop.exe --apikey YOUR_API_KEY",
      "💡 Solution 2: Create apikey.txt file and write your API key",
      "💡 Solution 3: Use Korvane-Launcher.bat",
  };
  EXPECT_EQ(lines_of(process.out()), expected);
  EXPECT_FALSE(fs::exists(work_->path() / "apikey.txt"));
}

}  // namespace
