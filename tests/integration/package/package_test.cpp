// The agent as a tester installs it: the .deb unpacked into a scratch root,
// its agent run against the reference backend in production mode.

#include "devbackend/dev_backend.hpp"
#include "integration/app/agent_process.hpp"
#include "support/chromium_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using korvane::testing::AgentProcess;
using namespace std::chrono_literals;

// One constant is registered with the backend, handed to the agent and searched for in its output,
// so the masking checks look for exactly the key in use.
const std::string kKey = "package-agent-key-31c7e5a0";

/// Standard output of a command built from fixed words and test paths.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A shell that cannot be started gives the same empty string as a command that prints nothing;
  // callers notice through the comparison that follows.
  if (!pipe) return out;
  char buffer[4096];
  // The buffer is not NUL-terminated, so exactly the n bytes read are appended; a count of 0 means
  // end of output or a read error and ends the loop.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The command's exit status is dropped, so a caller that needs it must have the shell print it.
  // Trailing newlines are gone: "amd64\n" comes back as "amd64", fit for a file name.
  return out;
}

// Single quotes keep spaces and dollar signs literal for the shell; the path itself must hold no
// single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A final newline adds no empty last line, but blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The package is unpacked once for the suite and its tree is shared, so tests must only read it;
// whatever a test writes belongs in work_, which is new for each test.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string arch = output_of("dpkg --print-architecture");
    deb_ = new fs::path(fs::path(KORVANE_PACKAGE_DIR) /
                        ("korvane-desktop_" + std::string(KORVANE_VERSION) + "_" + arch + ".deb"));
    root_ = new korvane::testing::TempDir("korvane-deb-root");
    // Extraction with -x runs no maintainer scripts and leaves the package database alone. If the
    // .deb is absent the root stays empty, and SetUp reports that for each test.
    if (fs::exists(*deb_)) output_of("dpkg -x " + quoted(*deb_) + " " + quoted(root_->path()));
  }
  // Plain static pointers destroy nothing on their own, so the objects live until these deletes.
  static void TearDownTestSuite() {
    delete root_;
    delete deb_;
  }
  void SetUp() override {
    // A fatal failure here keeps the test body from running against an empty root.
    ASSERT_TRUE(fs::exists(*deb_)) << *deb_ << " was not built";
    work_ = std::make_unique<korvane::testing::TempDir>("korvane-deb-run");
  }

  static fs::path agent() { return root_->path() / "usr" / "bin" / "korvane-desktop"; }
  // Asked for a single field, dpkg-deb prints the value without its name, so the result can be
  // compared directly. The name goes to the shell unquoted and must be one plain word.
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
  // Substrings are enough, because package names carry versions and suffixes: "libpython3" also
  // matches "libpython3.11".
  for (const char* library : {"libc6", "libpython3", "libcurl", "librabbitmq"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " in " << depends;

  struct stat st{};
  // Fatal, because the mode bits read next mean nothing unless stat succeeded.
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
  // The link is closed only once the subscription is seen, so the agent has been through its whole
  // connection sequence; the test then expects it to end by itself with 0.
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
  // Checked first so that the indexing below stays in range. More lines may follow; only the
  // opening ones are compared by position, the later ones just have to appear somewhere.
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
  // A second link would mean the agent had reconnected after the close instead of ending.
  EXPECT_EQ(backend.links_opened(), 1);
}

/// The values of every `key=` line of a unit file or drop-in, in order.
std::vector<std::string> unit_values(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text))
    if (line.rfind(key + "=", 0) == 0) out.push_back(line.substr(key.size() + 1));
  return out;
}

// Splits on whitespace alone and knows no quoting, so it suits only commands whose arguments
// contain no spaces.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A file that cannot be opened reads as empty text, so callers check that it exists or that the
// expected keys were found.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The user service as the package installs it, with the backend-mode drop-in
// it ships as an example: systemd's own check finds nothing to say, the
// agent comes back after a pause whatever its exit, and the key never
// stands on its command line.
TEST_F(PackageTest, TheUserServiceVerifiesAndRestartsTheAgentWithTheKeyOffItsCommandLine) {
  const fs::path unit = root_->path() / "usr/lib/systemd/user/korvane-desktop.service";
  const fs::path drop_in = root_->path() / "usr/share/doc/korvane-desktop/examples/backend-mode.conf";
  ASSERT_TRUE(fs::exists(unit)) << "no user unit in the package";
  ASSERT_TRUE(fs::exists(drop_in)) << "no backend-mode drop-in in the package";
  const std::string text = read_text(unit), override_text = read_text(drop_in);
  // Comparing the whole list also proves that the key is set exactly once.
  EXPECT_EQ(unit_values(text, "Restart"), std::vector<std::string>{"always"});
  ASSERT_EQ(unit_values(text, "RestartSec").size(), 1u);
  // stoi reads only the leading digits: "10s" passes as 10, while "1min" would count as 1 and
  // fail.
  EXPECT_GE(std::stoi(unit_values(text, "RestartSec")[0]), 10) << "a backend that is down is not hammered";
  EXPECT_EQ(unit_values(text, "StandardInput"), std::vector<std::string>{"null"});
  EXPECT_EQ(unit_values(text, "ConfigurationDirectoryMode"), std::vector<std::string>{"0700"});
  EXPECT_EQ(unit_values(text, "WorkingDirectory"), std::vector<std::string>{"%E/korvane-desktop"});
  // The leading "-" lets systemd start the service even when the file does not exist.
  EXPECT_EQ(unit_values(text, "EnvironmentFile"), std::vector<std::string>{"-%E/korvane-desktop/environment"});
  EXPECT_EQ(unit_values(text, "ExecStart"), std::vector<std::string>{"/usr/bin/korvane-desktop"});
  // The empty value clears the command inherited from the unit. Without it the drop-in would add a
  // second ExecStart, which systemd refuses for a service that is not oneshot.
  EXPECT_EQ(unit_values(override_text, "ExecStart"),
            (std::vector<std::string>{"", "/usr/bin/korvane-desktop --backend-mode"}));
  for (const auto& line : lines_of(text + override_text))
    EXPECT_EQ(line.find("--apikey"), std::string::npos) << line;

  // systemd checks that the program exists: the copies name the one
  // unpacked here, and nothing else of them differs.
  const fs::path dir = work_->path() / "units";
  fs::create_directories(dir / "korvane-desktop.service.d");
  fs::create_directories(work_->path() / "runtime");
  fs::permissions(work_->path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const auto relocated = [&](std::string t) {
    const std::string from = "/usr/bin/korvane-desktop", to = agent().string();
    // The search resumes after the inserted path, which itself ends in "/usr/bin/korvane-desktop";
    // starting again at the same position would match it forever.
    for (auto at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size()))
      t.replace(at, from.size(), to);
    return t;
  };
  for (const bool with_override : {false, true}) {
    SCOPED_TRACE(with_override ? "with the backend-mode drop-in" : "as installed");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // systemd-analyze reads it.
    std::ofstream(dir / "korvane-desktop.service") << relocated(text);
    const fs::path conf = dir / "korvane-desktop.service.d" / "backend-mode.conf";
    if (with_override) std::ofstream(conf) << relocated(override_text);
    else fs::remove(conf);
    // Diagnostics are merged into the output and the status is echoed after them, so a single
    // comparison with "status 0" demands both success and silence.
    const std::string said = output_of("cd " + quoted(work_->path()) + " && XDG_RUNTIME_DIR=" +
                                       quoted(work_->path() / "runtime") + " systemd-analyze verify --user " +
                                       quoted(dir / "korvane-desktop.service") + " 2>&1; echo \"status $?\"");
    EXPECT_EQ(said, "status 0");
  }
}

// What systemd starts, run as it runs it: in the service's own folder with
// nothing to read; once with the key file there, once in backend mode with
// the key from the environment file (which systemd hands over as a variable).
TEST_F(PackageTest, TheServiceCommandConnectsToTheReferenceBackend) {
  const std::string text = read_text(root_->path() / "usr/lib/systemd/user/korvane-desktop.service");
  const std::string override_text = read_text(root_->path() / "usr/share/doc/korvane-desktop/examples/backend-mode.conf");
  // Both lists must be non-empty before back() is called on them below. For the drop-in, back()
  // skips the clearing entry and takes the real command.
  ASSERT_FALSE(unit_values(text, "ExecStart").empty());
  ASSERT_FALSE(unit_values(override_text, "ExecStart").empty());
  struct Case {
    const char* label;
    std::string exec_start;
    bool key_file;
    const char* mode_line;
  };
  const Case cases[] = {
      {"as installed, key file", unit_values(text, "ExecStart").back(), true,
       "🖥️ Agent mode enabled - browsers will run in visible mode"},
      {"backend mode, environment file", unit_values(override_text, "ExecStart").back(), false,
       "🤖 Backend mode enabled - browsers will run headless, a fresh session for every attempt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new backend for each case, so the first agent's subscription cannot satisfy the second
    // wait.
    korvane::devbackend::DevBackend backend(korvane::devbackend::Options{.api_keys = {kKey}});
    backend.start();
    auto words = words_of(c.exec_start);
    ASSERT_FALSE(words.empty());
    // The installed path is checked here, then replaced by the unpacked binary; only the remaining
    // words, such as "--backend-mode", are passed on.
    ASSERT_EQ(words[0], "/usr/bin/korvane-desktop");
    const fs::path folder = work_->path() / (c.key_file ? "keyfile" : "envfile");
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    auto env = base_env();
    env["API_BASE_URL"] = backend.http_base_url();
    env["CDN_BASE_URL"] = backend.cdn_base_url();
    // The key comes from the file or from the variable, never both, so each case proves its own
    // source.
    if (c.key_file) std::ofstream(folder / "apikey.txt") << kKey;
    else env["API_KEY"] = kKey;
    AgentProcess process(agent(), folder, env, "", std::vector<std::string>(words.begin() + 1, words.end()));
    ASSERT_TRUE(backend.wait_for_subscription(60s)) << process.out() << process.err();
    backend.close_link();
    EXPECT_EQ(process.wait(), 0) << process.out() << process.err();
    // at() throws on empty output, which fails the test rather than reading past the end.
    EXPECT_EQ(lines_of(process.out()).at(0), c.mode_line);
    EXPECT_EQ(process.out().find("Press Enter to exit"), std::string::npos);
    EXPECT_EQ(process.out().find(kKey), std::string::npos) << "the key is shown masked only";
    EXPECT_EQ(process.err().find(kKey), std::string::npos);
  }
}

TEST_F(PackageTest, WithoutAKeyOrATerminalItSaysHowToGiveOneAndEnds) {
  // Neither the environment nor the new folder holds a key, and no backend is started, since the
  // agent should end before it needs one.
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
  // The whole output is compared, so an added prompt or a connection attempt that printed a line
  // would fail here.
  EXPECT_EQ(lines_of(process.out()), expected);
  EXPECT_FALSE(fs::exists(work_->path() / "apikey.txt"));
}

}  // namespace
