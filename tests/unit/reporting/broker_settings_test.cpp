// The broker publisher's settings: its .env file, the port text, timestamps.

#include "common/env.hpp"
#include "reporting/rabbitmq_log_handler.hpp"
#include "reporting/rabbitmq_sender.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvane::reporting {
namespace {

// Must be the first test in this program to build a sender: the .env file is
// read once per process.
TEST(BrokerSettings, DevEnvFileFillsOnlyVariablesNotAlreadySet) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("korvane-broker-env-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "dev.env") << "RABBITMQ_HOST=file-host\nRABBITMQ_PORT=5999\nRABBITMQ_USERNAME=file-user\n";
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  // With ENV unset the sender takes dev.env from the working directory. Host and port are cleared
  // so that the file can fill them, while the user name is set to show that the environment wins.
  env::unset("ENV");
  env::unset("RABBITMQ_HOST");
  env::unset("RABBITMQ_PORT");
  env::set("RABBITMQ_USERNAME", "env-user");

  RabbitMQSender sender;
  // Leave the directory before deleting it, so later tests do not run from a removed working
  // directory.
  fs::current_path(previous);
  fs::remove_all(dir);

  EXPECT_EQ(sender.hostname(), "file-host");
  EXPECT_EQ(sender.port(), 5999);
  EXPECT_EQ(sender.username(), "env-user");
}

TEST(BrokerSettings, PortMustBeAWholeNumber) {
  const std::vector<std::pair<std::string, int>> good = {{"5672", 5672}, {" 5673\n", 5673}, {"+15", 15}};
  for (const auto& [text, port] : good) EXPECT_EQ(parse_port(text), port) << text;
  // The last text is all digits but too big for an int; it must give the same exception type as
  // malformed text.
  for (const std::string text : {"", "abc", "56.0", "1e3", "5672x", "99999999999"}) {
    EXPECT_THROW(parse_port(text), std::invalid_argument) << text;
  }
  env::set("RABBITMQ_PORT", "amqp");
  EXPECT_THROW(RabbitMQSender(), std::invalid_argument);
  env::unset("RABBITMQ_PORT");
  // With the variable gone the port is the default 5672, not the 5999 from the first test's file.
  EXPECT_EQ(RabbitMQSender().port(), 5672);
}

TEST(BrokerSettings, TimestampIsUtcIsoWithMicrosecondsOnlyWhenNonZero) {
  using namespace std::chrono;
  const sys_time<seconds> whole = sys_days{year{2024} / 5 / 1} + hours{10} + minutes{20} + seconds{30};
  EXPECT_EQ(RabbitMQSenderLogHandler::iso_timestamp(whole), "2024-05-01T10:20:30");
  // 1200 microseconds print as .001200: the fraction is padded to six digits.
  EXPECT_EQ(RabbitMQSenderLogHandler::iso_timestamp(whole + microseconds{1200}), "2024-05-01T10:20:30.001200");
}

}  // namespace
}  // namespace korvane::reporting
