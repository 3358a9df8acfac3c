// korvane-devbackend: the reference backend as a program, for scripts and the
// demo. The first line on stdout is "listening 127.0.0.1:PORT"; it exits once
// the agent's link has closed and the record is written (with --keep it goes
// on serving, the run report at /runs included), or on SIGINT/SIGTERM.

#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

std::string read_text(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

int main(int argc, char** argv) {
  using korvane::devbackend::DevBackend;
  korvane::devbackend::Options options;
  int port = 0;
  std::vector<std::string> push_files, model_reply_files, global_params;
  std::string record, pages, tls_cert, tls_key, model_script, screenshot_dir;
  bool keep = false;

  CLI::App app{"Reference backend for the Korvane desktop agent"};
  app.add_option("--port", port, "Port to listen on (0 = any free port)")->check(CLI::Range(0, 65535));
  app.add_option("--api-key", options.api_keys, "Accepted API key (repeatable; none = any key)");
  app.add_option("--push", push_files, "Request message file pushed once the agent subscribed (repeatable)")
      ->check(CLI::ExistingFile);
  app.add_option("--close-after-idle", options.close_after_idle,
                 "Close the link normally after SECONDS without traffic from the agent, once every push went out");
  app.add_option("--record", record, "Write the record of everything received to this JSON file");
  app.add_option("--global-param", global_params, "Global parameter: PROJECT KEY JSON_VALUE (repeatable)")
      ->expected(3)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--model-reply", model_reply_files, "File whose text is the next model reply (repeatable)")
      ->check(CLI::ExistingFile);
  app.add_option("--model-script", model_script, "Rules file of scripted model replies (see model_script.hpp)")
      ->check(CLI::ExistingFile);
  app.add_option("--model-api-key", options.model_api_keys, "Accepted model API key (repeatable; none = any)");
  app.add_option("--pages", pages, "Directory served under /pages/ and /files/")->check(CLI::ExistingDirectory);
  app.add_flag("--print-records", options.print_records, "Print a line per received record and frame");
  app.add_flag("--keep", keep, "Keep serving after the agent's link closed, until SIGINT or SIGTERM");
  app.add_option("--screenshot-dir", screenshot_dir,
                 "The agent's local screenshot directory: the run report shows the screenshots inside it");
  app.add_option("--tls-cert", tls_cert, "PEM certificate chain: serve https and wss as well")->check(CLI::ExistingFile);
  app.add_option("--tls-key", tls_key, "PEM private key of the certificate")->check(CLI::ExistingFile);
  CLI11_PARSE(app, argc, argv);

  korvane::logging::basic_config(korvane::logging::Level::WARNING);
  options.port = static_cast<unsigned short>(port);
  options.push_files.assign(push_files.begin(), push_files.end());
  options.record_file = record;
  options.pages_dir = pages;
  options.screenshot_dir = screenshot_dir;
  options.tls_cert = tls_cert;
  options.tls_key = tls_key;

  // Set up before the server's threads exist, so that no signal finds the
  // default action (death without the record) in between.
  boost::asio::io_context signal_io;
  boost::asio::signal_set signals(signal_io, SIGINT, SIGTERM);
  std::atomic<bool> signalled{false};
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) signalled = true;
  });
  std::thread waiter([&] { signal_io.run(); });

  try {
    DevBackend backend(options);
    for (std::size_t i = 0; i + 2 < global_params.size(); i += 3) {
      // A value that is no JSON text is taken as a string, so URLs and words need no quoting.
      auto value = nlohmann::ordered_json::parse(global_params[i + 2], nullptr, false);
      if (value.is_discarded()) value = global_params[i + 2];
      backend.set_global_param(global_params[i], global_params[i + 1], value);
    }
    for (const auto& file : model_reply_files) backend.add_model_reply(read_text(file));
    if (!model_script.empty()) backend.model_script() = korvane::devbackend::ModelScript::from_file(model_script);
    backend.start();
    std::cout << "listening " << options.host << ":" << backend.port() << std::endl;

    bool link_closed = false;
    while (!signalled) {
      if (!link_closed && backend.wait_until([](const DevBackend& b) { return b.links_closed() > 0; },
                                             std::chrono::milliseconds(200))) {
        link_closed = true;
        if (!keep) break;
        // The record file was written when the link closed.
        std::cout << "link closed; serving until interrupted" << std::endl;
      } else if (link_closed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    backend.stop();
  } catch (const std::exception& e) {
    std::cerr << "korvane-devbackend: " << e.what() << std::endl;
    signals.cancel();
    waiter.join();
    return 1;
  }
  signals.cancel();
  waiter.join();
  return 0;
}
