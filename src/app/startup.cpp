#include "app/startup.hpp"

#include "common/clock.hpp"
#include "common/dotenv.hpp"
#include "common/env.hpp"
#include "config/run_mode.hpp"
#include "common/logging.hpp"
#include "common/proxy.hpp"
#include "config/production_settings.hpp"
#include "config/settings.hpp"
#include "link/stomp_protocol.hpp"
#include "platform/console.hpp"
#include "platform/key_file.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"
#include "platform/signals.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>
#include <vector>

namespace korvane::app {

namespace asio = boost::asio;

namespace {

constexpr const char* kKeyFile = "apikey.txt";

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

void prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Reads one line from standard input; false at end of input.
bool read_line(std::string& line) {
  line.clear();
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return any;
}

/// The key file's content, trimmed; throws when it exists but cannot be read.
std::string read_key_file() {
  std::ifstream in(kKeyFile, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + kKeyFile + ": " + std::strerror(errno));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error(std::string("cannot read ") + kKeyFile);
  return trim(buffer.str());
}

std::string errno_text(const std::system_error& e) {
  return "[Errno " + std::to_string(e.code().value()) + "] " + e.code().message();
}

/// Writes the key file readable and writable by its owner only.
void write_key_file(const std::string& key) {
  std::optional<platform::OwnerOnlyFile> file;
  try {
    file.emplace(kKeyFile);
  } catch (const std::system_error& e) {
    throw std::runtime_error(errno_text(e) + ": '" + kKeyFile + "'");
  }
  try {
    file->write(key);
    file->close();
  } catch (const std::system_error& e) {
    throw std::runtime_error(errno_text(e));
  }
}

bool non_empty_env(const char* name) {
  const auto v = env::get(name);
  return v && !v->empty();
}

/// Prepares the process environment; returns the loaded flag.
bool prepare_environment(RunMode mode, bool backend_mode) {
  if (backend_mode) {
    // Headless browsers and a fresh session per attempt, whatever the
    // executable is called.
    env::set("KORVANE_AGENT_MODE", "false");
    config::ignore_process_name_for_mode();
    say("🤖 Backend mode enabled - browsers will run headless, a fresh session for every attempt");
  } else {
    env::set("KORVANE_AGENT_MODE", "true");
    say("🖥️ Agent mode enabled - browsers will run in visible mode");
  }
  if (mode == RunMode::packaged) {
    // Every packaged build carries the production defaults.
    config::ProductionSettings::apply_settings();
    say("✅ Production settings applied successfully");
    return true;
  }
  const std::string name = env::get_or("ENV", "development");
  const auto file = base_directory() / (".env." + name);
  say("Loading dotenv file: " + file.string());
  return dotenv::load(file);
}

/// Reads the proxy policy once, now that the .env files are in the
/// environment, and says what it is (never with credentials).
void report_proxy_policy() {
  const auto& policy = proxy::process_policy();
  auto& log = logging::get_logger("app.startup");
  for (const auto& name : policy.problems()) {
    log.warning(name + " is not a proxy address the agent can read ([scheme://][user:password@]host[:port], "
                       "scheme http, https, socks4, socks4a, socks5 or socks5h): it is not used");
  }
  if (policy.any()) log.info(policy.describe());
}

/// A sleep scale the agent cannot use is replaced by 1; say so, or a tester
/// who typed "0,05" waits the full timings without knowing why.
void report_sleep_scale() {
  const auto problem = clock::sleep_scale_problem();
  if (!problem.empty()) logging::get_logger("app.startup").warning(problem);
}

enum class KeyOutcome { ok, failed };

/// Obtains the API key into API_KEY. Prints and returns failed when the start must end.
KeyOutcome obtain_api_key(const std::string& option_key, RunMode mode) {
  if (!option_key.empty()) {
    env::set("API_KEY", option_key);
    return KeyOutcome::ok;
  }
  if (non_empty_env("API_KEY")) return KeyOutcome::ok;

  std::error_code ec;
  if (std::filesystem::exists(kKeyFile, ec)) {
    try {
      const std::string key = read_key_file();
      env::set("API_KEY", key);
      say("✅ API Key loaded from apikey.txt: " + link::mask_key(key));
      return KeyOutcome::ok;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "❌ API Key file error: %s\n", e.what());
      return KeyOutcome::failed;
    }
  }

  if (mode == RunMode::packaged) {
    say("❌ API Key required!");
    say("💡 Solution 1: Korvane-Desktop.exe --apikey YOUR_API_KEY");
    say("💡 Solution 2: Create apikey.txt file and write your API key");
    say("💡 Solution 3: Use Korvane-Launcher.bat");
    return KeyOutcome::failed;
  }

  try {
    prompt("Please enter your API key: ");
    std::string answer;
    if (!read_line(answer)) throw std::runtime_error("EOF when reading a line");
    const std::string key = trim(answer);
    env::set("API_KEY", key);
    write_key_file(key);
    return KeyOutcome::ok;
  } catch (const std::exception& e) {
    say(std::string("❌ API Key input error: ") + e.what());
    say("💡 Please provide API key from command line: --apikey YOUR_KEY");
    return KeyOutcome::failed;
  }
}

/// The settings part of --help: every environment variable the agent reads.
std::string settings_help() {
  std::string text =
      "Settings are environment variables. The packaged agent sets the production defaults of those the\n"
      "environment does not define; a \".env\" file in the working directory fills in the rest.\n"
      "Configuration record:\n";
  std::string line = " ";
  for (const auto name : config::Settings::field_names()) {
    if (line.size() + name.size() + 1 > 100) {
      text += line + "\n";
      line = " ";
    }
    line += " ";
    line += name;
  }
  text += line + "\n";
  text +=
      "Read directly:\n"
      "  API_KEY                 the API key when --apikey is not given (else apikey.txt in the working directory)\n"
      "  ENV                     source-tree builds: loads .env.<ENV> beside the executable (default development)\n"
      "  KORVANE_AGENT_MODE      set at every start: true (a visible local Chrome, kept between runs), false\n"
      "                          with --backend-mode\n"
      "  RABBITMQ_HOST, RABBITMQ_PORT, RABBITMQ_USERNAME, RABBITMQ_PASSWORD\n"
      "                          the broker for step status messages and forwarded log records\n"
      "  RABBITMQ_SSL, RABBITMQ_CA_FILE\n"
      "                          TLS to the broker (also on port 5671) and the roots to trust for it\n"
      "  GEMINI_API_BASE_URL     address of the generative-model service\n"
      "  HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY (lower case wins)\n"
      "                          the proxy for https and wss, for http and ws, for both, and the hosts reached\n"
      "                          directly; read once at start (Windows, macOS: else the system's settings)\n"
      "  JMETER_HOME, JMETER_REPORTS_DIR, JMETER_REPORT_BASE_URL\n"
      "                          the JMeter step's installation, report directory and report address\n"
      "  KORVANE_JMETER_TIMEOUT  seconds a JMeter run may take (default 600, scaled, at least 60; 0: no limit)\n"
      "  KORVANE_DOWNLOAD_DIR    where the file-upload step downloads files\n"
      "  KORVANE_START_PAGE_URL  the page a fresh browser opens first (default about:blank)\n"
      "  KORVANE_PYTHON_HOME     the Python installation step scripts run on (default: the system one)\n"
      "  KORVANE_SLEEP_SCALE     scales every pause and wait (tests); safety limits keep their floors\n"
      "  KORVANE_ALLOW_CORE      1 lets a crash leave a core file (off: it would hold the key)\n"
      "  KORVANE_FAST_PATH       0 keeps Chromium sessions on the W3C commands, off the DevTools routes\n"
      "  KORVANE_WEBKIT_BROWSER  the WebKit browser of the platform safari off macOS (default: MiniBrowser)\n"
      "  KORVANE_WEBKIT_NO_SANDBOX\n"
      "                          1 lets root run WebKit without its sandbox (a security choice; off by default)\n"
      "  KORVANE_CHROMEDRIVER, KORVANE_MSEDGEDRIVER, KORVANE_GECKODRIVER\n"
      "                          a driver to use as it is, with no version check\n"
      "  KORVANE_CHROME_BINARY, KORVANE_EDGE_BINARY, KORVANE_FIREFOX_BINARY\n"
      "                          the browser to match the driver to (default: the usual install places)\n"
      "  KORVANE_CHROMEDRIVER_INDEX_URL, KORVANE_EDGEDRIVER_BASE_URL, KORVANE_GECKODRIVER_BASE_URL\n"
      "                          where a missing driver is fetched from (a mirror for offline machines)\n"
      "  KORVANE_DRIVER_CACHE_DIR  the driver cache (default <user cache>/korvane/drivers)\n"
      "  XDG_CACHE_HOME, HOME    driver binaries are cached under them\n"
      "  PATH                    where drivers and the browsers are looked for\n";
  return text;
}

// Every local user can read a process's argument list (ps,
// /proc/PID/cmdline): once read, an option's value is overwritten in place.
// (Windows keeps its own copy of the command line, which this cannot reach.)
void hide_option_value(int argc, char** argv, std::string_view option) {
  const std::string with_value = std::string(option) + "=";
  for (int i = 1; i < argc; ++i) {
    char* value = nullptr;
    if (std::string_view(argv[i]) == option && i + 1 < argc) {
      value = argv[++i];
    } else if (std::string_view(argv[i]).starts_with(with_value)) {
      value = argv[i] + with_value.size();
    }
    if (value) std::memset(value, 0, std::strlen(value));
  }
}

}  // namespace

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::filesystem::path base_directory() {
  const auto exe = platform::program_location();
  if (exe.empty()) return std::filesystem::current_path();
  return exe.parent_path();
}

void exit_pause(RunMode mode) {
  if (mode == RunMode::packaged) {
    say("👋 Application finished. Window will close in 3 seconds...");
    clock::pause(3);
    return;
  }
  prompt("Press Enter to exit...");
  std::string ignored;
  read_line(ignored);  // end of input or a failure simply ends the pause
}

int run_agent(int argc, char** argv, RunMode mode) {
  // The version is all that is asked for: nothing is prepared or printed before it.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      say(std::string("korvane-desktop ") + KORVANE_VERSION);
      return 0;
    }
  }
  platform::use_utf8_console();
  // A closed standard output or a step's write to a closed socket is an
  // error for the writer to handle, never the end of the agent.
  platform::ignore_broken_pipe();
  // Known before anything else is printed: the mode is the first line.
  bool backend_mode = false;
  for (int i = 1; i < argc; ++i) backend_mode = backend_mode || std::string_view(argv[i]) == "--backend-mode";
  const bool loaded = prepare_environment(mode, backend_mode);
  if (env::get("KORVANE_ALLOW_CORE").value_or("") != "1") platform::forbid_core_dumps();

  try {
    config::get_settings();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  const auto environment = env::get("ENVIRONMENT");
  say(std::string("Environment loaded: ") + (loaded ? "True" : "False") +
      ", Mode: " + (environment ? *environment : std::string("unknown")));

  logging::basic_config(logging::Level::INFO);

  CLI::App cli{"Korvane Desktop Agent", argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "korvane-desktop"};
  std::string option_key;
  cli.add_option("--apikey", option_key, "API anahtarınızı girin")->expected(1);
  // Listed for --help only: run_agent answers --version before anything else.
  const std::string version_help = "Print the version and exit";
  cli.add_flag("--version", version_help);
  const std::string backend_help =
      "Backend mode: headless browsers, a fresh session for every attempt, runs on SELENIUM_HUB_URL for the\n"
      "remote platforms (see KORVANE_DEFAULT_PLATFORM)";
  cli.add_flag("--backend-mode", backend_help);
  cli.footer(settings_help());
  cli.allow_extras();
  // "--apikey=" with nothing after it counts as no option at all.
  std::vector<std::string> args;
  for (int i = argc - 1; i >= 1; --i) {
    if (std::string_view(argv[i]) != "--apikey=") args.emplace_back(argv[i]);
  }
  try {
    cli.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return cli.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fputs(cli.help().c_str(), stderr);
    std::fprintf(stderr, "%s: error: %s\n", cli.get_name().c_str(), e.what());
    return 2;
  }
  hide_option_value(argc, argv, "--apikey");
  report_proxy_policy();
  report_sleep_scale();

  if (obtain_api_key(option_key, mode) == KeyOutcome::failed) return 1;
  if (!non_empty_env("API_KEY")) {
    say("❌ API Key not found!");
    return 1;
  }

  LoadedServices loaded_services;
  try {
    loaded_services = load_request_services();
  } catch (const StartupFailure& e) {
    std::fprintf(stderr, "❌ %s\n", e.what());
    return 1;
  }
  if (!loaded_services.services) {
    logging::get_logger("app.startup").warning("Could not import TestExecutionService, using fallback");
  }

  const std::string key = option_key.empty() ? *env::get("API_KEY") : option_key;
  // Early, while the process is still small (the watcher is a forked copy of
  // it): nothing the agent starts may outlive it, however it ends.
  platform::guard_trees_after_exit();
  asio::io_context loop(1);
  int status = 0;
  {
    KorvaneDesktopApp app(loop, key, loaded_services.services, loaded_services.failure, mode);
    app.handle_interrupts();
    asio::co_spawn(loop, app.start(), [&](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          logging::get_logger("app.startup").error(std::string("Application error: ") + e.what());
        }
      }
      // The life cycle is over: nothing else may keep the loop alive.
      loop.stop();
    });
    loop.run();
    status = app.interrupted() ? 128 + app.interrupted_by() : 0;
  }
  if (loaded_services.services && !loaded_services.services->shutdown()) {
    // Jobs still run on their workers, and the process-wide state they use
    // (settings, the browser slot, the step services) lives in statics whose
    // destructors would run under them: end without running any.
    platform::release_tree_guard();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  platform::release_tree_guard();
  return status;
}

}  // namespace korvane::app
