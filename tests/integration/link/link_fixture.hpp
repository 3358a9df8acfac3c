#pragma once
// A reference backend on a free loopback port, the root logger captured in
// memory, and a way to run one coroutine on a fresh event loop with a limit.

#include "common/logging.hpp"
#include "devbackend/dev_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace korvane::testing {

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = std::make_shared<logging::MemoryHandler>();
    auto& root = logging::get_logger();
    root.set_level(logging::Level::INFO);
    root.set_handlers({logs});
  }
  void TearDown() override {
    if (backend) backend->stop();
    logging::get_logger().set_handlers({});
  }

  devbackend::DevBackend& start_backend(devbackend::Options options = {}) {
    backend = std::make_unique<devbackend::DevBackend>(std::move(options));
    backend->start();
    return *backend;
  }

  /// Runs `body(loop)` to its end; fails the test when it throws or overruns.
  template <class Body>
  void run(Body body, std::chrono::seconds limit = std::chrono::seconds(60)) {
    boost::asio::io_context loop;
    bool finished = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(loop, body(loop), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
      loop.stop();
    });
    loop.run_for(limit);
    ASSERT_TRUE(finished) << "the coroutine did not finish in time";
    if (failure) std::rethrow_exception(failure);
  }

  static boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }

  std::string all_logs() const {
    std::string out;
    for (const auto& line : logs->lines()) out += line + "\n";
    return out;
  }
  int count_logs(const std::string& needle) const {
    int n = 0;
    for (const auto& line : logs->lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  bool logged(const std::string& needle) const { return count_logs(needle) > 0; }

  std::shared_ptr<logging::MemoryHandler> logs;
  std::unique_ptr<devbackend::DevBackend> backend;
};

}  // namespace korvane::testing
