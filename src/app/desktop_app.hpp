#pragma once
// The application object: owns the backend link, runs the life cycle on the
// event loop (connect, wait, clean up, exit pause) and serves the two kinds
// of request that arrive on the link.

#include "app/request_services.hpp"
#include "link/stomp_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <string>

namespace korvane::app {

enum class RunMode { packaged, source_tree };

class KorvaneDesktopApp : public link::DesktopAppRef {
 public:
  /// `services` may be null: the agent then runs without the execution pipeline.
  KorvaneDesktopApp(boost::asio::io_context& loop, std::string api_key, std::shared_ptr<RequestServices> services,
                    std::string services_failure, RunMode mode);
  ~KorvaneDesktopApp() override;  // waits for a suite run still in progress

  /// The life cycle; returns when the agent is done.
  boost::asio::awaitable<void> start();
  /// The wait while the link serves requests.
  boost::asio::awaitable<void> main_loop();

  boost::asio::awaitable<void> handle_test_execution_request(const Json& message);
  boost::asio::awaitable<void> handle_test_case_execution_request(const Json& message) override;

  /// From now on a request to stop (Ctrl+C, SIGTERM, SIGHUP) no longer ends
  /// the process by itself: the first one, while the agent connects or
  /// waits, goes to interrupt() on the loop; any later one, and any once
  /// clean-up has begun, ends the process at once after stopping every
  /// child process (exit status 128 + the signal's number).
  void handle_interrupts();
  /// A request to stop (its signal number): during the connection attempt it
  /// ends the attempt (and the process ends as interrupted); while waiting
  /// it stops the listener, and a suite run in progress is told of at once
  /// (the exit waits for it).
  void interrupt(int request);
  /// True when an interrupt ended the connection attempt.
  bool interrupted() const { return interrupted_by_ != 0; }
  /// The signal number of the request that ended the connection attempt.
  int interrupted_by() const { return interrupted_by_; }

  boost::asio::io_context& loop() { return loop_; }
  link::StompOverWebSocketClient& stomp_client() { return *stomp_client_; }
  const std::string& api_key() const { return api_key_; }

 private:
  enum class Phase { starting, connecting, waiting, cleaning_up };

  boost::asio::awaitable<void> send_reply(const Json& reply);
  void announce_running_suite();

  boost::asio::io_context& loop_;
  std::string api_key_;
  std::shared_ptr<RequestServices> services_;
  std::string services_failure_;
  RunMode mode_;
  std::unique_ptr<link::StompOverWebSocketClient> stomp_client_;
  boost::asio::thread_pool pool_{2};
  Phase phase_ = Phase::starting;
  int interrupted_by_ = 0;
  bool stopped_while_waiting_ = false;
  bool shutdown_announced_ = false;
  int suites_running_ = 0;  // touched on the loop only
};

/// The line a Python-minded reader expects for a value: text as it is, null as None.
std::string display(const Json& value);

}  // namespace korvane::app
